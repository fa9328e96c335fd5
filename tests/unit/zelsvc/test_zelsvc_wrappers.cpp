// The 61 remote I/O wrappers against the stand-in client: each one with a
// connection (it reaches the client, once), without one (its failure value,
// no call, one "not ready" line) and with the connection breaking during the
// call; then what the carried calls do on the remote side, and 64-bit
// offsets.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "standin_fixture.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_zelsvc_wrappers {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::WriteFile;

namespace {

// Handles of the remote side that the calls below use.
struct Handles {
    // -1 and null mean "not opened". The connected case checks all three fields before each call,
    // and the unconnected case fills them with made-up values instead.
    int fd = -1;
    FILE* fp = nullptr;
    DIR* dir = nullptr;
};

// trace is the wrapper's name as it begins a journal line and ends the "not ready" log line. call
// runs one wrapper and widens its result to long long. failure is the result the wrapper must give
// when no usable connection exists.
struct WrapperCase {
    const char* trace;
    std::function<long long(Handles&)> call;
    long long failure;  // pointers: 0 for null, 1 otherwise; void: 0
};

// Turns a pointer result into 1 or 0 so that opendir, fopen, getenv and the like can be compared
// with failure like the integer wrappers.
long long P(const void* p) { return p ? 1 : 0; }

// W stands for the three leading arguments every wrapper takes: a number, a file name and a
// function name. NotReadyLineLayout spells these out by hand, and the "not ready" log line reports
// them.
#define W ZELSVC_AT

// The lambdas capture nothing, so the buffers they write into are function statics rather than
// locals. The list is rebuilt on each call, but the statics keep whatever an earlier call left in
// them.
std::vector<WrapperCase> AllWrappers() {
    // The largest request into buf is 8 bytes (the getxattr cases), well inside its 64.
    static char buf[64];
    static struct stat st;
    static struct statvfs sv;
    static struct utsname un;
    // Receives the mount point that MountSessionLocation writes. realMount is passed as an lvalue
    // and is set by the call, as the session-mount test shows when it flips a true flag to false.
    static char mountPoint[4096];
    static bool realMount;
    // Receives ExecuteCmd's output. Its contents are not checked in the table cases.
    static std::string output;
    return {
        {"_errno", [](Handles&) { return (long long)_cswrap__errno(W, -1); }, -1},
        {"open", [](Handles&) { return (long long)_cswrap_open(W, "/file", O_RDONLY, 0); }, -1},
        {"close", [](Handles& h) { return (long long)_cswrap_close(W, h.fd); }, -1},
        {"read", [](Handles& h) { return (long long)_cswrap_read(W, h.fd, buf, 4); }, -1},
        {"write", [](Handles& h) { return (long long)_cswrap_write(W, h.fd, "abc", 3); }, -1},
        {"lseek", [](Handles& h) { return (long long)_cswrap_lseek(W, h.fd, 0, SEEK_END); }, -1},
        {"pread", [](Handles& h) { return (long long)_cswrap_pread(W, h.fd, buf, 4, 0); }, -1},
        {"pwrite", [](Handles& h) { return (long long)_cswrap_pwrite(W, h.fd, "x", 1, 0); }, -1},
        {"mkdir", [](Handles&) { return (long long)_cswrap_mkdir(W, "/newdir", 0755); }, -1},
        {"opendir", [](Handles&) { return P(_cswrap_opendir(W, "/dir")); }, 0},
        {"closedir", [](Handles& h) { return (long long)_cswrap_closedir(W, h.dir); }, -1},
        {"readdir", [](Handles& h) { return P(_cswrap_readdir(W, h.dir)); }, 0},
        {"seekdir", [](Handles& h) { _cswrap_seekdir(W, h.dir, 0); return 0LL; }, 0},
        {"telldir", [](Handles& h) { return (long long)_cswrap_telldir(W, h.dir); }, -1},
        {"remove", [](Handles&) { return (long long)_cswrap_remove(W, "/victim1"); }, -1},
        {"rmdir", [](Handles&) { return (long long)_cswrap_rmdir(W, "/emptydir"); }, -1},
        {"unlink", [](Handles&) { return (long long)_cswrap_unlink(W, "/victim2"); }, -1},
        {"rename", [](Handles&) { return (long long)_cswrap_rename(W, "/ren-a", "/ren-b"); }, -1},
        {"access", [](Handles&) { return (long long)_cswrap_access(W, "/file", F_OK); }, -1},
        {"fopen", [](Handles&) { return P(_cswrap_fopen(W, "/file", "r")); }, 0},
        {"fdopen", [](Handles& h) { return P(_cswrap_fdopen(W, h.fd, "r")); }, 0},
        {"freopen", [](Handles& h) { return P(_cswrap_freopen(W, "/file", "r", h.fp)); }, 0},
        {"fclose", [](Handles& h) { return (long long)_cswrap_fclose(W, h.fp); }, -1},
        {"fflush", [](Handles& h) { return (long long)_cswrap_fflush(W, h.fp); }, -1},
        {"fseek", [](Handles& h) { return (long long)_cswrap_fseek(W, h.fp, 0, SEEK_SET); }, -1},
        {"ftell", [](Handles& h) { return (long long)_cswrap_ftell(W, h.fp); }, -1},
        {"fread", [](Handles& h) { return (long long)_cswrap_fread(W, buf, 1, 4, h.fp); }, 0},
        {"fwrite", [](Handles& h) { return (long long)_cswrap_fwrite(W, "ab", 1, 2, h.fp); }, 0},
        {"clearerr", [](Handles& h) { _cswrap_clearerr(W, h.fp); return 0LL; }, 0},
        {"feof", [](Handles& h) { return (long long)_cswrap_feof(W, h.fp); }, -1},
        {"ferror", [](Handles& h) { return (long long)_cswrap_ferror(W, h.fp); }, -1},
        {"fileno", [](Handles& h) { return (long long)_cswrap_fileno(W, h.fp); }, -1},
        {"fseeko", [](Handles& h) { return (long long)_cswrap_fseeko(W, h.fp, 0, SEEK_SET); }, -1},
        {"ftello", [](Handles& h) { return (long long)_cswrap_ftello(W, h.fp); }, -1},
        {"stat", [](Handles&) { return (long long)_cswrap_stat(W, "/file", &st); }, -1},
        {"fstat", [](Handles& h) { return (long long)_cswrap_fstat(W, h.fd, &st); }, -1},
        {"lstat", [](Handles&) { return (long long)_cswrap_lstat(W, "/file", &st); }, -1},
        {"statvfs", [](Handles&) { return (long long)_cswrap_statvfs(W, "/", &sv); }, -1},
        {"fstatvfs", [](Handles& h) { return (long long)_cswrap_fstatvfs(W, h.fd, &sv); }, -1},
        {"truncate", [](Handles&) { return (long long)_cswrap_truncate(W, "/file", 4); }, -1},
        {"ftruncate", [](Handles& h) { return (long long)_cswrap_ftruncate(W, h.fd, 4); }, -1},
        {"getxattr",
         [](Handles&) { return (long long)_cswrap_getxattr(W, "/file", "user.t", buf, 8); }, -1},
        {"lgetxattr",
         [](Handles&) { return (long long)_cswrap_lgetxattr(W, "/file", "user.t", buf, 8); }, -1},
        {"fgetxattr",
         [](Handles& h) { return (long long)_cswrap_fgetxattr(W, h.fd, "user.t", buf, 8); }, -1},
        {"setxattr",
         [](Handles&) { return (long long)_cswrap_setxattr(W, "/file", "user.t", "v", 1, 0); }, -1},
        {"lsetxattr",
         [](Handles&) { return (long long)_cswrap_lsetxattr(W, "/file", "user.t", "v", 1, 0); },
         -1},
        {"fsetxattr",
         [](Handles& h) { return (long long)_cswrap_fsetxattr(W, h.fd, "user.t", "v", 1, 0); }, -1},
        {"chmod", [](Handles&) { return (long long)_cswrap_chmod(W, "/file", 0644); }, -1},
        {"fcntl", [](Handles& h) { return (long long)_cswrap_fcntl(W, h.fd, F_GETFL, nullptr, 0); },
         -1},
        {"sync", [](Handles&) { _cswrap_sync(W); return 0LL; }, 0},
        {"fsync", [](Handles& h) { return (long long)_cswrap_fsync(W, h.fd); }, -1},
        {"fdatasync", [](Handles& h) { return (long long)_cswrap_fdatasync(W, h.fd); }, -1},
        // Arguments that fail harmlessly: the tests run on the host.
        {"mount",
         [](Handles&) {
             // In the connected case only the single journal line counts, not whether this host
             // mount succeeds.
             return (long long)_cswrap_mount(W, "none", "/no-such-dir", "no-such-fs", 0, nullptr);
         },
         -1},
        {"umount", [](Handles&) { return (long long)_cswrap_umount(W, "/file", 0); }, -1},
        {"uname", [](Handles&) { return (long long)_cswrap_uname(W, &un); }, -1},
        {"setenv", [](Handles&) { return (long long)_cswrap_setenv(W, "K", "V", 1); }, -1},
        {"unsetenv", [](Handles&) { return (long long)_cswrap_unsetenv(W, "K"); }, -1},
        {"getenv", [](Handles&) { return P(_cswrap_getenv(W, "K")); }, 0},
        {"MountSessionLocation",
         [](Handles&) {
             // Cleared before each call because the static buffer would otherwise carry the
             // previous call's mount point into this one. The session-mount test clears its own
             // buffer between calls in the same way.
             mountPoint[0] = '\0';
             // /sess is not created by MakeRemoteTree. In the connected run the result is
             // therefore not checked, only that the call reached the client once.
             return (long long)_cswrap_MountSessionLocation(W, "/sess", "", "", mountPoint, realMount,
                                                            nullptr, false, -1);
         },
         -1},
        {"UmountSessionLocation",
         [](Handles&) { return (long long)_cswrap_UmountSessionLocation(W, "/ZEL_ROOT/"); }, -1},
        {"ExecuteCmd", [](Handles&) { return (long long)_cswrap_ExecuteCmd(W, DU_SB, "/", output); },
         -1},
    };
}

// Remote files the cases use.
void MakeRemoteTree(const Standin& s) {
    // "hello world" is 11 bytes, the size that the drop-after test later expects from stat. /dir
    // gets one entry so readdir has something to return besides the dot entries.
    WriteFile(s.Remote("/file"), "hello world");
    WriteFile(s.Remote("/file2"), "second file");
    mkdir(s.Remote("/dir").c_str(), 0755);
    WriteFile(s.Remote("/dir/entry"), "e");
}

// Three calls: open, fopen, opendir.
Handles OpenHandles() {
    // Makes three carried calls and so adds three journal lines. The drop_after=3 settings count
    // exactly on these three passing before the table's own call.
    Handles h;
    h.fd = _cswrap_open(W, "/file", O_RDWR, 0);
    h.fp = _cswrap_fopen(W, "/file2", "r+");
    h.dir = _cswrap_opendir(W, "/dir");
    return h;
}

// Neither value was ever opened. The pointers aim at a static int so they are non-null, which
// means a failure result here cannot come from a null-argument check.
Handles BogusHandles() {
    static int dummy;
    Handles h;
    h.fd = 7000;
    h.fp = reinterpret_cast<FILE*>(&dummy);
    h.dir = reinterpret_cast<DIR*>(&dummy);
    return h;
}

// Lines of the journal after offset.
std::vector<std::string> NewLines(const Standin& s, size_t offset) {
    // Re-reads the whole journal and keeps only what follows offset, a byte size taken before the
    // call. If nothing was appended (offset equals the size), the list is empty, so a wrapper that
    // never reached the client yields zero lines.
    std::string j = s.Journal();
    return trovtest::SplitLines(offset < j.size() ? j.substr(offset) : "");
}

// compare clamps its length to s.size(). A string shorter than prefix therefore compares unequal,
// so the function returns false rather than reading past the end.
bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Counts distinct names, so a duplicated trace shows up. For example, 61 entries with one name
// repeated give 60.
TEST(ZelsvcWrappers, TableCoversEveryWrapper) {
    std::set<std::string> names;
    for (auto& c : AllWrappers()) names.insert(c.trace);
    EXPECT_EQ(61u, names.size());
}

// For each wrapper: open fresh handles, note the journal size, make the one call, then require
// exactly one new line. That line must start with the name and a space, so "fseek" does not accept
// an "fseeko" line and "stat" does not accept "statvfs".
TEST(ZelsvcWrappers, ConnectedEachReachesTheClientExactlyOnce) {
    Standin s;
    MakeRemoteTree(s);
    // The lambda's return value decides the EXPECT_EQ against 0. It returns 2 early when handles
    // cannot be opened, so one bad setup stops the loop.
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int bad = 0;
        for (auto& c : AllWrappers()) {
            // Handles are reopened per case because close, fclose, closedir and freopen consume
            // them.
            Handles h = OpenHandles();
            if (h.fd < 0 || !h.fp || !h.dir) {
                fprintf(stderr, "handles for %s not opened\n", c.trace);
                return 2;
            }
            // Taken after OpenHandles, so its three open lines are excluded from the count.
            size_t before = s.Journal().size();
            c.call(h);
            auto lines = NewLines(s, before);
            if (lines.size() != 1 || !StartsWith(lines[0], std::string(c.trace) + " ")) {
                fprintf(stderr, "%s: journal got %zu lines: %s\n", c.trace, lines.size(),
                        lines.empty() ? "" : lines[0].c_str());
                ++bad;
            }
            // A carried call that succeeds or fails normally leaves the client object in place.
            CHILD_EXPECT(zelsvc_clientobj() != nullptr);
        }
        CHILD_EXPECT(bad == 0);
        return 0;
    }));
    // Evaluated in the parent after the child exits, on the log that the child's calls wrote.
    EXPECT_EQ(0, CountOf(s.Log(), "not ready"));
}

