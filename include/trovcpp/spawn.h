// posix_spawn's file actions and attributes, owned; the attributes start a
// program with no signal blocked.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace trov {

struct SpawnFileActions {
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t actions;
};

// The new program begins with no signal blocked, whatever the calling
// thread blocks (a program that takes its signals on a thread of its own
// blocks them in every other thread, signaltaker.h), and with the signals of
// toDefault (when given) at their default action; the others keep their
// dispositions as exec leaves them.
struct SpawnAttributes {
    explicit SpawnAttributes(const sigset_t* toDefault = nullptr) {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGMASK;
        if (toDefault) {
            posix_spawnattr_setsigdefault(&attr, toDefault);
            flags |= POSIX_SPAWN_SETSIGDEF;
        }
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attr;
};

}  // namespace trov
