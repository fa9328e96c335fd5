// The Windows-style file functions: dispositions, permissions, locks and
// delete-on-close of CreateFile, times, sizes, growing and resizing files,
// sorting mount records, and the moves (with backups, retries and checks),
// locally and through the stand-in remote side.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "logsandbox.h"
#include "porting.h"
#include "standin_fixture.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_porting {

const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

using trovtest::Exists;
using trovtest::RunInChild;
using trovtest::TempDir;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

BOOL Write(HANDLE h, const std::string& text) {
    DWORD n = 0;
    return WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr) && n == text.size();
}

}  // namespace

TEST(PortingCreateFile, DispositionsTable) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        std::string after;  // contents after writing "new"
    } cases[] = {
        {CREATE_NEW, false, true, "new"},
        {CREATE_ALWAYS, false, true, "new"},
        {CREATE_ALWAYS, true, true, "new"},  // an existing file is cut first
        {OPEN_EXISTING, false, false, ""},
        {OPEN_EXISTING, true, true, "newer contents"},
        {OPEN_ALWAYS, false, true, "new"},
        {OPEN_ALWAYS, true, true, "newer contents"},
        {TRUNCATE_EXISTING, false, false, ""},
        {TRUNCATE_EXISTING, true, true, "new"},
    };
    for (DWORD flags : {(DWORD)FILE_ATTRIBUTE_NORMAL, (DWORD)FILE_FLAG_NO_BUFFERING}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists << " flags "
                                            << flags);
            TempDir dir;
            std::string path = dir / "f";
            if (c.exists) trovtest::WriteFile(path, "older contents");
            HANDLE h = CreateFile(path.c_str(), kReadWrite, 3, nullptr, c.disposition, flags, nullptr);
            EXPECT_EQ(c.opens, h != nullptr);
            if (!h) {
                EXPECT_EQ(c.exists, Exists(path));
                continue;
            }
            EXPECT_TRUE(Write(h, "new"));
            EXPECT_TRUE(CloseHandle(h));
            EXPECT_EQ(c.after, trovtest::ReadFile(path));
        }
    }
}

