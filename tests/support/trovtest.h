// Test support shared by all test programs.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <vector>

namespace trovtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by
// the process that made it: by its destructor, or by ExitChild in a forked
// child that leaves without running destructors (a function-local static
// made there, say).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    pid_t owner() const { return owner_; }

private:
    std::string path_;
    pid_t owner_;
};

// Leaves a forked child with rc: flushes its output, removes the directories
// of the TempDirs it made that are still there, and _exits.
[[noreturn]] void ExitChild(int rc);

std::string ReadFile(const std::string& path);
// length bytes at offset (fewer at the end of the file): no need to read a
// whole volume image for one block of it.
std::string ReadFileRange(const std::string& path, uint64_t offset, size_t length);
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
bool Exists(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);

// Runs body in a forked child and returns its exit code (128 + signal when it
// was killed). GoogleTest assertions in the child do not reach the parent:
// the body reports through its exit code (see CHILD_EXPECT).
int RunInChild(const std::function<int()>& body);

// Runs body in a forked child that first unshares the given namespaces
// (CLONE_NEWNS, CLONE_NEWIPC, CLONE_NEWPID, CLONE_NEWNET, ...). With
// CLONE_NEWPID the body runs as pid 1 of the new namespace; with CLONE_NEWNS
// all mounts are made private first so nothing leaks to the host.
int RunInNamespaces(int flags, const std::function<int()>& body);

// In a mount namespace of the test's own: puts a tmpfs (mount options)
// over dir. The source and build trees stay where they are even when they
// lie below dir (a checkout under /tmp, say): each comes back at its own
// path as an overlay over the real tree, whose writes stay in the namespace
// (keeptrees.cpp). Throws std::runtime_error when a step fails.
void MountTmpfsKeepingTrees(const std::string& dir, const char* options);

// Runs a shell command line (test set-up only) and returns its exit code.
int Sh(const std::string& command);
// Runs a shell command line and returns its standard output.
std::string ShOutput(const std::string& command);
// Sh() for set-up steps: throws std::runtime_error naming the command when
// it does not end with 0.
void MustSh(const std::string& command);

// Directory of the build tree (TROV_BUILD_DIR), e.g. for build/bin programs.
std::string BuildDir();
std::string SourceDir();

// True when running as root (tests that need it skip otherwise).
bool IsRoot();

// Empty when program starts here (it is started once with no arguments and
// its output discarded); otherwise why not, and for a program this machine
// cannot execute (an i386 program without an i386 runtime) how to fix that.
std::string WhyProgramCannotStart(const std::string& program);

// Waits (up to about ten seconds) until process pid sleeps, e.g. blocked in
// a read, so that a signal sent now interrupts that call. Returns at once
// when the process has ended.
void WaitUntilSleeping(pid_t pid);

}  // namespace trovtest

// In a RunInChild body: fail the child with the line number when cond is
// false.
#define CHILD_EXPECT(cond)                                                        \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
            return __LINE__ % 200 + 1;                                            \
        }                                                                         \
    } while (0)
