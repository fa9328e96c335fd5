// The file handle object and its handle functions: both access modes, on
// local files and through the stand-in remote side, with a lost connection,
// descriptor 0 and names full of shell characters.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libzelfile.h"
#include "logsandbox.h"
#include "standin_fixture.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zelfile.h"
#include "zellog.h"
#include "porting.h"
#include "zelsvc.h"

namespace test_zelfile {

// AddFileEnvironment is called while this namespace-scope constant is initialized, so the log
// sandbox is registered before any test of this file runs.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

using trovtest::RunInChild;
using trovtest::TempDir;

// Both access modes; the tests loop over them to show that each behaves the same.
const FILE_CREATION_MODE kModes[] = {BUFFER_IO_MODE, NO_BUFFER_IO_MODE};

// A label for SCOPED_TRACE and for remote file names; any mode other than BUFFER_IO_MODE reads as
// "descriptor".
const char* ModeName(FILE_CREATION_MODE m) { return m == BUFFER_IO_MODE ? "stream" : "descriptor"; }

// Permission, setuid, setgid and sticky bits only. The stat result is not checked, and st starts
// zeroed, so a missing path gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Writes text through a handle; true when every byte went.
bool Put(HANDLE h, const std::string& text) {
    // Put succeeds only when WriteFile returns 0 and reports the whole length, so a short write
    // gives false.
    UINT32 n = 0;
    std::string copy = text;
    return WriteFile(h, copy.data(), (UINT32)copy.size(), &n) == 0 && n == copy.size();
}

// Returns "<failed>" on any nonzero ReadFile result, so callers can compare strings; rc receives
// the raw code when asked for. The buffer is one byte longer than want, so a zero-byte read still
// has a valid pointer.
std::string Get(HANDLE h, UINT32 want, UINT32* end = nullptr, int* rc = nullptr) {
    std::vector<char> buf(want + 1);
    UINT32 got = 0xdead;
    int r = ReadFile(h, buf.data(), want, &got, end);
    if (rc) *rc = r;
    return r == 0 ? std::string(buf.data(), got) : std::string("<failed>");
}

}  // namespace

TEST(FileHandle, CreateKeepsOrTruncatesByMode) {
    TempDir dir;
    std::string path = dir / "f";
    trovtest::WriteFile(path, "old contents");
    // Descriptor mode keeps an existing file's bytes.
    HANDLE h = CreateFileEx(path.c_str(), FILE_CREATE, 0600, NO_BUFFER_IO_MODE);
    ASSERT_NE(nullptr, h);
    // In descriptor mode, FILE_CREATE on an existing file keeps its bytes and reads from offset 0.
    EXPECT_EQ("old contents", Get(h, 100));
    EXPECT_EQ(0, CloseFile(h));
    // CloseFile nulls the caller's handle, as this check expects.
    EXPECT_EQ(nullptr, h);
    // Stream mode truncates and sets the permission exactly (umask or not).
    mode_t old = umask(022);
    h = CreateFileEx(path.c_str(), FILE_CREATE, 0666, BUFFER_IO_MODE);
    umask(old);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, CloseFile(h));
    EXPECT_EQ("", trovtest::ReadFile(path));
    EXPECT_EQ(0666u, ModeOf(path));
    // The two-argument form: descriptor mode, 0644 less the umask.
    std::string fresh = dir / "fresh";
    h = CreateFile(fresh.c_str(), FILE_CREATE);
    ASSERT_NE(nullptr, h);
    EXPECT_GE(GetFD(h), 0);
    EXPECT_EQ(0, CloseFile(h));
    // 0644 & ~022 is still 0644, so this holds under the restored umask as long as it clears no
    // bits beyond group and other write.
    EXPECT_EQ(0644u & ~022u, ModeOf(fresh) & 0777);
}

