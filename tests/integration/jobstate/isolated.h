// Running a test body on a private copy of the host's fixed places.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>

#include "trovpeer.h"
#include "trovtest.h"

// Runs body as pid 1 of new mount, IPC and pid namespaces, over fresh tmpfs
// at /run (/var/run), /tmp and /var/lib (holding an empty trov_cache), so
// that the pid files, volume lock files, the data-store file and the fixed
// IPC key are the test's own.
inline int RunIsolated(const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID, [&]() -> int {
        for (const char* dir : {"/run", "/tmp", "/var/lib"}) {
            if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, "mode=0755") != 0) {
                perror(dir);
                return 90;
            }
        }
        if (chmod("/tmp", 01777) != 0 || mkdir("/var/lib/trov_cache", 0755) != 0) return 91;
        return body();
    });
}

using trovtest::Peer;
