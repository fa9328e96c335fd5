// The System V message exchanged with the agent daemon `trovagent` on the
// message queue of the fixed IPC key: the snapshot client sends one request
// of type 1 per source device and waits for the answer whose type is its own
// process id and whose dev_name is not empty.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

#define TROVAGENT_MSG_REQUEST_TYPE 1
#define TROVAGENT_NAME_LEN 1024
// Message size given to msgsnd and msgrcv: every field after mtype.
#define TROVAGENT_MSG_SIZE 2052

struct trovmsgbuf {
    long mtype;                            // 1 in a request; the requester's pid in an answer
    pid_t pid;                             // the requester's process id
    char dev_name[TROVAGENT_NAME_LEN];     // the source device; echoed in the answer
    char cache_path[TROVAGENT_NAME_LEN];   // the copy-on-write cache file, or empty
};

#ifdef __cplusplus
static_assert(offsetof(struct trovmsgbuf, pid) == sizeof(long), "pid follows mtype");
static_assert(offsetof(struct trovmsgbuf, dev_name) == sizeof(long) + 4, "dev_name follows pid");
static_assert(offsetof(struct trovmsgbuf, cache_path) + TROVAGENT_NAME_LEN - offsetof(struct trovmsgbuf, pid) ==
                  TROVAGENT_MSG_SIZE,
              "the message text is 2052 bytes");
#endif