TEST(FileHandle, OpenRefusesWhatIsNotAFileAndHonoursReadOnly) {
    TempDir dir;
    std::string path = dir / "f";
    trovtest::WriteFile(path, "0123456789");
    EXPECT_EQ(0, RunInChild([&] {
        // The child reopens its own log so that the messages counted after the child ends land in
        // debug.log.
        CloseLogFile();  // the parent's log may be open
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        // A directory and /dev/null (a character device) both give the "Only support regular and
        // block device" message, which is counted twice below.
        CHILD_EXPECT(CreateFile(dir.path().c_str(), FILE_OPEN) == nullptr);
        CHILD_EXPECT(CreateFile("/dev/null", FILE_OPEN) == nullptr);
        CHILD_EXPECT(CreateFile((dir / "missing").c_str(), FILE_OPEN) == nullptr);
        CHILD_EXPECT(CreateFileEx(nullptr, FILE_OPEN, 0644, NO_BUFFER_IO_MODE) == nullptr);
        for (FILE_CREATION_MODE mode : kModes) {
            // Opening with 0444 gives a read-only handle, so the write must fail in both modes.
            HANDLE ro = CreateFileEx(path.c_str(), FILE_OPEN, 0444, mode);
            CHILD_EXPECT(ro != nullptr);
            CHILD_EXPECT(!Put(ro, "x"));
            CloseFile(ro);
            HANDLE rw = CreateFileEx(path.c_str(), FILE_OPEN, 0644, mode);
            // Both modes write "AB" at offset 0, so the file ends as "AB23456789".
            CHILD_EXPECT(Put(rw, "AB"));
            CHILD_EXPECT(CloseFile(rw) == 0);
        }
        return 0;
    }));
    EXPECT_EQ("AB23456789", trovtest::ReadFile(path));
    std::string log = trovtest::ReadFile(dir / "debug.log");
    EXPECT_EQ(2, CountOf(log, "Only support regular and block device file type.\n"));
    EXPECT_TRUE(Contains(log, "Stat " + dir / "missing" + " failed: [No such file or directory].\n"));
    EXPECT_TRUE(Contains(log, "File name is NULL.\n"));
}

TEST(FileHandle, ReadWriteSeekAndSizesInBothModes) {
    for (FILE_CREATION_MODE mode : kModes) {
        SCOPED_TRACE(ModeName(mode));
        TempDir dir;
        std::string path = dir / "f";
        // 140 bytes; a read of 100 from offset 100 can return only 40.
        trovtest::WriteFile(path, std::string(140, 'a'));
        HANDLE h = CreateFileEx(path.c_str(), FILE_OPEN, 0644, mode);
        ASSERT_NE(nullptr, h);
        EXPECT_FALSE(FileIsWritten(h));
        INT64 pos = -1;
        ASSERT_EQ(0, SetFilePointer(h, 100, &pos, FILE_BEGIN));
        EXPECT_EQ(100, pos);
        UINT32 end = 7;
        EXPECT_EQ(std::string(40, 'a'), Get(h, 100, &end));
        // The end flag was preset to 7, so reading 1 proves ReadFile set it when it reached the
        // end of the file.
        EXPECT_EQ(1u, end);
        EXPECT_EQ("", Get(h, 100, &end));
        EXPECT_EQ(1u, end);
        // A null count pointer: -1, nothing marked written.
        char byte = 'z';
        // With a null count pointer, WriteFile returns -1 and ReadFile returns 1: the two use
        // different codes.
        EXPECT_EQ(-1, WriteFile(h, &byte, 1, nullptr));
        EXPECT_EQ(1, ReadFile(h, &byte, 1, nullptr, nullptr));
        EXPECT_FALSE(FileIsWritten(h));
        ASSERT_EQ(0, SetFilePointer(h, 10, nullptr, FILE_BEGIN));
        // "HELLO" covers offsets 10 to 14, which leaves the position at 15.
        EXPECT_TRUE(Put(h, "HELLO"));
        EXPECT_TRUE(FileIsWritten(h));
        INT64 size = 0;
        EXPECT_EQ(0, GetFileSize(h, &size));
        EXPECT_EQ(140, size);
        EXPECT_EQ(0, SetFilePointer(h, 0, &pos, FILE_CURRENT));
        EXPECT_EQ(15, pos);  // GetFileSize kept the position
        EXPECT_EQ(0, SetFilePointer(h, 0, &pos, FILE_END));
        EXPECT_EQ(140, pos);
        // Cut at a position, and grow beyond the end.
        EXPECT_EQ(0, SetFilePointer(h, 20, nullptr, FILE_BEGIN));
        EXPECT_EQ(0, SetEndOfFile(h));
        EXPECT_EQ(0, GetFileSize(h, &size));
        EXPECT_EQ(20, size);
        // A negative absolute offset fails with 1, and the reported position is then 0.
        EXPECT_EQ(1, SetFilePointer(h, -1, &pos, FILE_BEGIN));
        EXPECT_EQ(0, pos);
        EXPECT_TRUE(FlushFileBuffers(h));
        // CloseWithoutRelease closes the file but keeps the handle; the size at close (20) and the
        // name stay readable.
        EXPECT_EQ(0, CloseWithoutRelease(h));
        EXPECT_EQ(20, GetFileSizeUponClose(h));
        EXPECT_EQ(1, CloseWithoutRelease(h));  // nothing open any more
        EXPECT_EQ(path, GetFileName(h));
        EXPECT_EQ(0, CloseFile(h));
        EXPECT_EQ(nullptr, h);
        // The result is 10 + 5 + 5 = 20 bytes, matching the cut made at 20.
        EXPECT_EQ(std::string(10, 'a') + "HELLO" + std::string(5, 'a'), trovtest::ReadFile(path));
    }
}

