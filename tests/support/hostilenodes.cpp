// Hostile nodes and watches for the hostile-tree tests.
#include "hostilenodes.h"

#include <errno.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace trovtest {

bool MakeCharDevice(const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

WriteOpenWatch::WriteOpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_DONT_FOLLOW);
}

WriteOpenWatch::~WriteOpenWatch() {
    if (fd_ >= 0) close(fd_);
}

bool WriteOpenWatch::OpenedForWriting() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_CLOSE_WRITE | IN_MODIFY)) written_ = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return written_;
}

bool PlaySquashedShare(uid_t uid, gid_t gid) {
    setfsgid(gid);
    setfsuid(uid);
    // Each call answers the value before it: asking again tells whether the
    // switch took.
    return static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(gid)) == gid;
}

}  // namespace trovtest
