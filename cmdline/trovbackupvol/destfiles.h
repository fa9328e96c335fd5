// The files and directories the job writes on its destination, which other
// machines and users may write too. Nothing there is ever opened through a
// link: directories are walked from the destination root one name at a
// time (openat with O_DIRECTORY|O_NOFOLLOW), files are opened with
// O_NOFOLLOW below such a directory, and what was opened is checked with
// fstat before it is used.
//
// What the job finds where it expects its own directory or file but is not
// (a symbolic link, a FIFO, a device, a directory or file of another user,
// a file with more names) is never written through or into. It is:
//   - set aside (a directory or file renamed to "<name>.aside-<time>-<pid>"
//     beside it, anything else unlinked) and made anew, for what lives on
//     from job to job: the node directory, its "ZIzire" folder and the
//     files the job rewrites (BackupSvr.dat, PlatformInfo,
//     BackupVolumeList): refusing them would fail every later job;
//   - refused (the job fails, its recovery point is deleted) for the
//     directories of this one job: the recovery point's directory and the
//     directories made in it (the Oracle step's). A new one is made by the
//     next job, so a refusal ends this job only.
// A file of ours is written in place; anything else at its name gets a new
// file, written under a temporary name beside it and renamed over it. What
// is at a name is looked at before anything is opened there: only a
// regular file of ours is ever opened (always with O_NOCTTY|O_NONBLOCK), so
// a device node planted at a name (a share mounted without nodev) is never
// opened, only replaced. Where the destination's file system refuses the
// flag that keeps a rename from replacing an entry (NFS, some CIFS
// servers), an entry is set aside to a name found free right before.
//
// "Ours" is owned by the job's user, or by the user the destination gives
// the files the job makes (a share that maps root to another user): that
// one is learnt once per destination root from a probe file made there.
//
// With the remote I/O back-end on, the same checks are made on the remote
// side as far as its calls allow: each name is looked at with lstat before
// it is used, files are opened with O_NOFOLLOW and checked with fstat, new
// files are made with O_EXCL and renamed over. The back-end has no calls
// relative to an open directory (openat, mkdirat, renameat), so a directory
// above the last name that another user renames or replaces between the
// look and the use is not noticed there: the remote side resolves every
// path afresh.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The destination root that the job's directories are walked from (the
// engine's root: the mounted session location or its default root); its
// own path is taken as configured. A directory not below it is taken as
// given and only its entries are checked.
void SetDestinationRoot(const char* root);

// True when uid is an owner that what the job makes at path has: the job's
// user, and below the destination root the user the destination gives the
// job's files (a share that maps root to another user), as everywhere
// here. For directories the job checks elsewhere (the copy-on-write
// directory that a btrfs source puts on the destination).
bool OwnsJobFiles(const std::string& path, uid_t uid);

// What is done with a misplaced entry where a directory of ours belongs.
enum class Misplaced { SetAside, Refuse };

// One directory of the destination, walked to and checked.
class DestinationDir {
public:
    DestinationDir() = default;
    ~DestinationDir();
    DestinationDir(DestinationDir&& other) noexcept;
    DestinationDir& operator=(DestinationDir&& other) noexcept;
    DestinationDir(const DestinationDir&) = delete;
    DestinationDir& operator=(const DestinationDir&) = delete;

    // Walks to dir from the destination root, creating each missing
    // directory (0755) when create is set. The node directory and "ZIzire"
    // below it are set aside when misplaced, everything deeper is refused.
    // local: on this machine even with the remote I/O back-end on. 0, or an
    // error number (ELOOP for a refused entry), logged.
    int Open(const std::string& dir, bool create, bool local = false);

    // Opens (making it when missing) the directory name in this one; a
    // misplaced entry there is treated as what says. 0, or an error number,
    // logged.
    int OpenSubdirectory(std::string_view name, Misplaced what, DestinationDir& out) const;

    // Writes data as the whole file name: in place when it is a plain file of
    // ours (written from its start and cut to data's length; its mode kept),
    // else as a new file (0644). append: after what a file of ours holds;
    // sync: flushed to the destination's disk before the call returns. 0,
    // or an error number (the file then as it was, or holding what was
    // written before the failure when it was ours).
    int WriteFile(std::string_view name, std::string_view data, bool append = false, bool sync = false) const;

    const std::string& path() const { return path_; }
    bool remote() const { return remote_; }

private:
    int fd_ = -1;  // local directories
    std::string path_;
    bool remote_ = false;
};