// Two ways of having no usable connection: client creation refused, or connection refused. In
// both, Enable reports failure while zelsvc_enabled stays true, so each wrapper must take its "not
// ready" path.
TEST(ZelsvcWrappers, WithoutUsableConnectionEachFailsAtOnce) {
    struct {
        const char* name;
        const char* settings;
    } states[] = {{"no client", "refuse_create=1"}, {"client not connected", "refuse_connect=1"}};
    for (auto& state : states) {
        Standin s;
        MakeRemoteTree(s);
        s.Configure(state.settings);
        EXPECT_EQ(0, RunInChild([&] {
            s.Prepare();
            CHILD_EXPECT(!s.Enable());
            CHILD_EXPECT(zelsvc_enabled());
            int bad = 0;
            for (auto& c : AllWrappers()) {
                Handles h = BogusHandles();
                // A value no call would set, so any change shows that the wrapper touched errno on
                // the not-ready path.
                errno = 12345;
                long long r = c.call(h);
                // For example, opendir on this path returns null, which P turns into 0, the listed
                // failure. The void wrappers seekdir, clearerr and sync always give 0.
                if (r != c.failure || errno != 12345) {
                    fprintf(stderr, "%s: result %lld (want %lld), errno %d\n", c.trace, r,
                            c.failure, errno);
                    ++bad;
                }
            }
            CHILD_EXPECT(bad == 0);
            return 0;
        })) << state.name;
        // The expected line ends in "!\n" right after the name, so "invoking fseek!" is not
        // matched by "invoking fseeko!". This makes a count of exactly one per wrapper meaningful.
        std::string log = s.Log();
        for (auto& c : AllWrappers()) {
            EXPECT_EQ(1, CountOf(log, std::string("RPC connection broken or not ready while invoking ") +
                                          c.trace + "!\n"))
                << state.name << ": " << c.trace;
        }
        // The leading newline anchors each name at the start of a journal line, and the trailing
        // space ends it.
        std::string journal = s.Journal();
        for (auto& c : AllWrappers()) {
            EXPECT_FALSE(Contains(journal, std::string("\n") + c.trace + " "))
                << state.name << ": " << c.trace << " reached the client";
        }
        // The line names the caller: file and function, line right-aligned.
        EXPECT_TRUE(Contains(log, "test_zelsvc_wrappers.cpp operator()] RPC connection broken"))
            << log.substr(0, 2000);
    }
}

