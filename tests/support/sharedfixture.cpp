#include "sharedfixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "trovimage.h"
#include "trovtest.h"

namespace trovtest {

namespace {

// The build of this test program: what it makes is not used by another.
// The program's path first: under qemu-user, /proc/self/exe itself would be
// the emulator.
std::string ProgramBuild() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    path[n] = '\0';
    struct stat st {};
    if (stat(path, &st) != 0) throw std::runtime_error(std::string("cannot stat ") + path);
    return std::to_string(st.st_ino) + "-" + std::to_string(st.st_mtim.tv_sec) + "-" +
           std::to_string(st.st_mtim.tv_nsec);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& path) { MustSh("rm -rf " + Quote(path)); }

// Removes what other builds of the program made under name.
void RemoveOtherBuilds(const std::string& base, const std::string& name, const std::string& keep) {
    std::vector<std::string> stale;
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string entryName = entry->d_name;
            if (entryName.rfind(name + ".", 0) == 0 && entryName != keep && entryName != name + ".lock") {
                stale.push_back(base + "/" + entryName);
            }
        }
        closedir(d);
    }
    for (const std::string& path : stale) RemoveTree(path);
}

}  // namespace

std::string SharedFixture(const std::string& name, const std::function<void(const std::string& dir)>& make) {
    const std::string base = BuildDir() + "/tests/fixture-cache";
    if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + base);
    const std::string entry = name + "." + ProgramBuild();
    const std::string dir = base + "/" + entry;
    if (IsDirectory(dir)) return dir;

    const std::string lockPath = base + "/" + name + ".lock";
    trov::UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock) throw std::runtime_error("cannot open " + lockPath);
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock " + lockPath);
    }
    if (IsDirectory(dir)) return dir;  // made while this process waited
    RemoveOtherBuilds(base, name, entry);
    std::string tmp = base + "/." + name + ".XXXXXX";
    if (!mkdtemp(tmp.data())) throw std::runtime_error("cannot make a directory in " + base);
    try {
        make(tmp);
    } catch (...) {
        RemoveTree(tmp);
        throw;
    }
    // A make that failed an assertion is not shared either.
    if (::testing::Test::HasFailure()) {
        RemoveTree(tmp);
        throw std::runtime_error("the test failed while it made " + name);
    }
    if (rename(tmp.c_str(), dir.c_str()) != 0) {
        RemoveTree(tmp);
        throw std::runtime_error("cannot rename " + tmp + " to " + dir);
    }
    return dir;
}

}  // namespace trovtest