TEST(PortingCreateFile, PermissionsAreOredAndModesChosen) {
    struct Case {
        DWORD access;
        mode_t mode;
    } cases[] = {
        {GENERIC_READ, 0644},                    // 0200 of the creation, 0444
        {GENERIC_WRITE, 0644},                   // no sticky bit from 0200 + 0644
        {kReadWrite, 0644},
        {GENERIC_READ | GENERIC_EXECUTE, 0755},
        {GENERIC_ALL, 0777},
        {0, 0200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        TempDir dir;
        std::string path = dir / "f";
        HANDLE h = CreateFile(path.c_str(), c.access, 3, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(c.mode, ModeOf(path));
    }
    // An existing file opened for reading only cannot be written.
    TempDir dir;
    std::string path = dir / "ro";
    trovtest::WriteFile(path, "keep");
    HANDLE h = CreateFile(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_FALSE(Write(h, "x"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("keep", trovtest::ReadFile(path));
    // Truncating needs write access.
    EXPECT_EQ(nullptr, CreateFile(path.c_str(), GENERIC_READ, 3, nullptr, TRUNCATE_EXISTING, 0, nullptr));
    EXPECT_EQ("keep", trovtest::ReadFile(path));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(nullptr, CreateFile((const char*)nullptr, kReadWrite, 3, nullptr, CREATE_NEW, 0, nullptr));
}

TEST(PortingCreateFile, ShareModeZeroLocksAndDeleteOnCloseOnlyForCreatedFiles) {
    TempDir dir;
    std::string path = dir / "shared";
    HANDLE h = CreateFile(path.c_str(), kReadWrite, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(nullptr, h);
    trovtest::Peer other([&] {
        HANDLE second = CreateFile(path.c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return second == nullptr ? 'r' : 'o';
    });
    EXPECT_EQ('r', other.result());
    other.Finish();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(Exists(path));  // created by the call: removed at the close

    trovtest::WriteFile(path, "stays");
    h = CreateFile(path.c_str(), kReadWrite, 3, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("stays", trovtest::ReadFile(path));
}

TEST(PortingCreateFile, WideNames) {
    TempDir dir;
    std::wstring wide;
    for (char c : dir / "wide") wide += (wchar_t)c;
    HANDLE h = CreateFileW(wide.c_str(), kReadWrite, 3, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(Write(h, "w"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("w", trovtest::ReadFile(dir / "wide"));
    EXPECT_TRUE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(DeleteFileW(nullptr));
}

TEST(PortingTimes, SetOnlyWhatIsGivenAndReadBack) {
    TempDir dir;
    std::string path = dir / "t";
    trovtest::WriteFile(path, "t");
    // A recent access time after the modification time: reads by the C
    // library leave it alone (relatime).
    time_t now = time(nullptr);
    struct timespec initial[2] = {{now - 100, 0}, {now - 200, 0}};
    for (DWORD flags : {(DWORD)0, (DWORD)FILE_FLAG_NO_BUFFERING}) {
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), initial, 0));
        HANDLE h = CreateFile(path.c_str(), kReadWrite, 3, nullptr, OPEN_EXISTING, flags, nullptr);
        ASSERT_NE(nullptr, h);
        FILETIME write = {1200000000, 0};
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
        FILETIME access = {}, modified = {}, creation = {7, 7};
        EXPECT_TRUE(GetFileTime(h, &creation, &access, &modified));
        EXPECT_EQ((DWORD)(now - 100), access.dwLowDateTime);  // untouched, not 1970
        EXPECT_EQ(1200000000u, modified.dwLowDateTime);
        EXPECT_EQ(0u, modified.dwHighDateTime);
        EXPECT_EQ(7u, creation.dwLowDateTime);  // never written
        FILETIME late = {0x00000010, 0x1};      // beyond 2106: both words count
        if (sizeof(time_t) == 4) {
            EXPECT_FALSE(SetFileTime(h, nullptr, &late, nullptr));  // not representable here
        } else {
            EXPECT_TRUE(SetFileTime(h, nullptr, &late, nullptr));
            EXPECT_TRUE(GetFileTime(h, nullptr, &access, nullptr));
            EXPECT_EQ(late.dwLowDateTime, access.dwLowDateTime);
            EXPECT_EQ(late.dwHighDateTime, access.dwHighDateTime);
        }
        INT64 size = 0;
        EXPECT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(1, size);
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_FALSE(SetFileTime(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetFileTime(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetFileSizeEx(nullptr, nullptr));
    EXPECT_EQ(-1, GetFD(nullptr));
}

TEST(PortingSizes, ResizeFileAndAllocBuffer) {
    TempDir dir;
    std::string path = dir / "r";
    EXPECT_EQ(0xFFFFFFFFu, ResizeFile(path.c_str(), 10));
    EXPECT_FALSE(Exists(path));
    trovtest::WriteFile(path, "0123456789");
    EXPECT_EQ(0u, ResizeFile(path.c_str(), 4));
    EXPECT_EQ("0123", trovtest::ReadFile(path));
    EXPECT_EQ(0u, ResizeFile(path.c_str(), 6));
    EXPECT_EQ(std::string("0123\0\0", 6), trovtest::ReadFile(path));
    EXPECT_EQ(0xFFFFFFFEu, ResizeFile(path.c_str(), -1));
    EXPECT_EQ(6u, trovtest::ReadFile(path).size());

    for (DWORD flags : {(DWORD)0, (DWORD)FILE_FLAG_NO_BUFFERING}) {
        trovtest::WriteFile(path, std::string(100, 'x'));
        HANDLE h = CreateFile(path.c_str(), kReadWrite, 3, nullptr, OPEN_EXISTING, flags, nullptr);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, SetFilePointer(h, 30, nullptr, FILE_BEGIN));
        EXPECT_EQ(0u, AllocBuffer(h, 0));
        EXPECT_EQ(0u, AllocBuffer(h, 1000));
        INT64 size = 0, pos = 0;
        EXPECT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(1100, size);
        EXPECT_EQ(0, SetFilePointer(h, 0, &pos, FILE_CURRENT));
        EXPECT_EQ(30, pos);
        EXPECT_EQ((DWORD)EINVAL, AllocBuffer(h, -5));
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ((DWORD)EINVAL, AllocBuffer(nullptr, 10));
}

TEST(PortingSizes, AllocBufferThatCannotGrowKeepsLengthAndPosition) {
    TempDir dir;
    std::string path = dir / "limited";
    trovtest::WriteFile(path, std::string(100, 'y'));
    std::string out = dir / "stdout";
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // the parent's log may be open
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        if (!freopen(out.c_str(), "w", stdout)) return 90;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1 << 20, 1 << 20};
        CHILD_EXPECT(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        HANDLE h = CreateFile(path.c_str(), kReadWrite, 3, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        CHILD_EXPECT(h != nullptr);
        CHILD_EXPECT(SetFilePointer(h, 30, nullptr, FILE_BEGIN) == 0);
        CHILD_EXPECT(AllocBuffer(h, 2 << 20) == (DWORD)EFBIG);
        INT64 size = 0, pos = 0;
        CHILD_EXPECT(GetFileSizeEx(h, &size) && size == 100);
        CHILD_EXPECT(SetFilePointer(h, 0, &pos, FILE_CURRENT) == 0 && pos == 30);
        CHILD_EXPECT(CloseHandle(h));
        fflush(stdout);
        return 0;
    }));
    EXPECT_EQ(std::string(100, 'y'), trovtest::ReadFile(path));
    EXPECT_EQ("", trovtest::ReadFile(out));  // nothing on standard output
    EXPECT_TRUE(Contains(trovtest::ReadFile(dir / "debug.log"), "AllocBuffer: SetEndOfFile failed. Err=27"));
}

TEST(PortingMisc, SortMountedDevicesAndSmallHelpers) {
    std::vector<MountedDevices> devs(4);
    const char* points[] = {"/", "/mnt/data", "/mnt", "/srv"};
    for (int i = 0; i < 4; ++i) {
        memset(&devs[i], 0, sizeof devs[i]);
        strcpy(devs[i].mountPoint, points[i]);
        snprintf(devs[i].deviceName, sizeof devs[i].deviceName, "dev%d", i);
    }
    devs[0].duplicate_device = &devs[2];  // "/" duplicates "/mnt"
    SortMountedDevices(devs.data(), 4);
    EXPECT_STREQ("/mnt/data", devs[0].mountPoint);
    EXPECT_STREQ("/mnt", devs[1].mountPoint);  // equal lengths: the earlier record first
    EXPECT_STREQ("/srv", devs[2].mountPoint);
    EXPECT_STREQ("/", devs[3].mountPoint);
    EXPECT_EQ(&devs[1], devs[3].duplicate_device);
    SortMountedDevices(nullptr, 3);

    wchar_t text[] = L"abcdef";
    EXPECT_EQ(0, wcsupr(text, 3));
    EXPECT_STREQ(L"ABCdef", text);
    EXPECT_EQ(0, wcsupr(text, 100));
    EXPECT_STREQ(L"ABCDEF", text);
    EXPECT_EQ(0, wcsupr(nullptr, 3));
    EXPECT_FALSE(IsBadWritePtr(nullptr, 4));
    EXPECT_FALSE(IsBadReadPtr(nullptr, 4));

    char volume[4096] = {};
    EXPECT_TRUE(GetVolumePathName("/proc/self/status", volume, sizeof volume));
    EXPECT_STREQ("/proc", volume);
    EXPECT_FALSE(GetVolumePathName(nullptr, volume, sizeof volume));
}

TEST(PortingMisc, FileExistLogsOnlyRealFailures) {
    TempDir dir;
    trovtest::WriteFile(dir / "file", "");
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // the parent's log may be open
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        CHILD_EXPECT(FileExist((dir / "file").c_str()));
        CHILD_EXPECT(!FileExist((dir / "missing").c_str()));
        CHILD_EXPECT(!FileExist((dir / "file/below").c_str()));
        CHILD_EXPECT(!FileExist(nullptr));
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "debug.log");
    EXPECT_FALSE(Contains(log, "missing"));
    EXPECT_TRUE(Contains(log, "FileExist: failed to get file status for " + dir / "file/below" + "(Not a directory).\n"));
}

TEST(PortingMove, MoveFileCases) {
    TempDir dir;
    // Already moved: nothing touched.
    trovtest::WriteFile(dir / "new", "moved before");
    EXPECT_TRUE(MoveFile((dir / "gone").c_str(), (dir / "new").c_str(), FALSE, FALSE));
    EXPECT_EQ("moved before", trovtest::ReadFile(dir / "new"));
    // Neither there, invalid names, a directory.
    EXPECT_FALSE(MoveFile((dir / "gone").c_str(), (dir / "nothing").c_str(), FALSE, FALSE));
    EXPECT_FALSE(MoveFile("", (dir / "new").c_str(), FALSE, FALSE));
    EXPECT_FALSE(MoveFile(dir.path().c_str(), (dir / "d").c_str(), FALSE, FALSE));
    // Backups: the destination moves aside, an older backup further.
    trovtest::WriteFile(dir / "new_ToMove", "older backup");
    trovtest::WriteFile(dir / "old", "fresh");
    EXPECT_TRUE(MoveFile((dir / "old").c_str(), (dir / "new").c_str(), FALSE, TRUE));
    EXPECT_EQ("fresh", trovtest::ReadFile(dir / "new"));
    EXPECT_EQ("moved before", trovtest::ReadFile(dir / "new_ToMove"));
    EXPECT_EQ("older backup", trovtest::ReadFile(dir / "new_ToMove_ToMove"));
    EXPECT_FALSE(Exists(dir / "old"));
    // Without backup the destination is replaced.
    trovtest::WriteFile(dir / "old", "replacing");
    EXPECT_TRUE(MoveFile((dir / "old").c_str(), (dir / "new").c_str(), FALSE, FALSE));
    EXPECT_EQ("replacing", trovtest::ReadFile(dir / "new"));
    // The destination's directory is made, except for cloud moves.
    trovtest::WriteFile(dir / "old", "deep");
    EXPECT_TRUE(MoveFile((dir / "old").c_str(), (dir / "a/b/c").c_str(), FALSE, FALSE));
    EXPECT_EQ("deep", trovtest::ReadFile(dir / "a/b/c"));
    trovtest::WriteFile(dir / "old", "cloud");
    EXPECT_FALSE(MoveFile((dir / "old").c_str(), (dir / "x/y").c_str(), TRUE, FALSE));
    EXPECT_FALSE(Exists(dir / "x"));
    EXPECT_EQ("cloud", trovtest::ReadFile(dir / "old"));
    EXPECT_TRUE(MoveFile((dir / "old").c_str(), (dir / "a/cloud").c_str(), TRUE, FALSE));
    EXPECT_EQ("cloud", trovtest::ReadFile(dir / "a/cloud"));
    EXPECT_FALSE(Exists(dir / "old"));
}

TEST(PortingMove, BackupNamesThatDoNotFitAreRefused) {
    TempDir dir;
    // A destination whose name leaves no room for "_ToMove".
    std::string deep = dir.path();
    while (deep.size() < 4096 - 300) {
        deep += "/" + std::string(250, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    std::string target = deep + "/" + std::string(4090 - deep.size() - 1, 't');
    ASSERT_EQ(4090u, target.size());
    trovtest::WriteFile(target, "kept");
    trovtest::WriteFile(dir / "src", "src");
    EXPECT_FALSE(MoveFile((dir / "src").c_str(), target.c_str(), FALSE, TRUE));
    EXPECT_EQ("kept", trovtest::ReadFile(target));
    EXPECT_EQ("src", trovtest::ReadFile(dir / "src"));
}

TEST(PortingMove, CopyDeleteMoves) {
    TempDir dir;
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 4096);
    trovtest::WriteFile(dir / "src", big, 0640);
    EXPECT_EQ(0, MoveFileByCopyDelete((dir / "src").c_str(), (dir / "dst").c_str()));
    EXPECT_FALSE(Exists(dir / "src"));
    EXPECT_TRUE(trovtest::ReadFile(dir / "dst") == big);
    EXPECT_EQ(0640u, ModeOf(dir / "dst"));
    // Onto an existing file: replaced whole.
    trovtest::WriteFile(dir / "src", "small");
    EXPECT_EQ(0, MoveFileByCopyDelete((dir / "src").c_str(), (dir / "dst").c_str()));
    EXPECT_EQ("small", trovtest::ReadFile(dir / "dst"));
    // The same file under two names is never deleted.
    ASSERT_EQ(0, link((dir / "dst").c_str(), (dir / "alias").c_str()));
    EXPECT_NE(0, MoveFileByCopyDelete((dir / "dst").c_str(), (dir / "alias").c_str()));
    EXPECT_EQ("small", trovtest::ReadFile(dir / "dst"));
    // Only regular files; a missing directory leaves nothing behind.
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    EXPECT_NE(0, MoveFileByCopyDelete((dir / "sub").c_str(), (dir / "sub2").c_str()));
    EXPECT_NE(0, MoveFileByCopyDelete((dir / "dst").c_str(), (dir / "nodir/x").c_str()));
    EXPECT_EQ("small", trovtest::ReadFile(dir / "dst"));
    EXPECT_NE(0, MoveFileByCopyDelete(nullptr, "x"));
    std::vector<std::string> left;
    EXPECT_EQ("alias dst sub ", trovtest::ShOutput("ls '" + dir.path() + "' | tr '\\n' ' '"));
}

TEST(PortingMove, WholeFolders) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "from").c_str(), 0755));
    for (const char* name : {"a", "b", "c d"}) trovtest::WriteFile(dir / "from" + "/" + name, name);
    EXPECT_TRUE(MoveAllFilesUnderFolder((dir / "from").c_str(), (dir / "to").c_str(), FALSE, FALSE));
    EXPECT_EQ("c d", trovtest::ReadFile(dir / "to/c d"));
    EXPECT_EQ(0, trovtest::Sh("[ -z \"$(ls -A '" + dir / "from" + "')\" ]"));
    // Cloud: copies, the target folder must exist.
    EXPECT_FALSE(MoveAllFilesUnderFolder((dir / "to").c_str(), (dir / "cloud").c_str(), TRUE, FALSE));
    EXPECT_FALSE(Exists(dir / "cloud"));
    ASSERT_EQ(0, mkdir((dir / "cloud").c_str(), 0755));
    EXPECT_TRUE(MoveAllFilesUnderFolder((dir / "to").c_str(), (dir / "cloud").c_str(), TRUE, FALSE));
    EXPECT_EQ("a", trovtest::ReadFile(dir / "cloud/a"));
    EXPECT_FALSE(Exists(dir / "to/a"));
    // Refusals.
    EXPECT_FALSE(MoveAllFilesUnderFolder((dir / "none").c_str(), (dir / "to").c_str(), FALSE, FALSE));
    EXPECT_FALSE(MoveAllFilesUnderFolder((dir / "cloud/a").c_str(), (dir / "to").c_str(), FALSE, FALSE));
    EXPECT_FALSE(MoveAllFilesUnderFolder((dir / "cloud").c_str(), (dir / "cloud/a").c_str(), FALSE, FALSE));
    EXPECT_FALSE(MoveAllFilesUnderFolder("", (dir / "to").c_str(), FALSE, FALSE));
}

TEST(PortingRemote, FunctionsFollowTheSwitch) {
    Standin s;
    trovtest::WriteFile(s.Remote("/src"), "remote file");
    mkdir(s.Remote("/dir").c_str(), 0755);
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // the parent's log may be open
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        CHILD_EXPECT(FileExist("/src"));
        CHILD_EXPECT(!FileExist("/missing"));
        CHILD_EXPECT(MoveFile("/src", "/dir/renamed", FALSE, FALSE));
        CHILD_EXPECT(MoveFileByCopyDelete("/dir/renamed", "/copied") == 0);
        HANDLE h = CreateFile("/copied", kReadWrite, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        CHILD_EXPECT(h != nullptr);
        INT64 size = 0;
        CHILD_EXPECT(GetFileSizeEx(h, &size) && size == 11);
        FILETIME t = {1, 0};
        CHILD_EXPECT(!SetFileTime(h, nullptr, &t, &t));  // no such remote call
        CHILD_EXPECT(AllocBuffer(h, 5) == 0);
        CHILD_EXPECT(CloseHandle(h));
        CHILD_EXPECT(ResizeFile("/copied", 3) == 0);
        return 0;
    }));
    EXPECT_FALSE(Exists(s.Remote("/src")));
    EXPECT_FALSE(Exists(s.Remote("/dir/renamed")));
    EXPECT_EQ("rem", trovtest::ReadFile(s.Remote("/copied")));
    EXPECT_TRUE(Contains(s.Log(), "SetFileTime: file times cannot be set through the remote I/O back-end.\n"));
}

}  // namespace test_porting
