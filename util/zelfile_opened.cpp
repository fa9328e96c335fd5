// Whether any process of this machine holds a file open: the open
// descriptors of every process in /proc compared with the file by device
// and inode (no program is run, nothing of the name reaches a shell).

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace zelfileoper {

namespace {

bool IsNumber(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c) {
        if (!isdigit((unsigned char)*c)) return false;
    }
    return true;
}

bool ProcessHolds(const std::string& fdDir, const struct stat& file) {
    trov::UniqueDir dir(opendir(fdDir.c_str()));
    if (!dir) return false;  // gone meanwhile, or not ours to see
    while (struct dirent* e = readdir(dir.get())) {
        if (!IsNumber(e->d_name)) continue;
        struct stat st;
        if (stat((fdDir + "/" + e->d_name).c_str(), &st) != 0) continue;
        if (st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
    }
    return false;
}

}  // namespace

bool AnyProcessHolds(const char* path) {
    struct stat file;
    if (!path || stat(path, &file) != 0) return false;
    trov::UniqueDir proc(opendir("/proc"));
    if (!proc) {
        ZEL_LOG(0, "%s: cannot list the processes.\n", "isFileStillOpened");
        return true;  // unknown: assume it is still in use
    }
    while (struct dirent* e = readdir(proc.get())) {
        if (IsNumber(e->d_name) && ProcessHolds(std::string("/proc/") + e->d_name + "/fd", file)) return true;
    }
    return false;
}

}  // namespace zelfileoper