// Passes the caller arguments explicitly to see how they are laid out. The number fills five
// places, so 7 becomes "    7" and 12345 fills them all.
TEST(ZelsvcWrappers, NotReadyLineLayout) {
    Standin s;
    s.Configure("refuse_connect=1");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        s.Enable();
        char buf[8] = "intact";
        // The failed read must leave the caller's buffer as it was.
        CHILD_EXPECT(_cswrap_read(7, "zelfile.cpp", "ReadFile", 7000, buf, 4) == -1);
        CHILD_EXPECT(std::string(buf) == "intact");
        // 5 << 32 is 21474836480. An offset beyond 32 bits must still produce the plain -1
        // failure.
        CHILD_EXPECT(_cswrap_lseek(12345, "f.cpp", "Seek", 7000, 5LL << 32, SEEK_SET) == (off_t)-1);
        return 0;
    }));
    std::string log = s.Log();
    EXPECT_TRUE(Contains(log, "[RPC    7:zelfile.cpp ReadFile] RPC connection broken or not ready "
                              "while invoking read!\n"));
    EXPECT_TRUE(Contains(log, "[RPC 12345:f.cpp Seek] RPC connection broken or not ready while "
                              "invoking lseek!\n"));
}

// Each iteration reconnects with Enable. The three opens of OpenHandles then pass, and the table's
// own call is the one the client breaks. Afterwards the client object is gone but zelsvc_enabled
// stays true.
TEST(ZelsvcWrappers, ConnectionBreakingDuringTheCallDropsTheClient) {
    // The client fails the call with ECONNRESET and is disconnected.
    Standin s;
    MakeRemoteTree(s);
    s.Configure("drop_after=3");  // the three calls of OpenHandles pass
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        int bad = 0;
        for (auto& c : AllWrappers()) {
            // The loop relies on the count of three restarting with each new connection, since
            // every iteration opens handles again.
            if (!s.Enable()) return 2;
            Handles h = OpenHandles();
            long long r = c.call(h);
            // Broken calls must give the same failure value as unconnected ones, including 0 for
            // the void and pointer wrappers.
            if (r != c.failure) {
                fprintf(stderr, "%s: result %lld, want %lld\n", c.trace, r, c.failure);
                ++bad;
            }
            CHILD_EXPECT(zelsvc_enabled());
            CHILD_EXPECT(zelsvc_clientobj() == nullptr);
            // The next call fails at once.
            CHILD_EXPECT(_cswrap_access(W, "/file", F_OK) == -1);
        }
        CHILD_EXPECT(bad == 0);
        return 0;
    }));
    // 104 is ECONNRESET on Linux. That means one error line per table entry, plus one "not ready"
    // line for each follow-up access.
    std::string log = s.Log();
    EXPECT_EQ(61, CountOf(log, "[ERR] RPC connection error 104!"));
    EXPECT_EQ(61, CountOf(log, "not ready while invoking access!"));
    std::string journal = s.Journal();
    for (auto& c : AllWrappers()) {
        EXPECT_TRUE(Contains(journal, std::string("\n") + c.trace + " ") &&
                    Contains(journal, "-> connection broken"))
            << c.trace;
    }
    EXPECT_EQ(1, CountOf(journal, "\naccess "));  // the table's own, not the ones after
}

