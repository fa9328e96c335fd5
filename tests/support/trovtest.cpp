#include "trovtest.h"

#include "simplecommand.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace trovtest {

namespace {

// The TempDirs alive in this process (made and removed on the test's main
// thread). Made before the first of them is complete, so that it outlives
// function-local static ones.
std::vector<const TempDir*>& LiveTempDirs() {
    static std::vector<const TempDir*> live;
    return live;
}

}  // namespace

TempDir::TempDir() : owner_(getpid()) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/trovtest.XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    LiveTempDirs().push_back(this);
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_DNR) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;  // on past what cannot be removed, as rm -rf goes
}

// Removed in this process, depth first and without following links: a shell
// and rm for every directory of every test add up. What is left (a mount
// point in use, say) gets rm -rf, which names what it cannot remove.
void RemoveTree(const std::string& path) {
    nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
    if (!Exists(path)) return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

}  // namespace

// A forked child's copy of its parent's directory is the parent's to remove.
TempDir::~TempDir() {
    std::vector<const TempDir*>& live = LiveTempDirs();
    std::erase(live, this);
    if (owner_ == getpid()) RemoveTree(path_);
}

void ExitChild(int rc) {
    fflush(nullptr);
    for (const TempDir* dir : LiveTempDirs()) {
        if (dir->owner() == getpid()) RemoveTree(dir->path());
    }
    _exit(rc);
}

// Empty when the file cannot be read, as before.
std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    std::string bytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve((size_t)st.st_size);
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(chunk, (size_t)n);
    }
    close(fd);
    return bytes;
}

std::string ReadFileRange(const std::string& path, uint64_t offset, size_t length) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, bytes.data() + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += n;
    }
    fchmod(fd, mode);
    close(fd);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

static int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// In a freshly forked child: runs body and leaves with its result.
[[noreturn]] static void ChildExit(const std::function<int()>& body) {
    LiveTempDirs().clear();  // the parent's
    int rc = 1;
    try {
        rc = body();
    } catch (const std::exception& e) {
        fprintf(stderr, "child threw: %s\n", e.what());
    }
    ExitChild(rc);
}

int RunInChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) ChildExit(body);
    return WaitChild(pid);
}

int RunInNamespaces(int flags, const std::function<int()>& body) {
    return RunInChild([&]() -> int {
        if (unshare(flags) != 0) {
            fprintf(stderr, "unshare(%#x) failed: %s\n", flags, strerror(errno));
            return 99;
        }
        if ((flags & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fprintf(stderr, "making / private failed: %s\n", strerror(errno));
            return 98;
        }
        if (flags & CLONE_NEWPID) {
            // The first child becomes pid 1 of the new namespace.
            pid_t pid = fork();
            if (pid < 0) return 97;
            if (pid == 0) {
                if ((flags & CLONE_NEWNS) && mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                    fprintf(stderr, "mounting /proc failed: %s\n", strerror(errno));
                    _exit(96);
                }
                ChildExit(body);
            }
            return WaitChild(pid);
        }
        return body();
    });
}

int Sh(const std::string& command) {
    if (std::optional<SimpleCommand> simple = ParseSimpleCommand(command)) return RunSimpleCommand(*simple, nullptr);
    int status = system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MustSh(const std::string& command) {
    if (Sh(command) != 0) throw std::runtime_error("set-up failed: " + command);
}

std::string ShOutput(const std::string& command) {
    std::string out;
    if (std::optional<SimpleCommand> simple = ParseSimpleCommand(command)) {
        RunSimpleCommand(*simple, &out);
        return out;
    }
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string BuildDir() {
    const char* dir = getenv("TROV_BUILD_DIR");
    return dir ? dir : TROV_TEST_BUILD_DIR;
}

std::string SourceDir() {
    const char* dir = getenv("TROV_SOURCE_DIR");
    return dir ? dir : TROV_TEST_SOURCE_DIR;
}

bool IsRoot() { return geteuid() == 0; }

std::string WhyProgramCannotStart(const std::string& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err == 0) {
        waitpid(pid, nullptr, 0);
        return {};
    }
    std::string why = "cannot start " + program + ": " + strerror(err);
    if (err == ENOEXEC) {
        why += ". This machine does not execute programs of that architecture; for the i386 build run "
               "tools/i386-runtime.sh as root (it installs qemu-user and registers it with binfmt_misc).";
    }
    return why;
}

void WaitUntilSleeping(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 20000; ++i) {
        const std::string text = ReadFile(stat);
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size()) return;  // gone
        const char state = text[paren + 2];
        if (state == 'S' || state == 'Z' || state == 'X') return;  // nothing more to wait for
        usleep(500);
    }
}

}  // namespace trovtest
