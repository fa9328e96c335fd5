// File and directory helpers: full reads and writes (local and remote),
// file properties, listings, empty files and directories.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_fixture.h"
#include "trovtest.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_zelfilehelp {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

// Reads back the debug log that a child set up with ZELInitLogger under the same temporary
// directory.
std::string Log(const TempDir& dir) { return ReadFile(dir / "debug.log"); }

// Returns the CPU time used by the calling thread alone, in seconds. For example, tv_sec 1 and
// tv_nsec 250000000 give 1.25. Two readings taken around a blocking call show whether the thread
// slept or spun.
double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The fixtures of the property table, made below base.
void MakePropertyFixtures(const std::string& base) {
    // None of these calls check their return values, so a fixture that could not be made shows up
    // only as a failing row in the table.
    mkdir(base.c_str(), 0755);
    WriteFile(base + "/reg", "data", 0644);
    WriteFile(base + "/empty", "", 0644);
    WriteFile(base + "/exec", "#!/bin/sh\n", 0755);
    WriteFile(base + "/readonly", "r", 0444);
    WriteFile(base + "/writeonly", "w", 0200);
    mkdir((base + "/dir").c_str(), 0755);
    // The link targets are relative, so they resolve inside base wherever base lies. The target
    // "nowhere" is never created, which makes "dangling" a link to nothing.
    symlink("dir", (base + "/dirlink").c_str());
    symlink("reg", (base + "/reglink").c_str());
    symlink("nowhere", (base + "/dangling").c_str());
    mkfifo((base + "/fifo").c_str(), 0644);
    // Making device nodes needs root, which is why both table tests skip when not run as root.
    mknod((base + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200));
    mknod((base + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3));
    // Binding the Unix socket leaves a socket file at base/sock. The descriptor is closed at once
    // because only the file is tested.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", base.c_str());
    bind(sock, (struct sockaddr*)&addr, sizeof addr);
    close(sock);
}

// One row of the property table: a name under the fixture directory, the FILE_ bits asked for, and
// the result CheckFileProperty must give. The rows show that a 1 needs every requested bit to
// hold.
struct PropertyCase {
    const char* name;  // below the fixture directory; nullptr: the null path
    unsigned long props;
    int expected;
};

// The table is built once as a function-local static and shared by the local and remote tests, so
// both check the same rows.
const std::vector<PropertyCase>& PropertyCases() {
    // A file passes only with all three bits. "empty" fails on FILE_NON_EMPTY and "dir" fails on
    // FILE_REGULAR.
    const unsigned long readableFile = FILE_REGULAR | FILE_READABLE | FILE_NON_EMPTY;
    static const std::vector<PropertyCase> cases = {
        {"reg", readableFile, 1},
        {"empty", readableFile, 0},
        {"dir", readableFile, 0},
        {"empty", FILE_REGULAR | FILE_EMPTY, 1},
        {"reg", FILE_EMPTY, 0},
        {"dir", FILE_EMPTY | FILE_NON_EMPTY, 1},  // ignored for a directory
        {"dir", FILE_DIRECTORY, 1},
        {"dirlink", FILE_DIRECTORY, 1},  // links are followed
        {"dirlink", FILE_LINK, 1},       // ... except for FILE_LINK
        {"dirlink", FILE_LINK | FILE_DIRECTORY, 1},
        {"dir", FILE_LINK, 0},
        {"reglink", FILE_LINK | FILE_REGULAR, 1},
        {"reg", FILE_LINK, 0},
        {"dangling", FILE_LINK, 1},
        {"dangling", FILE_LINK | FILE_REGULAR, 0},
        {"dangling", 0, 0},
        {"fifo", FILE_FIFO, 1},
        {"fifo", FILE_REGULAR, 0},
        {"blk", FILE_BLOCK, 1},
        {"blk", FILE_CHARACTER, 0},
        {"chr", FILE_CHARACTER, 1},
        {"sock", FILE_SOCKET, 1},
        {"exec", FILE_EXECUTABLE | FILE_READABLE | FILE_WRITABLE, 1},
        {"reg", FILE_EXECUTABLE, 0},
        {"readonly", FILE_WRITABLE, 0},  // mode bits, not the caller's rights
        {"readonly", FILE_READABLE, 1},
        {"writeonly", FILE_READABLE, 0},
        {"writeonly", FILE_WRITABLE, 1},
        {"reg", 0, 1},
        {"missing", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    return cases;
}

}  // namespace

// readn must keep reading until the full count arrives. The writer sends 100 bytes as 30 and then
// 70 with a pause between, so a single read would return only 30.
TEST(Readn, PipeDeliveringInPartsAndShortFiles) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::thread writer([&] {
        std::string a(30, 'a');
        std::string b(70, 'b');
        EXPECT_EQ(30, write(p[1], a.data(), 30));
        Sleep(50);
        EXPECT_EQ(70, write(p[1], b.data(), 70));
    });
    char buf[100];
    EXPECT_EQ(100, readn(p[0], buf, 100, 0));
    writer.join();
    EXPECT_EQ(std::string(30, 'a') + std::string(70, 'b'), std::string(buf, 100));
    close(p[0]);
    close(p[1]);

    // On a file shorter than the request, readn returns what is there (40) and then 0 at end of
    // file. A negative count gives -1 and a zero count gives 0.
    TempDir dir;
    WriteFile(dir / "forty", std::string(40, 'x'));
    int fd = open((dir / "forty").c_str(), O_RDONLY);
    char big[100];
    EXPECT_EQ(40, readn(fd, big, 100, 0));
    EXPECT_EQ(0, readn(fd, big, 100, 0));
    EXPECT_EQ(-1, readn(fd, big, -1, 0));
    EXPECT_EQ(0, readn(fd, big, 0, 0));
    close(fd);
    EXPECT_EQ(-1, readn(fd, big, 10, 0));  // EBADF
}