TEST(FileHandle, NullHandlesAnswerAtOnce) {
    HANDLE none = nullptr;
    UINT32 n = 0;
    INT64 v = 0;
    char buf[4];
    // Each call returns its failure value on a null handle: 1 for most, -1 for GetXAttr and
    // GetFileSizeUponClose, true for FlushFileBuffers.
    EXPECT_EQ(1, CloseFile(none));
    EXPECT_EQ(1, ReadFile(none, buf, 4, &n, nullptr));
    EXPECT_EQ(1, WriteFile(none, buf, 4, &n));
    EXPECT_EQ(1, SetFilePointer(none, 0, &v, FILE_BEGIN));
    EXPECT_EQ(1, GetFileSize(none, &v));
    EXPECT_EQ(1, SetEndOfFile(none));
    EXPECT_EQ(1, DeleteFile(nullptr));
    EXPECT_TRUE(FlushFileBuffers(none));
    EXPECT_FALSE(LockFile(none, 2));
    EXPECT_EQ(-1, GetXAttr(none, "user.x", buf, sizeof buf));
    EXPECT_EQ(1, CloseWithoutRelease(none));
    EXPECT_EQ(-1, GetFileSizeUponClose(none));
    EXPECT_STREQ("", GetFileName(none));
    EXPECT_FALSE(FileIsWritten(none));
    // These two return nothing; the test only needs them to return without harm.
    SetDeleteOnClose(none, true);
    ReleaseFileHandle(none);
}

TEST(FileHandle, DeleteOnCloseAndRelease) {
    TempDir dir;
    std::string path = dir / "doomed";
    HANDLE h = CreateFileEx(path.c_str(), FILE_CREATE, 0644, BUFFER_IO_MODE);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(Put(h, "bytes"));
    // Delete-on-close removes the file when CloseFile runs, even after data was written.
    SetDeleteOnClose(h, true);
    EXPECT_EQ(0, CloseFile(h));
    EXPECT_EQ(nullptr, h);
    EXPECT_FALSE(trovtest::Exists(path));
    // The handle is null after the first close, so a second close returns 1.
    EXPECT_EQ(1, CloseFile(h));

    std::string kept = dir / "kept";
    h = CreateFileEx(kept.c_str(), FILE_CREATE, 0644, NO_BUFFER_IO_MODE);
    EXPECT_TRUE(Put(h, "kept"));
    // Releasing nulls the handle but neither deletes nor empties the file.
    ReleaseFileHandle(h);
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ("kept", trovtest::ReadFile(kept));
    EXPECT_EQ(0, DeleteFile(kept.c_str()));
    // Deleting a file that is already gone returns 1.
    EXPECT_EQ(1, DeleteFile(kept.c_str()));
}