// drop_mode=after lets the fourth call (the write) do its work before the connection breaks. The
// write's result still comes back, and the client is dropped.
TEST(ZelsvcWrappers, CallThatBreaksAfterItsWorkStillReturnsTheClientsResult) {
    Standin s;
    MakeRemoteTree(s);
    s.Configure("drop_after=3\ndrop_mode=after");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        Handles h = OpenHandles();
        // Writes "HELLO" over the first five bytes of "hello world" at offset 0, which is why the
        // file reads "HELLO world" afterwards.
        CHILD_EXPECT(_cswrap_write(W, h.fd, "HELLO", 5) == 5);
        CHILD_EXPECT(zelsvc_clientobj() == nullptr && zelsvc_enabled());
        struct stat st;
        // With the client dropped, this stat fails at once and never reaches the client.
        CHILD_EXPECT(_cswrap_stat(W, "/file", &st) == -1);

        // The reconnect starts a new count: three opens pass, and this time stat is the fourth
        // call, so it completes and then breaks the connection.
        CHILD_EXPECT(s.Enable());
        h = OpenHandles();
        memset(&st, 0, sizeof st);
        CHILD_EXPECT(_cswrap_stat(W, "/file", &st) == 0);
        // 11 bytes: the write replaced bytes without extending the file.
        CHILD_EXPECT(st.st_size == 11);
        CHILD_EXPECT(zelsvc_clientobj() == nullptr);
        return 0;
    }));
    EXPECT_EQ("HELLO world", ReadFile(s.Remote("/file")));
    // One break for the write and one for the second stat.
    EXPECT_EQ(2, CountOf(s.Log(), "[ERR] RPC connection error 104!"));
}

