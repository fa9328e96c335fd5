// Who owns what the job makes on a backup destination.

#include "trovcpp/dest_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include "trovcpp/own_file.h"
#include "trovcpp/routed_io.h"
#include "zellog.h"

namespace trov {

uid_t ProbeMadeBy(const std::string& dir) {
    uid_t madeBy = geteuid();
    const std::string probe = (dir == "/" ? "" : dir) + "/.trov-owner-probe-" + std::to_string(getpid());
    const int fd =
        routed::Open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return madeBy;
    struct stat st;
    if (routed::Fstat(fd, &st) == 0) madeBy = st.st_uid;
    routed::Close(fd);
    routed::Unlink(probe.c_str());
    if (madeBy != geteuid()) ZEL_LOG(3, "Files the job makes in %s belong to user %ld.\n", dir.c_str(), (long)madeBy);
    return madeBy;
}

std::string DescribeDestEntry(const struct stat& st, const std::function<bool(uid_t)>& ours) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return DescribeEntry(st);
    const std::string what = S_ISDIR(st.st_mode) ? "a directory" : "a file";
    if (!ours(st.st_uid)) return what + " of user " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return what + " with " + std::to_string(st.st_nlink) + " names";
    return what;
}

}  // namespace trov