TEST(FileHandle, LocksDoNotWait) {
    TempDir dir;
    std::string path = dir / "locked";
    trovtest::WriteFile(path, "x");
    // fcntl locks belong to a process, so the conflicting write lock (l_len 0 covers the whole
    // file) is taken in a separate peer process.
    trovtest::Peer holder([&] {
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    });
    ASSERT_EQ('y', holder.result());
    for (FILE_CREATION_MODE mode : kModes) {
        HANDLE h = CreateFileEx(path.c_str(), FILE_OPEN, 0644, mode);
        ASSERT_NE(nullptr, h);
        time_t start = time(nullptr);
        // Both lock kinds must fail at once rather than wait; the time check allows at most one
        // second.
        EXPECT_FALSE(LockFile(h, 2));
        EXPECT_FALSE(LockFile(h, 1));
        EXPECT_LE(time(nullptr) - start, 1);
        EXPECT_EQ(0, CloseFile(h));
    }
    // Finishing the peer releases its lock, so the next LockFile succeeds.
    holder.Finish();
    HANDLE h = CreateFileEx(path.c_str(), FILE_OPEN, 0644, NO_BUFFER_IO_MODE);
    EXPECT_TRUE(LockFile(h, 2));
    EXPECT_EQ(0, CloseFile(h));
}

TEST(FileHandle, StillOpenedFollowsEveryProcessAndSurvivesShellCharacters) {
    TempDir dir;
    // The name holds quotes, $(), backticks, ; and |; the checks for "pwned" below show that it is
    // never run through a shell.
    std::string path = dir / "it's \"quoted\" $(touch pwned) `x` ; a|b";
    auto* file = new zelfileoper::ZelFile();
    ASSERT_TRUE(file->CreateFile(path.c_str(), FILE_CREATE, 0644, NO_BUFFER_IO_MODE));
    EXPECT_TRUE(file->isFileStillOpened());
    EXPECT_TRUE(file->CloseFile());
    EXPECT_FALSE(file->isFileStillOpened());
    {
        // Another process opening the file makes isFileStillOpened true even though this object
        // closed its own descriptor; after the peer's scope ends, it is false again.
        trovtest::Peer other([&] { return open(path.c_str(), O_RDONLY) >= 0 ? 'y' : 'n'; });
        ASSERT_EQ('y', other.result());
        EXPECT_TRUE(file->isFileStillOpened());
    }
    EXPECT_FALSE(file->isFileStillOpened());
    delete file;
    EXPECT_FALSE(trovtest::Exists("pwned"));
    EXPECT_FALSE(trovtest::Exists(dir / "pwned"));
}

TEST(FileHandle, DescriptorZeroIsAnOpenFile) {
    TempDir dir;
    std::string path = dir / "zero";
    EXPECT_EQ(0, RunInChild([&] {
        // Closing 0 makes it the lowest free descriptor, so the open returns 0, and 0 must count
        // as a valid file, not as "no file".
        close(0);
        HANDLE h = CreateFileEx(path.c_str(), FILE_CREATE, 0644, NO_BUFFER_IO_MODE);
        CHILD_EXPECT(h != nullptr);
        CHILD_EXPECT(GetFD(h) == 0);
        CHILD_EXPECT(Put(h, "on zero"));
        CHILD_EXPECT(LockFile(h, 2));
        INT64 size = 0;
        CHILD_EXPECT(GetFileSize(h, &size) == 0 && size == 7);
        CHILD_EXPECT(CloseWithoutRelease(h) == 0);
        CHILD_EXPECT(GetFileSizeUponClose(h) == 7);
        CHILD_EXPECT(fcntl(0, F_GETFD) == -1);  // really closed
        CHILD_EXPECT(CloseFile(h) == 0);
        return 0;
    }));
    EXPECT_EQ("on zero", trovtest::ReadFile(path));
}