// The pipe is non-blocking, so read fails with EAGAIN until the writer wakes after 300 ms. readn
// must wait for the data, not loop on the error.
TEST(Readn, WaitsForDataInsteadOfSpinningOnEagain) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    std::thread writer([&] {
        Sleep(300);
        EXPECT_EQ(4, write(p[1], "late", 4));
    });
    // This measures thread CPU time, not wall time. The wait itself takes about 300 ms, but a
    // thread that sleeps through it uses almost no CPU.
    double cpu = ThreadCpuSeconds();
    char buf[4];
    EXPECT_EQ(4, readn(p[0], buf, 4, 0));
    cpu = ThreadCpuSeconds() - cpu;
    writer.join();
    EXPECT_EQ("late", std::string(buf, 4));
    // A busy retry loop would have used about the whole 300 ms.
    EXPECT_LT(cpu, 0.1);
    close(p[0]);
    close(p[1]);
}

// The remote descriptor comes from _cswrap_open once Standin is enabled, and readn is called with
// rpc 1. The journal kept by Standin records each request.
TEST(Readn, RemoteReadsAndRemoteErrors) {
    Standin s;
    std::string data;
    // The 5000 bytes repeat A to Z, so a chunk landing at the wrong offset would show in the
    // comparison.
    for (int i = 0; i < 5000; ++i) data.push_back((char)('A' + i % 26));
    WriteFile(s.Remote("/data"), data);
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(ZELSVC_AT, "/data", O_RDONLY, 0);
        CHILD_EXPECT(fd >= 0);
        std::string buf(6000, '\0');
        // Asking for 6000 bytes of a 5000-byte file returns 5000. The journal check after the
        // child exits shows this went out as one request of count 6000.
        CHILD_EXPECT(readn(fd, buf.data(), 6000, 1) == 5000);
        CHILD_EXPECT(buf.substr(0, 5000) == data);
        // rpc 0: the remote handle means nothing locally.
        CHILD_EXPECT(readn(fd, buf.data(), 10, 0) == -1);
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Journal(), "read fd=7000 count=6000 = 5000"));
}