// base is 5368709120. pwrite at base+3 = 5368709123 writes 4 bytes, ending the file at base+7 =
// 5368709127. ftruncate cuts it to base+5 = 5368709125, and truncate extends it to 6442450945. The
// journal lines confirm the full 64-bit values reached the client.
TEST(ZelsvcWrappers, OffsetsAbove4GiBPassUnharmed) {
    Standin s;
    WriteFile(s.Remote("/big"), "");
    const long long base = 5LL << 30;  // 5 GiB
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(W, "/big", O_RDWR, 0);
        CHILD_EXPECT(fd >= 0);
        CHILD_EXPECT(_cswrap_pwrite(W, fd, "tail", 4, base + 3) == 4);
        char buf[8] = {0};
        CHILD_EXPECT(_cswrap_pread(W, fd, buf, 4, base + 3) == 4);
        CHILD_EXPECT(std::string(buf) == "tail");
        // SEEK_END from the end of "tail": base+3 plus 4 gives base+7.
        CHILD_EXPECT(_cswrap_lseek(W, fd, 0, SEEK_END) == base + 7);
        CHILD_EXPECT(_cswrap_lseek(W, fd, base + 1, SEEK_SET) == base + 1);
        CHILD_EXPECT(_cswrap_ftruncate(W, fd, base + 5) == 0);
        CHILD_EXPECT(_cswrap_close(W, fd) == 0);
        struct stat st;
        CHILD_EXPECT(_cswrap_stat(W, "/big", &st) == 0 && st.st_size == base + 5);
        // 6 GiB + 1 is 6442450945. The bytes at base+3 survive the extension, so the stream read
        // below still finds "ta".
        CHILD_EXPECT(_cswrap_truncate(W, "/big", (6LL << 30) + 1) == 0);
        FILE* fp = _cswrap_fopen(W, "/big", "r");
        CHILD_EXPECT(fp != nullptr);
        CHILD_EXPECT(_cswrap_fseeko(W, fp, base + 3, SEEK_SET) == 0);
        CHILD_EXPECT(_cswrap_ftello(W, fp) == base + 3);
        CHILD_EXPECT(_cswrap_fread(W, buf, 1, 2, fp) == 2);
        CHILD_EXPECT(std::string(buf, 2) == "ta");
        CHILD_EXPECT(_cswrap_fclose(W, fp) == 0);
        return 0;
    }));
    struct stat st;
    ASSERT_EQ(0, stat(s.Remote("/big").c_str(), &st));
    EXPECT_EQ((6LL << 30) + 1, (long long)st.st_size);
    std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "pwrite fd=7000 count=4 offset=5368709123 = 4"));
    EXPECT_TRUE(Contains(journal, "ftruncate fd=7000 length=5368709125 = 0"));
    EXPECT_TRUE(Contains(journal, "truncate /big length=6442450945 = 0"));
    EXPECT_TRUE(Contains(journal, "fseeko offset=5368709123 whence=0 = 0"));
    // ftello takes no arguments, so its journal line has an empty argument list between two
    // spaces.
    EXPECT_TRUE(Contains(journal, "ftello  = 5368709123"));
}

