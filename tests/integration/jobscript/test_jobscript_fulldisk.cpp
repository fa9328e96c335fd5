// The job-script rewrite on a full file system: a small tmpfs in a mount
// namespace of the test's own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovtest.h"
#include "ConfigFile.h"
#include "zeljobscript.h"

namespace test_jobscript_fulldisk {

using trovtest::ReadFile;
using trovtest::TempDir;

namespace {

// Fills the file system of dir with one file until no byte more fits.
bool FillUp(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    for (;;) {
        ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == ENOSPC) break;
        if (n <= 0) {
            close(fd);
            return false;
        }
    }
    // The last partial page.
    while (write(fd, "f", 1) == 1) {
    }
    close(fd);
    return true;
}

}  // namespace

TEST(JobScriptFullDisk, RewriteFailsAndLeavesTheScriptWhole) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") == 0);
        const std::string script = mnt + "/job.txt";
        std::string original;
        for (int i = 0; i < 40; ++i) original += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
        trovtest::WriteFile(script, original, 0600);
        CHILD_EXPECT(FillUp(mnt + "/filler"));

        // The rewritten script needs more room than is left.
        const std::string big(3000, 'v');
        CHILD_EXPECT(add_item2jobsrcipt("excludevolumes", big.c_str(), script.c_str()) == -1);
        CHILD_EXPECT(ReadFile(script) == original);
        struct stat st;
        CHILD_EXPECT(stat(script.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + mnt + "'") == "filler\njob.txt\n");

        // With room again the same rewrite succeeds and keeps the mode.
        CHILD_EXPECT(unlink((mnt + "/filler").c_str()) == 0);
        CHILD_EXPECT(add_item2jobsrcipt("excludevolumes", big.c_str(), script.c_str()) == 0);
        CHILD_EXPECT(GetOption(script.c_str(), "excludevolumes") == big);
        CHILD_EXPECT(GetOption(script.c_str(), "key39") == "value 39");
        CHILD_EXPECT(stat(script.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
        return 0;
    }));
}

}  // namespace test_jobscript_fulldisk