TEST(FileHandle, ThroughTheRemoteSideInBothModes) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // the parent's log may be open
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        for (FILE_CREATION_MODE mode : kModes) {
            std::string name = std::string("/file-") + ModeName(mode);
            HANDLE h = CreateFileEx(name.c_str(), FILE_CREATE, 0640, mode);
            CHILD_EXPECT(h != nullptr);
            CHILD_EXPECT(Put(h, "remote bytes"));
            INT64 size = 0;
            CHILD_EXPECT(GetFileSize(h, &size) == 0 && size == 12);
            CHILD_EXPECT(SetFilePointer(h, 7, nullptr, FILE_BEGIN) == 0);
            UINT32 end = 0;
            // Seeking to 7 in the 12-byte "remote bytes" and asking for 10 returns the 5 bytes
            // "bytes" and sets the end flag.
            CHILD_EXPECT(Get(h, 10, &end) == "bytes" && end == 1);
            CHILD_EXPECT(LockFile(h, 2));
            CHILD_EXPECT(CloseFile(h) == 0);
            CHILD_EXPECT(FileIsWritten(h) == false);  // h is null now
        }
        // A missing remote file is refused, a remote one removed.
        CHILD_EXPECT(CreateFile("/missing", FILE_OPEN) == nullptr);
        CHILD_EXPECT(DeleteFile("/file-descriptor") == 0);
        return 0;
    }));
    // The remote files live under s.Remote, and nothing is created at the local root.
    EXPECT_EQ("remote bytes", trovtest::ReadFile(s.Remote("/file-stream")));
    EXPECT_FALSE(trovtest::Exists(s.Remote("/file-descriptor")));
    EXPECT_FALSE(trovtest::Exists("/file-stream"));
    std::string journal = s.Journal();
    // The journal records the remote operations: fopen for the stream-mode file and fcntl for the
    // lock.
    EXPECT_TRUE(Contains(journal, "fopen")) << journal;
    EXPECT_TRUE(Contains(journal, "fcntl")) << journal;
}

TEST(FileHandle, ALostConnectionFailsReadsWritesAndCloses) {
    Standin s;
    trovtest::WriteFile(s.Remote("/data"), "0123456789");
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // the parent's log may be open
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        HANDLE stream = CreateFileEx("/data", FILE_OPEN, 0644, BUFFER_IO_MODE);
        HANDLE plain = CreateFileEx("/data", FILE_OPEN, 0644, NO_BUFFER_IO_MODE);
        CHILD_EXPECT(stream && plain);
        CHILD_EXPECT(Get(stream, 4) == "0123");
        // The connection goes; the switch stays on.
        s.Configure("refuse_connect=1");
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(zelsvc_enabled());
        int rc = 0;
        UINT32 end = 0;
        // A read fails with 1 in both modes, even though the stream handle had already read 4
        // bytes.
        CHILD_EXPECT(Get(stream, 4, &end, &rc) == "<failed>" && rc == 1);
        CHILD_EXPECT(Get(plain, 4, &end, &rc) == "<failed>" && rc == 1);
        UINT32 n = 0;
        char data[] = "xyz";
        CHILD_EXPECT(WriteFile(stream, data, 3, &n) == -1);
        CHILD_EXPECT(WriteFile(plain, data, 3, &n) == -1);
        // CloseFile returns 1 on the lost connection but still nulls the handle.
        CHILD_EXPECT(CloseFile(stream) == 1);
        CHILD_EXPECT(CloseFile(plain) == 1);
        CHILD_EXPECT(plain == nullptr);
        return 0;
    }));
    std::string log = s.Log();
    // Two lines of each kind are expected, one for each handle.
    EXPECT_EQ(2, CountOf(log, "Read /data failed: [no connection].\n")) << log;
    EXPECT_EQ(2, CountOf(log, "Write /data failed: [no connection].\n")) << log;
    // The remote data is unchanged: no "xyz" reached it.
    EXPECT_EQ("0123456789", trovtest::ReadFile(s.Remote("/data")));
}

}  // namespace test_zelfile