// Builds /d with one, two and a link to one, then exercises the path calls and reads the effects
// from the host afterwards. local is a host path under the Standin directory that has no remote
// counterpart.
TEST(ZelsvcWrappers, FilesAndDirectoriesOnTheRemoteSide) {
    Standin s;
    mkdir(s.Remote("/d").c_str(), 0755);
    WriteFile(s.Remote("/d/one"), "1");
    WriteFile(s.Remote("/d/two"), "22");
    symlink("one", s.Remote("/d/link").c_str());
    std::string local = s.Dir() / "local-only";
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        umask(022);
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(W, "/d/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
        CHILD_EXPECT(fd >= 0);
        CHILD_EXPECT(_cswrap_write(W, fd, "hello", 5) == 5);
        CHILD_EXPECT(_cswrap_fsync(W, fd) == 0 && _cswrap_fdatasync(W, fd) == 0);
        struct stat st;
        CHILD_EXPECT(_cswrap_fstat(W, fd, &st) == 0 && st.st_size == 5);
        CHILD_EXPECT(_cswrap_close(W, fd) == 0);
        // The second close names an fd that is already closed. The remote errno then reads EBADF
        // through _cswrap__errno.
        CHILD_EXPECT(_cswrap_close(W, fd) == -1);
        CHILD_EXPECT(_cswrap__errno(W, -1) == EBADF);
        CHILD_EXPECT(_cswrap_open(W, "/d/new", O_WRONLY | O_CREAT | O_EXCL, 0640) == -1);
        CHILD_EXPECT(_cswrap__errno(W, -1) == EEXIST);
        CHILD_EXPECT(_cswrap_access(W, "/d/missing", F_OK) == -1);
        CHILD_EXPECT(_cswrap__errno(W, -1) == ENOENT);
        CHILD_EXPECT(_cswrap_lstat(W, "/d/link", &st) == 0 && S_ISLNK(st.st_mode));
        CHILD_EXPECT(_cswrap_stat(W, "/d/link", &st) == 0 && S_ISREG(st.st_mode));
        CHILD_EXPECT(_cswrap_chmod(W, "/d/two", 0600) == 0);
        CHILD_EXPECT(_cswrap_rename(W, "/d/two", "/d/three") == 0);
        CHILD_EXPECT(_cswrap_mkdir(W, "/d/sub", 0700) == 0);
        CHILD_EXPECT(_cswrap_rmdir(W, "/d/sub") == 0);
        CHILD_EXPECT(_cswrap_unlink(W, "/d/one") == 0);
        // Paths never leave the remote root.
        CHILD_EXPECT(_cswrap_open(W, "/../outside", O_WRONLY | O_CREAT, 0644) == -1);
        // The "/../outside" path is refused with EACCES, and the host check later confirms no file
        // appeared beside the remote root.
        CHILD_EXPECT(_cswrap__errno(W, -1) == EACCES);
        // A path of this machine means the same path on the remote side.
        CHILD_EXPECT(_cswrap_mkdir(W, local.c_str(), 0755) == -1);  // parents missing there

        std::set<std::string> names;
        DIR* dir = _cswrap_opendir(W, "/d");
        CHILD_EXPECT(dir != nullptr);
        long start = _cswrap_telldir(W, dir);
        while (struct dirent* e = _cswrap_readdir(W, dir)) names.insert(e->d_name);
        // "one" was unlinked and "two" renamed to "three", leaving the new file, the link and the
        // two dot entries.
        CHILD_EXPECT((names == std::set<std::string>{".", "..", "new", "three", "link"}));
        // Seeking back to the position taken before the scan makes readdir return an entry again.
        _cswrap_seekdir(W, dir, start);
        CHILD_EXPECT(_cswrap_readdir(W, dir) != nullptr);
        CHILD_EXPECT(_cswrap_closedir(W, dir) == 0);
        CHILD_EXPECT(_cswrap_opendir(W, "/nowhere") == nullptr);

        struct statvfs sv;
        CHILD_EXPECT(_cswrap_statvfs(W, "/", &sv) == 0 && sv.f_bsize > 0);
        struct utsname un;
        CHILD_EXPECT(_cswrap_uname(W, &un) == 0 && std::string(un.sysname) == "Linux");
        return 0;
    }));
    EXPECT_EQ("hello", ReadFile(s.Remote("/d/new")));
    struct stat st;
    ASSERT_EQ(0, stat(s.Remote("/d/new").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(s.Remote("/d/three").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(trovtest::Exists(s.Remote("/d/one")));
    EXPECT_FALSE(trovtest::Exists(s.Dir() / "outside"));
    EXPECT_FALSE(trovtest::Exists(local));
}

// Walks one stream through write, flush, tell and close, then reopens it for reading. For example,
// fseek to 4 on 10 bytes leaves 6, so a 16-item fread returns 6 and sets end-of-file.
TEST(ZelsvcWrappers, StreamsOnTheRemoteSide) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        FILE* fp = _cswrap_fopen(W, "/stream", "w");
        CHILD_EXPECT(fp != nullptr);
        CHILD_EXPECT(_cswrap_fwrite(W, "0123456789", 1, 10, fp) == 10);
        CHILD_EXPECT(_cswrap_fflush(W, fp) == 0);
        CHILD_EXPECT(_cswrap_ftell(W, fp) == 10);
        CHILD_EXPECT(_cswrap_fclose(W, fp) == 0);
        // Closing the same handle twice fails the second time instead of reaching a freed stream.
        CHILD_EXPECT(_cswrap_fclose(W, fp) == -1);  // a closed handle is unknown

        fp = _cswrap_fopen(W, "/stream", "r");
        CHILD_EXPECT(fp != nullptr);
        char buf[16] = {0};
        CHILD_EXPECT(_cswrap_fseek(W, fp, 4, SEEK_SET) == 0);
        CHILD_EXPECT(_cswrap_fread(W, buf, 1, 16, fp) == 6);
        CHILD_EXPECT(std::string(buf) == "456789");
        // The short read set end-of-file. clearerr below must reset it on the remote stream.
        CHILD_EXPECT(_cswrap_feof(W, fp) != 0);
        CHILD_EXPECT(_cswrap_ferror(W, fp) == 0);
        _cswrap_clearerr(W, fp);
        CHILD_EXPECT(_cswrap_feof(W, fp) == 0);
        int fd = _cswrap_fileno(W, fp);
        struct stat st;
        CHILD_EXPECT(fd >= 0 && _cswrap_fstat(W, fd, &st) == 0 && st.st_size == 10);
        // fileno must give the same descriptor on repeated calls.
        CHILD_EXPECT(_cswrap_fileno(W, fp) == fd);
        // freopen redirects the same stream to /other, opened for writing, so the next fwrite
        // lands there.
        fp = _cswrap_freopen(W, "/other", "w", fp);
        CHILD_EXPECT(fp != nullptr);
        CHILD_EXPECT(_cswrap_fwrite(W, "re", 1, 2, fp) == 2);
        CHILD_EXPECT(_cswrap_fclose(W, fp) == 0);

        int raw = _cswrap_open(W, "/fd-stream", O_WRONLY | O_CREAT, 0644);
        FILE* viaFd = _cswrap_fdopen(W, raw, "w");
        CHILD_EXPECT(viaFd != nullptr);
        CHILD_EXPECT(_cswrap_fwrite(W, "fd", 1, 2, viaFd) == 2);
        CHILD_EXPECT(_cswrap_fclose(W, viaFd) == 0);
        return 0;
    }));
    EXPECT_EQ("0123456789", ReadFile(s.Remote("/stream")));
    EXPECT_EQ("re", ReadFile(s.Remote("/other")));
    EXPECT_EQ("fd", ReadFile(s.Remote("/fd-stream")));
}

