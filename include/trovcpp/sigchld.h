// Keeps SIGCHLD at its default action while alive, so that the library can
// wait for its own children even when the caller reaps children in a SIGCHLD
// handler. The caller's action is put back exactly as it was; a child of the
// caller that ended meanwhile is then reported to the caller's handler.
#pragma once

#include <signal.h>

namespace trov {

class SigchldDefault {
public:
    SigchldDefault();
    ~SigchldDefault();
    SigchldDefault(const SigchldDefault&) = delete;
    SigchldDefault& operator=(const SigchldDefault&) = delete;

private:
    struct sigaction previous_;
};

}  // namespace trov
