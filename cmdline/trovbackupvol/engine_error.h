// The engine's error codes as the job reads them. After a failed engine call
// the engine has stored its code (getZELLastError); ZelLastError() gives it,
// with "no code stored" (0) taken as -1, so that a failure never reads as
// success. The codes the job tells apart are named in libzel.h:
//   ZEL_RC_RECOVERY_SET_CHECK (1001)       ZELCreateRecoveryPoint: made, check the recovery sets
//   ZEL_RC_LOCK_NOT_SUPPORT (2019)         ZELUpdateRecoverySetSettings: no file locking
//   ZEL_RC_IMAGE_LOCK_NOT_SUPPORT (0xF0000028)  ZELCreateVolumeImage: no file locking
//   ZEL_RC_NO_SPACE (28), ZEL_RC_CONNECTION_LOST (112)  ZELAsyncWaitWriteFinish
#pragma once

#include "libzel.h"

// The engine's last error code; -1 when it stored none.
int ZelLastError();
