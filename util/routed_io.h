// The routed calls moved to include/trovcpp/routed_io.h, where the programs
// find them too.
#pragma once

#include "trovcpp/routed_io.h"
