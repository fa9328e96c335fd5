// What hostile-tree tests plant and watch: a device node at a name the code
// under test writes, a watch that tells whether anything opened an entry
// for writing, and a process that plays a root-squashing share.
#pragma once

#include <sys/types.h>

#include <string>

namespace trovtest {

// Makes a character device node at path with the numbers of /dev/null
// (1,3): harmless to open, but never to be opened by code that writes
// files of fixed names. False on failure.
bool MakeCharDevice(const std::string& path);

// Watches the entry at path (its inode, whatever becomes of its name) from
// construction on: OpenedForWriting says whether anything opened it for
// writing and closed it again, or wrote to it. Not copyable.
class WriteOpenWatch {
public:
    explicit WriteOpenWatch(const std::string& path);
    ~WriteOpenWatch();
    WriteOpenWatch(const WriteOpenWatch&) = delete;
    WriteOpenWatch& operator=(const WriteOpenWatch&) = delete;
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    // Reads what happened so far; true once a write-open was seen.
    bool OpenedForWriting();

private:
    int fd_ = -1;
    int watch_ = -1;
    bool written_ = false;
};

// In a forked test child: from now on this thread makes files as uid/gid
// and has none of root's rights over files of others, as root has on a
// share that maps root to an unprivileged user; geteuid() still says 0.
// False when the switch did not take.
bool PlaySquashedShare(uid_t uid, gid_t gid);

}  // namespace trovtest