// Once the job-down flag is set, a remote read that fails with errno 4 is not retried, so the
// journal must show exactly one read.
TEST(Readn, JobDownFlagEndsAtTheFirstFailureEvenOnEintr) {
    Standin s;
    WriteFile(s.Remote("/data"), "abc");
    // Standin is configured to fail reads with errno 4, the EINTR case named by the test.
    s.Configure("fail_errno=4\nfail_ops=read");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(ZELSVC_AT, "/data", O_RDONLY, 0);
        set_job_down_flag(1);
        char buf[3];
        CHILD_EXPECT(readn(fd, buf, 3, 1) == -1);
        return 0;
    }));
    EXPECT_EQ(1, CountOf(s.Journal(), "\nread "));
}

// Without the flag, EINTR and EAGAIN failures are retried until a second thread sets the job-down
// flag after 300 ms. readn then gives up with -1.
TEST(Readn, RemoteEintrAndEagainAreRetriedWithoutSpinning) {
    struct {
        int err;
        int maxReads;  // within the 300 ms before the job goes down
    } cases[] = {{EINTR, 1 << 30}, {EAGAIN, 60}};
    for (auto& c : cases) {
        Standin s;
        WriteFile(s.Remote("/data"), "abc");
        s.Configure("fail_errno=" + std::to_string(c.err) + "\nfail_ops=read");
        EXPECT_EQ(0, RunInChild([&] {
            s.Prepare();
            CHILD_EXPECT(s.Enable());
            int fd = _cswrap_open(ZELSVC_AT, "/data", O_RDONLY, 0);
            std::thread down([] {
                Sleep(300);
                set_job_down_flag(1);
            });
            char buf[3];
            CHILD_EXPECT(readn(fd, buf, 3, 1) == -1);
            down.join();
            return 0;
        })) << c.err;
        int reads = CountOf(s.Journal(), "\nread ");
        // More than one read proves that the error was retried at all.
        EXPECT_GT(reads, 1) << c.err;
        EXPECT_LT(reads, c.maxReads) << c.err;
    }
}

// A 1 MiB write is larger than the pipe can hold at once, so writen must loop over partial writes
// while the reader thread drains the pipe.
TEST(Writen, WritesEverythingLocallyAndRemotely) {
    TempDir dir;
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::string big(1 << 20, 'z');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, n);
    });
    EXPECT_EQ((ssize_t)big.size(), writen(p[1], big.data(), big.size(), 0));
    // Closing the write end makes the reader's read return 0, which ends its loop. Joining before
    // the close would hang.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(big, got);
    // A count of -1 fails with -1, and a count of 0 returns 0.
    EXPECT_EQ(-1, writen(1, "x", -1, 0));
    EXPECT_EQ(0, writen(1, "x", 0, 0));

    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        // The file is created through the back-end, so it lands under Standin's remote root. It is
        // read back there after the child exits.
        int fd = _cswrap_open(ZELSVC_AT, "/out", O_WRONLY | O_CREAT, 0644);
        CHILD_EXPECT(writen(fd, "remote text", 11, 1) == 11);
        CHILD_EXPECT(_cswrap_close(ZELSVC_AT, fd) == 0);
        return 0;
    }));
    EXPECT_EQ("remote text", ReadFile(s.Remote("/out")));
}

// fd 999 is not open, so the write fails with error 9. stdout is redirected to a file that must
// stay empty, so the failure can be reported only in the debug log.
TEST(Writen, FailureGoesToTheDebugLogNotStdout) {
    TempDir dir;
    std::string out = dir / "stdout";
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        CHILD_EXPECT(writen(999, "x", 1, 0) == -1);
        fflush(stdout);
        return 0;
    }));
    EXPECT_EQ("", ReadFile(out));
    EXPECT_EQ(1, CountOf(Log(dir), "writen error:9\n"));

    Standin s;
    // The remote case injects errno 28 into writes. The error line then goes to Standin's log
    // instead of the local one.
    s.Configure("fail_errno=28\nfail_ops=write");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(ZELSVC_AT, "/full", O_WRONLY | O_CREAT, 0644);
        CHILD_EXPECT(writen(fd, "x", 1, 1) == -1);
        return 0;
    }));
    EXPECT_EQ(1, CountOf(s.Log(), "writen error:28\n"));
}

