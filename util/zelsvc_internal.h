// Shared between the remote I/O back-end and its wrappers (not exported).
#pragma once

#include "libzelsvc.h"

// The current client; call only while an InvokeHook holds the back-end's
// lock. Null when there is none.
ZelsvcClient* zelsvc_client_locked();
