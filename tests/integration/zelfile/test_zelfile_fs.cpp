// File handles on a full file system, and moves between file systems, in a
// private mount namespace over small tmpfs mounts.
#include <gtest/gtest.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "libzelfile.h"
#include "porting.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_zelfile_fs {

namespace {

using trovtest::TempDir;

// Runs body in a private mount namespace with a tmpfs of sizeKiB at each of
// the given directories (created under dir).
int WithTmpfs(const TempDir& dir, const std::vector<std::pair<std::string, int>>& mounts,
              const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        for (const auto& [name, sizeKiB] : mounts) {
            std::string point = dir / name;
            std::string options = "size=" + std::to_string(sizeKiB) + "k";
            if (mkdir(point.c_str(), 0755) != 0 || mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                perror(point.c_str());
                return 90;
            }
        }
        CloseLogFile();
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        return body();
    });
}

// Fills the file system of dir until no byte fits.
void Fill(const std::string& dir) {
    trovtest::Sh("dd if=/dev/zero of='" + dir + "/filler' bs=4k >/dev/null 2>&1");
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(FileHandleOnFullDisk, ShortWritesAndLostFlushesFail) {
    TempDir dir;
    EXPECT_EQ(0, WithTmpfs(dir, {{"full", 256}}, [&] {
        std::string big(1 << 20, 'b');
        // Descriptor mode: the error number of the short write.
        HANDLE h = CreateFileEx((dir / "full/plain").c_str(), FILE_CREATE, 0644, NO_BUFFER_IO_MODE);
        CHILD_EXPECT(h != nullptr);
        UINT32 n = 0;
        CHILD_EXPECT(WriteFile(h, big.data(), (UINT32)big.size(), &n) == ENOSPC);
        CHILD_EXPECT(n == 0);
        CHILD_EXPECT(CloseFile(h) == 0);  // what did get written is flushed fine
        // Stream mode, a write larger than its buffer.
        h = CreateFileEx((dir / "full/stream").c_str(), FILE_CREATE, 0644, BUFFER_IO_MODE);
        CHILD_EXPECT(WriteFile(h, big.data(), (UINT32)big.size(), &n) != 0);
        CloseFile(h);
        // Stream mode, a small write that only its flush finds no room for:
        // the close fails, the object is gone all the same.
        Fill(dir / "full");
        h = CreateFileEx((dir / "full/late").c_str(), FILE_CREATE, 0644, BUFFER_IO_MODE);
        CHILD_EXPECT(h != nullptr);
        CHILD_EXPECT(WriteFile(h, big.data(), 100, &n) == 0 && n == 100);
        CHILD_EXPECT(CloseFile(h) == 1);
        CHILD_EXPECT(h == nullptr);
        // The same through the Windows-style layer.
        HANDLE w = CreateFile((dir / "full/win").c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
        CHILD_EXPECT(w != nullptr);
        DWORD written = 0;
        CHILD_EXPECT(WriteFile(w, big.data(), 100, &written, nullptr));
        CHILD_EXPECT(!CloseHandle(w));
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "debug.log");
    EXPECT_TRUE(Has(log, "Write " + dir / "full/plain" + " failed: [No space left on device].\n")) << log;
    EXPECT_TRUE(Has(log, "Flush " + dir / "full/late" + " failed: [No space left on device].\n")) << log;
}

TEST(CloudMoves, AcrossFileSystems) {
    TempDir dir;
    EXPECT_EQ(0, WithTmpfs(dir, {{"a", 4096}, {"b", 4096}}, [&] {
        std::string data(1 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i % 251);
        trovtest::WriteFile(dir / "a/file", data, 0600);
        CHILD_EXPECT(MoveFileByRename((dir / "a/file").c_str(), (dir / "b/file").c_str()) == -1);
        CHILD_EXPECT(MoveFile((dir / "a/file").c_str(), (dir / "b/file").c_str(), TRUE, FALSE));
        CHILD_EXPECT(!trovtest::Exists(dir / "a/file"));
        CHILD_EXPECT(trovtest::ReadFile(dir / "b/file") == data);
        struct stat st;
        CHILD_EXPECT(stat((dir / "b/file").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);

        CHILD_EXPECT(mkdir((dir / "a/dir").c_str(), 0755) == 0 && mkdir((dir / "b/dir").c_str(), 0755) == 0);
        for (const char* name : {"x", "y"}) trovtest::WriteFile(dir / "a/dir/" + name, name);
        CHILD_EXPECT(MoveAllFilesUnderFolder((dir / "a/dir").c_str(), (dir / "b/dir").c_str(), TRUE, FALSE));
        CHILD_EXPECT(trovtest::ReadFile(dir / "b/dir/y") == "y");
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + dir / "a/dir" + "'").empty());
        return 0;
    }));
    EXPECT_TRUE(Has(trovtest::ReadFile(dir / "debug.log"), "(Invalid cross-device link)"));
}

TEST(CloudMoves, OneThatDoesNotFitKeepsItsSourceAndLeavesNothing) {
    TempDir dir;
    EXPECT_EQ(0, WithTmpfs(dir, {{"a", 8192}, {"small", 512}}, [&] {
        std::string big(2 << 20, 'B');
        trovtest::WriteFile(dir / "a/big", big);
        trovtest::WriteFile(dir / "small/big", "the old destination");
        CHILD_EXPECT(MoveFileByCopyDelete((dir / "a/big").c_str(), (dir / "small/big").c_str()) != 0);
        CHILD_EXPECT(trovtest::ReadFile(dir / "a/big") == big);
        CHILD_EXPECT(trovtest::ReadFile(dir / "small/big") == "the old destination");
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + dir / "small" + "'") == "big\n");

        // A folder whose middle entry does not fit: the ones before it moved,
        // it and the rest stay.
        CHILD_EXPECT(mkdir((dir / "a/dir").c_str(), 0755) == 0 && mkdir((dir / "small/dir").c_str(), 0755) == 0);
        trovtest::WriteFile(dir / "a/dir/z", "z");
        trovtest::WriteFile(dir / "a/dir/m", big);
        trovtest::WriteFile(dir / "a/dir/a", "a");
        CHILD_EXPECT(!MoveAllFilesUnderFolder((dir / "a/dir").c_str(), (dir / "small/dir").c_str(), TRUE, FALSE));
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + dir / "small/dir" + "'") == "z\n");
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + dir / "a/dir" + "' | tr '\\n' ' '") == "a m ");
        CHILD_EXPECT(trovtest::ReadFile(dir / "a/dir/m") == big);
        return 0;
    }));
}

}  // namespace test_zelfile_fs