// Every row is checked against the local fixtures with rpc 0, and each mismatch names its row and
// its bits in hex.
TEST(CheckFileProperty, LocalTable) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "device nodes need root";
    TempDir dir;
    std::string base = dir / "p";
    MakePropertyFixtures(base);
    for (auto& c : PropertyCases()) {
        // A normal name becomes base/name and an empty name stays an empty string. A null name
        // passes a null pointer, not the empty string.
        std::string path = c.name ? (*c.name ? base + "/" + c.name : std::string()) : std::string();
        const char* arg = c.name ? path.c_str() : nullptr;
        EXPECT_EQ(c.expected, CheckFileProperty(arg, c.props, 0))
            << (c.name ? c.name : "(null)") << " props " << std::hex << c.props;
    }
}

// This runs the same table with rpc 1 against fixtures built under the remote root at /p. The
// child can report only one result, so mismatches are printed to stderr and counted.
TEST(CheckFileProperty, RemoteTableAndTheRpcFlag) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "device nodes need root";
    Standin s;
    MakePropertyFixtures(s.Remote("/p"));
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int bad = 0;
        for (auto& c : PropertyCases()) {
            std::string path = c.name ? (*c.name ? std::string("/p/") + c.name : "") : "";
            int got = CheckFileProperty(c.name ? path.c_str() : nullptr, c.props, 1);
            if (got != c.expected) {
                fprintf(stderr, "remote %s props %#lx: %d\n", c.name ? c.name : "(null)", c.props, got);
                ++bad;
            }
        }
        CHILD_EXPECT(bad == 0);
        // Without rpc the same path is looked up on this machine.
        CHILD_EXPECT(CheckFileProperty("/p/reg", FILE_REGULAR, 0) == 0);
        // With the back-end off, rpc changes nothing.
        zelsvc_disable();
        CHILD_EXPECT(CheckFileProperty("/p/reg", FILE_REGULAR, 1) == 0);
        // The remote root is an ordinary local directory, so its full local path still finds the
        // fixture once the back-end is off.
        CHILD_EXPECT(CheckFileProperty(s.Remote("/p/reg").c_str(), FILE_REGULAR, 1) == 1);
        return 0;
    }));
    std::string journal = s.Journal();
    // The journal shows that the FILE_LINK rows for dirlink were answered by an lstat request to
    // the back-end.
    EXPECT_TRUE(Contains(journal, "lstat /p/dirlink = 0"));
    EXPECT_FALSE(Contains(journal, "lstat /p/sock ="));  // never asked about a link
}

// GetAllFilesOfDir replaces the list's contents. The stale entry must be gone, and the three
// names, the subdirectory included, may come in any order, hence the set comparison.
TEST(Listings, AllFilesOfDirAndFileCount) {
    TempDir dir;
    std::string base = dir / "list";
    mkdir(base.c_str(), 0755);
    WriteFile(base + "/one", "1");
    WriteFile(base + "/two", "2");
    mkdir((base + "/sub").c_str(), 0755);
    std::list<std::string> files = {"stale"};
    EXPECT_EQ(0, GetAllFilesOfDir(base.data(), files));
    EXPECT_EQ((std::set<std::string>{"one", "two", "sub"}),
              std::set<std::string>(files.begin(), files.end()));
    // Checking the size as well catches duplicates that the set comparison would hide, and shows
    // that "." and ".." are not listed.
    EXPECT_EQ(3u, files.size());
    EXPECT_EQ(3, GetFileCount(base.c_str()));
    EXPECT_EQ(-1, GetFileCount(nullptr));
    EXPECT_EQ(-1, GetFileCount((dir / "missing").c_str()));

    // A null directory fails with -1 and leaves the list as it was.
    files = {"kept"};
    EXPECT_EQ(-1, GetAllFilesOfDir(nullptr, files));
    EXPECT_EQ(1u, files.size());
    std::string missing = dir / "missing";
    // The logger is set up only in a child, so this test's log file stays out of the parent
    // process. The log line carries errno and its text.
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        std::list<std::string> l;
        CHILD_EXPECT(GetAllFilesOfDir(missing.data(), l) == -1);
        return 0;
    }));
    EXPECT_TRUE(Contains(Log(dir), "GetAllFilesOfDir: opendir(" + missing +
                                       ") failed: [2][No such file or directory]"));
}

