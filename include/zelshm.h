// System V shared memory under the system's one fixed IPC key, which keys
// the job-monitor segment and the agent daemon's message queue.
#pragma once

#include <sys/types.h>

#include "zel_export.h"

ZEL_BEGIN_C

// The fixed key 0xED90F76B.
ZEL_API key_t GetIPCKey(void);
// ftok(file, 202); -1 on failure.
ZEL_API key_t CreateIPCKey(const char* file);
// Gets or creates (mode 0666) the segment of at least len bytes under key:
// an existing one of ours that is large enough is reused with its contents,
// a smaller one of ours is replaced. Its id, or -1 (also when the segment
// under the key belongs to another user).
ZEL_API int CreateSHMByKey(key_t key, int len);
ZEL_API int CreateSHM(int len);
// Attaches segment shmid (>= 1), else the existing segment of the fixed key
// with at least len bytes. The address, or null.
ZEL_API void* AttachSHM(int len, int shmid);
ZEL_API void* AttachSHMByKey(int len, key_t key);
ZEL_API int DetachSHM(void* pointer);
// Removes the segment; always 0.
ZEL_API int DelSHM(int shmid);

ZEL_END_C