// Checks locks, extended attributes, environment, session mounts and commands against the remote
// side, then checks the results from the host.
TEST(ZelsvcWrappers, LocksAttributesEnvironmentAndCommands) {
    Standin s;
    mkdir(s.Remote("/sessions").c_str(), 0755);
    mkdir(s.Remote("/usage").c_str(), 0755);
    WriteFile(s.Remote("/usage/data"), std::string(40000, 'd'));
    WriteFile(s.Remote("/locked"), "x");
    std::string marker = s.Dir() / "lock-seen";
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        // A write lock through fcntl, seen by another process.
        int fd = _cswrap_open(W, "/locked", O_RDWR, 0);
        // l_start and l_len stay zero, so the lock covers the whole file.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        CHILD_EXPECT(_cswrap_fcntl(W, fd, F_SETLK, &lock, sizeof lock) == 0);
        // The record size passed must match the flock struct. 3 bytes is refused with EINVAL.
        CHILD_EXPECT(_cswrap_fcntl(W, fd, F_SETLK, &lock, 3) == -1);  // wrong record size
        CHILD_EXPECT(_cswrap__errno(W, -1) == EINVAL);
        // The forked process reads the lock from the host file with F_GETLK. It writes the marker
        // only if the lock holder is its parent, which shows the lock is held by the process that
        // made the wrapper call.
        pid_t pid = fork();
        if (pid == 0) {
            int own = open(s.Remote("/locked").c_str(), O_RDWR);
            struct flock probe = {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            fcntl(own, F_GETLK, &probe);
            if (probe.l_type == F_WRLCK && probe.l_pid == getppid()) WriteFile(marker, "seen");
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        CHILD_EXPECT(trovtest::Exists(marker));

        // Extended attributes, where the file system has them.
        if (_cswrap_setxattr(W, "/locked", "user.zov_get_fs_backend", "zov.s3", 6, 0) == 0) {
            char value[16] = {0};
            CHILD_EXPECT(_cswrap_getxattr(W, "/locked", "user.zov_get_fs_backend", value,
                                          sizeof value) == 6);
            CHILD_EXPECT(std::string(value) == "zov.s3");
        } else {
            int err = _cswrap__errno(W, -1);
            CHILD_EXPECT(err == ENOTSUP || err == EPERM);
        }

        // The remote environment is not this process's.
        CHILD_EXPECT(_cswrap_setenv(W, "TROV_SMBD_PORT", "445", 1) == 0);
        CHILD_EXPECT(getenv("TROV_SMBD_PORT") == nullptr);
        CHILD_EXPECT(std::string(_cswrap_getenv(W, "TROV_SMBD_PORT")) == "445");
        // The overwrite flag is 0, so the value 445 set above must stay.
        CHILD_EXPECT(_cswrap_setenv(W, "TROV_SMBD_PORT", "139", 0) == 0);
        CHILD_EXPECT(std::string(_cswrap_getenv(W, "TROV_SMBD_PORT")) == "445");
        CHILD_EXPECT(_cswrap_unsetenv(W, "TROV_SMBD_PORT") == 0);
        CHILD_EXPECT(_cswrap_getenv(W, "TROV_SMBD_PORT") == nullptr);

        // Session-location mounts of the remote machine.
        char mp[4096] = "";
        bool real = true;
        // A location whose parent is missing returns 2023, not 0.
        CHILD_EXPECT(_cswrap_MountSessionLocation(W, "/nowhere/loc", "", "", mp, real, nullptr,
                                                  false, -1) == 2023);
        CHILD_EXPECT(_cswrap_MountSessionLocation(W, "/sessions/loc", "", "", mp, real, nullptr,
                                                  false, -1) == 0);
        // An existing local location is handed back unchanged, with the real-mount flag cleared.
        CHILD_EXPECT(std::string(mp) == "/sessions/loc" && !real);
        mp[0] = '\0';
        CHILD_EXPECT(_cswrap_MountSessionLocation(W, "nfs.example:/export", "", "", mp, real,
                                                  nullptr, true, -1) == 0);
        // With the final flag true, the mount point comes back as /ZEL_ROOT/ with the flag set.
        CHILD_EXPECT(std::string(mp) == "/ZEL_ROOT/" && real);
        CHILD_EXPECT(_cswrap_UmountSessionLocation(W, "/ZEL_ROOT/") == 0);
        // Unmounting again must fail because the first call already removed the mount.
        CHILD_EXPECT(_cswrap_UmountSessionLocation(W, "/ZEL_ROOT/") != 0);

        // Folder size, read the way the folder-size function reads it.
        std::string output;
        // Output is parsed with atoll, as the folder-size function reads it. It must match du's
        // byte count on the host and cover at least the 40000 bytes written.
        CHILD_EXPECT(_cswrap_ExecuteCmd(W, DU_SB, "/usage", output) == 0);
        long long bytes = atoll(output.c_str());
        std::string du = trovtest::ShOutput("du -s --block-size=1 '" + s.Remote("/usage") + "'");
        CHILD_EXPECT(bytes == atoll(du.c_str()));
        CHILD_EXPECT(bytes >= 40000);
        CHILD_EXPECT(_cswrap_ExecuteCmd(W, RM_RF, "/usage", output) == 0);
        return 0;
    }));
    // Both mount points persist on the remote side after the child exits.
    EXPECT_TRUE(trovtest::Exists(s.Remote("/sessions/loc")));
    EXPECT_TRUE(trovtest::Exists(s.Remote("/ZEL_ROOT")));
    EXPECT_FALSE(trovtest::Exists(s.Remote("/usage")));
    // The lock record crosses whole: 24 bytes (64-bit offsets) in the i386 build.
    EXPECT_TRUE(Contains(s.Journal(), "fcntl fd=7000 cmd=" + std::to_string(F_SETLK) +
                                          " size=" + std::to_string(sizeof(struct flock)) + " = 0"));
    // 24 bytes on a 4-byte-pointer build: the flock record carries 64-bit offsets there.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(24u, sizeof(struct flock));
    }
}

// fail_errno=28 (ENOSPC on Linux) is applied only to write. The open before it succeeds, and the
// error comes back through _cswrap__errno.
TEST(ZelsvcWrappers, InjectedRemoteErrorsComeBackThroughErrno) {
    Standin s;
    s.Configure("fail_errno=28\nfail_ops=write");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(W, "/f", O_WRONLY | O_CREAT, 0644);
        CHILD_EXPECT(fd >= 0);
        CHILD_EXPECT(_cswrap_write(W, fd, "x", 1) == -1);
        CHILD_EXPECT(_cswrap__errno(W, -1) == ENOSPC);
        CHILD_EXPECT(zelsvc_connected());  // a failed call is no broken connection
        return 0;
    }));
}

#undef W

}  // namespace test_zelsvc_wrappers