// GetFilteredFileList clears the list, keeps the names that match the shell-style pattern, and
// sorts them in descending order. An empty pattern matches every name.
TEST(Listings, FilteredListIsSortedDescending) {
    TempDir dir;
    std::string base = dir / "logs";
    mkdir(base.c_str(), 0755);
    for (const char* name : {"b.log", "a.log", "c.txt"}) WriteFile(base + "/" + name, "");
    struct {
        std::string pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.log", {"b.log", "a.log"}},
        {"", {"c.txt", "b.log", "a.log"}},
        {"*.none", {}},
        {"?.txt", {"c.txt"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> list = {"stale"};
        EXPECT_EQ(0, GetFilteredFileList(base, c.pattern, list)) << c.pattern;
        EXPECT_EQ(c.expected, list) << c.pattern;
    }
    // The pattern from the last call stays readable through GetFilterPattern after the call
    // returns.
    EXPECT_EQ("?.txt", GetFilterPattern());
    SetFilterPattern("");
    EXPECT_EQ(0, FileFilter(nullptr));

    std::string missing = dir / "missing";
    // When scandir fails, the list is emptied and -1 is returned.
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        std::vector<std::string> list = {"stale"};
        CHILD_EXPECT(GetFilteredFileList(missing, "*", list) == -1);
        CHILD_EXPECT(list.empty());
        return 0;
    }));
    EXPECT_TRUE(Contains(Log(dir), "GetFilteredFileList: scandir failed(No such file or directory)."));
}

TEST(Files, EmptyFilesDeletionAndDirectories) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        // A umask of 022 clears no bit of 0640, so the mode check below sees exactly the mode the
        // helper asked for.
        umask(022);
        std::string fresh = dir / "fresh";
        CHILD_EXPECT(CreatEmptyFile(fresh.c_str()) == 0);
        struct stat st;
        CHILD_EXPECT(stat(fresh.c_str(), &st) == 0 && st.st_size == 0 && (st.st_mode & 0777) == 0640);
        WriteFile(dir / "full", "keep me");
        // CreatEmptyFile on an existing file succeeds without truncating it.
        CHILD_EXPECT(CreatEmptyFile((dir / "full").c_str()) == 0);
        CHILD_EXPECT(ReadFile(dir / "full") == "keep me");
        CHILD_EXPECT(CreatEmptyFile((dir / "no/such/dir").c_str()) == -1);
        CHILD_EXPECT(CreatEmptyFile(nullptr) == -1);

        // Deleting a file that is already gone still returns 0, and so does a null path.
        CHILD_EXPECT(DelFile((dir / "full").c_str()) == 0);
        CHILD_EXPECT(!trovtest::Exists(dir / "full"));
        CHILD_EXPECT(DelFile((dir / "full").c_str()) == 0);
        CHILD_EXPECT(DelFile(nullptr) == 0);

        std::string d = dir / "d";
        CHILD_EXPECT(CreateDirectory(d.c_str()) == 0);
        CHILD_EXPECT(stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0755);
        // An existing directory counts as success. A regular file at the path, a missing parent,
        // and a regular file used as a parent all fail.
        CHILD_EXPECT(CreateDirectory(d.c_str()) == 0);
        CHILD_EXPECT(CreateDirectory(fresh.c_str()) == -1);
        CHILD_EXPECT(CreateDirectory((dir / "x/y").c_str()) == -1);
        CHILD_EXPECT(CreateDirectory((fresh + "/sub").c_str()) == -1);
        return 0;
    }));
    // Each failure leaves its own text. mkdir under a missing parent reports ENOENT, and stat of a
    // path under a regular file reports ENOTDIR.
    std::string log = Log(dir);
    EXPECT_EQ(1, CountOf(log, "doesn't refer to a directory."));  // only the regular file
    EXPECT_TRUE(Contains(log, "The path [" + (dir / "fresh") + "] doesn't refer to a directory."));
    EXPECT_TRUE(Contains(log, "Mkdir [" + (dir / "x/y") + "] error: [No such file or directory]"));
    EXPECT_TRUE(Contains(log, "Stat [" + (dir / "fresh/sub") + "] error: [Not a directory]"));
}

}  // namespace test_zelfilehelp
