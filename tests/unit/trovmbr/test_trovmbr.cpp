// Boot-record helpers on plain files: the hexdump -C layout against
// hexdump itself, saving a sector without following links or replacing
// files, the stage1 test, partition and disk names, buffer checks; the
// database hooks receiving hostile arguments whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovmbr.h"
#include "trovmbr_appwriter.h"
#include "trovtest.h"

namespace test_trovmbr {

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using trovtest::TempDir;

// Produces bytes that depend only on size and seed. With seed 0 the first three are 0, 37 and 74,
// and the i >> 3 term adds one more for every eight bytes.
std::string Bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 37 + seed * 11 + (i >> 3)) & 0xff);
    return data;
}

// Views the string's bytes as the unsigned buffer that the trovmbr functions take.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// -v stops hexdump from collapsing repeated lines into "*", so every byte is listed. The path is
// single-quoted for the shell.
std::string HexdumpOf(const std::string& path) { return trovtest::ShOutput("hexdump -C -v '" + path + "'"); }

// A GRUB stage1 that loads stage2 directly.
std::string DirectStage1() {
    // One 512-byte sector, overwritten only at the bytes TROVIsExpectedStage1 checks.
    std::string s = Bytes(512, 3);
    // 0xEB is the x86 short jump opcode, and the next byte is its offset.
    s[0] = '\xeb';
    s[1] = '\x48';
    // Bytes 66-67 and 72-73 hold the stage2 address and segment that the check expects, in
    // little-endian order.
    s[66] = '\x00';
    s[67] = '\x80';
    s[72] = '\x00';
    s[73] = '\x08';
    return s;
}

bool IsSymlinkTo(const std::string& link, const std::string& target) {
    char buf[4096];
    // readlink does not terminate its output, so only the n bytes it returns are compared.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 && std::string(buf, n) == target;
}

}  // namespace

TEST(TrovMbrDump, LayoutOfHexdumpC) {
    TempDir dir;
    // Covers the empty file, sizes on either side of and exactly at the 16-byte line width, and a
    // full sector. Each must match hexdump byte for byte, including the final offset line.
    for (size_t size : {0, 1, 5, 8, 15, 16, 17, 100, 512}) {
        SCOPED_TRACE(size);
        std::string data = Bytes(size, static_cast<unsigned>(size));
        trovtest::WriteFile(dir / "data", data);
        EXPECT_EQ(HexdumpOf(dir / "data"), FormatHexDump(U(data), data.size()));
    }
}

TEST(TrovMbrDump, SectorOnStandardErrorAndOnlyInANewFile) {
    TempDir dir;
    const std::string sector = DirectStage1();
    trovtest::WriteFile(dir / "sector", sector);
    const std::string dump = HexdumpOf(dir / "sector");

    // No path: the dump only.
    testing::internal::CaptureStderr();
    // With a null path the dump still goes to standard error.
    TROVDumpMBRToFile(U(sector), nullptr);
    EXPECT_EQ(dump, testing::internal::GetCapturedStderr());

    // A new file: the sector, readable by root alone.
    testing::internal::CaptureStderr();
    TROVDumpMBRToFile(U(sector), (dir / "saved").c_str());
    EXPECT_EQ(dump, testing::internal::GetCapturedStderr());
    EXPECT_EQ(sector, trovtest::ReadFile(dir / "saved"));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "saved").c_str(), &st));
    // The saved file must be created with mode 0600.
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // An existing file, a link to one and a dangling link stay as they are.
    trovtest::WriteFile(dir / "precious", "keep");
    ASSERT_EQ(0, symlink((dir / "precious").c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, symlink((dir / "absent").c_str(), (dir / "dangling").c_str()));
    for (const char* name : {"precious", "link", "dangling"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        TROVDumpMBRToFile(U(sector), (dir / name).c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // 17 is EEXIST and 40 is ELOOP on Linux; each refused name is reported with one of the
        // two, and the dump is still printed.
        EXPECT_THAT(err, ContainsRegex("^ *[0-9]+:trovmbr_dump.cpp +Open file \\[" + dir / name + "\\] failed \\[(17|40)\\]"));
        EXPECT_THAT(err, HasSubstr(dump));
    }
    EXPECT_EQ("keep", trovtest::ReadFile(dir / "precious"));
    EXPECT_TRUE(IsSymlinkTo(dir / "link", dir / "precious"));
    // The target of the dangling link must not be created.
    EXPECT_FALSE(trovtest::Exists(dir / "absent"));

    testing::internal::CaptureStderr();
    // A null sector is reported, and no file is created.
    TROVDumpMBRToFile(nullptr, (dir / "none").c_str());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("No sector to dump."));
    EXPECT_FALSE(trovtest::Exists(dir / "none"));
}

TEST(TrovMbr, ExpectedStage1) {
    const std::string good = DirectStage1();
    // The length must be 512; a buffer one byte short fails.
    EXPECT_EQ(1, TROVIsExpectedStage1(U(good), 512));
    EXPECT_EQ(0, TROVIsExpectedStage1(U(good), 511));
    EXPECT_EQ(0, TROVIsExpectedStage1(nullptr, 512));
    // Each field changed alone: jump, its offset, stage2 address, stage2 segment.
    for (size_t at : {0, 1, 66, 67, 72, 73}) {
        SCOPED_TRACE(at);
        std::string bad = good;
        // Flipping the lowest bit of any single checked byte must make the sector fail.
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        EXPECT_EQ(0, TROVIsExpectedStage1(U(bad), 512));
    }
}

TEST(TrovMbr, FirstPartitionNames) {
    TempDir dir;
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"sda1", 1}, {"xvda1", 1}, {"md1", 1}, {"sdp1", 1}, {"sda2", 0},  {"sda11", 0},
        {"sda", 0},  {"c0d0p1", 0}, {"nvme0n1p1", 0}, {"mmcblk0p1", 0}, {"sdB1", 0},
    };
    // Each name is first created as an empty file, because a path that does not exist gives -1.
    // Per the cases, only names like sda1, xvda1 or md1 count; a second digit, a 2, the p-style
    // names or an uppercase letter all give 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trovtest::WriteFile(dir / c.name, "");
        EXPECT_EQ(c.expected, TROVIsBootFirstPartition((dir / c.name).c_str()));
    }
    // Links count by what they name.
    ASSERT_EQ(0, symlink((dir / "sda1").c_str(), (dir / "boot").c_str()));
    ASSERT_EQ(0, symlink((dir / "sda2").c_str(), (dir / "part1").c_str()));
    EXPECT_EQ(1, TROVIsBootFirstPartition((dir / "boot").c_str()));
    EXPECT_EQ(0, TROVIsBootFirstPartition((dir / "part1").c_str()));

    EXPECT_EQ(-1, TROVIsBootFirstPartition(nullptr));
    EXPECT_EQ(-1, TROVIsBootFirstPartition(""));
    testing::internal::CaptureStderr();
    // A missing device gives -1 and a single line from trovmbr.cpp naming it.
    EXPECT_EQ(-1, TROVIsBootFirstPartition((dir / "sdz1").c_str()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ContainsRegex("^ *[0-9]+:trovmbr.cpp +Invalid boot device \\[" + dir / "sdz1" + "\\]\n$"));
}

TEST(TrovMbr, DiskTypes) {
    const struct {
        const char* name;
        int expected;
    } cases[] = {{"/dev/hda", 1}, {"/dev/hdb3", 1}, {"/dev/sdb1", 2}, {"/dev/sd", 2},
                 {"/dev/xvda", 0}, {"/dev/h", 0}, {"/dev/vda1", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names starting "/dev/hd" give 1 and names starting "/dev/sd" give 2, even with nothing
        // after the prefix. Anything else, including the empty name and null, gives 0.
        EXPECT_EQ(c.expected, TROVGetHDType(c.name));
    }
    EXPECT_EQ(0, TROVGetHDType(nullptr));
}

TEST(TrovMbr, BufferChecks) {
    const struct {
        int rc;
        int (*call)(unsigned char*);
        const char* message;
    } cases[] = {
        {-1, [](unsigned char* b) { return TROVLoadNativeMBR("/dev/sda1", b, 511); },
         "Incorrect Master Boot Record buffer size [511][512]"},
        {-1, [](unsigned char* b) { return TROVLoadNativeMBR(nullptr, b, 512); }, "Invalid boot device name."},
        {-1, [](unsigned char* b) { return TROVLoadStage1("/dev/sda1", b, 100); }, "Incorrect stage1 buffer size [100][512]"},
        {-1, [](unsigned char* b) { return TROVLoadStage15(0, b, 10239, 1); }, "Incorrect stage15 buffer size [10239][10240]"},
        {0, [](unsigned char*) { return TROVLoadStage1("/dev/sda1", nullptr, 0); }, nullptr},
        {0, [](unsigned char*) { return TROVLoadStage15(1, nullptr, 0, 0); }, nullptr},
    };
    // One zeroed 512-byte buffer serves every case.
    unsigned char buffer[512] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "null buffer");
        testing::internal::CaptureStderr();
        // A size short of the expected one returns -1 with a message giving the given and expected
        // sizes, as does a null device name. A null buffer with size 0 returns 0.
        EXPECT_EQ(c.rc, c.call(buffer));
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            // Messages start with the log prefix naming trovmbr.cpp.
            EXPECT_THAT(err, ContainsRegex("^ *[0-9]+:trovmbr.cpp +"));
        }
        EXPECT_THAT(err, HasSubstr(c.message ? c.message : ""));
    }
}

// The hooks from SYN_DB_TOOL_DIR: each argument arrives whole, nothing of it
// reaches a shell.
class TrovMbrHooks : public testing::Test {
protected:
    void SetUp() override {
        // The hook directory's name contains a space, quotes and $(x), so a shell that saw the
        // path would split or expand it.
        hooks_ = dir_ / "hook dir 'q' $(x)";
        ASSERT_EQ(0, mkdir(hooks_.c_str(), 0755));
        // Overwrite is set to 1 so that a value already in the environment does not win.
        setenv("SYN_DB_TOOL_DIR", hooks_.c_str(), 1);
    }
    void TearDown() override { unsetenv("SYN_DB_TOOL_DIR"); }

    // A hook that records its arguments, one per line, and exits with status.
    void Plant(const std::string& name, int status = 0) {
        // The hook writes $0, the argument count and each argument on its own line into a file in
        // dir_ named after the hook, then exits with the given status.
        trovtest::WriteFile(hooks_ + "/" + name,
                            "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > '" + dir_ / name + ".args'\nexit " +
                                std::to_string(status) + "\n",
                            0755);
    }
    std::vector<std::string> Args(const std::string& name) {
        return trovtest::SplitLines(trovtest::ReadFile(dir_ / name + ".args"));
    }

    TempDir dir_;
    std::string hooks_;
};

TEST_F(TrovMbrHooks, ArgumentsArriveWhole) {
    Plant("trovsyndb.sh");
    Plant("trovunsyndb.sh");
    const std::string pwned = dir_ / "pwned";
    // The volume name contains quotes, two command substitutions that would create pwned, and
    // shell operators. It must still reach the hook as one argument.
    const std::string volume = "/mnt/my vol \"q\" 'x' $(touch " + pwned + ") `touch " + pwned + "` ;&|";
    const std::string job = "/tmp/job script \"$(id)\".js";
    app_writer writer(volume.c_str(), job.c_str());
    // syn runs only trovsyndb.sh; unsyn, called later, runs trovunsyndb.sh.
    EXPECT_EQ(0, writer.syn());
    EXPECT_EQ((std::vector<std::string>{hooks_ + "/trovsyndb.sh", "2", volume, job}), Args("trovsyndb.sh"));
    EXPECT_FALSE(trovtest::Exists(dir_ / "trovunsyndb.sh.args"));
    EXPECT_EQ(0, writer.unsyn());
    EXPECT_EQ((std::vector<std::string>{hooks_ + "/trovunsyndb.sh", "2", volume, job}), Args("trovunsyndb.sh"));
    // Empty arguments stay arguments.
    EXPECT_EQ(0, app_writer::run_syn_db_tool("", ""));
    EXPECT_EQ((std::vector<std::string>{hooks_ + "/trovsyndb.sh", "2", "", ""}), Args("trovsyndb.sh"));
    // No command substitution in the arguments was run.
    EXPECT_FALSE(trovtest::Exists(pwned));
}

TEST_F(TrovMbrHooks, MissingFailingAndNull) {
    // Nothing there: nothing run, success.
    EXPECT_EQ(0, app_writer::run_syn_db_tool("/", "/j.js"));
    EXPECT_EQ(0, app_writer("/", "/j.js").unsyn());
    Plant("trovsyndb.sh", 3);
    // A hook that exits with 3 makes the call return -1, even though the hook ran with its
    // arguments.
    EXPECT_EQ(-1, app_writer::run_syn_db_tool("/", "/j.js"));
    // After removing the $0 and count lines, two arguments remain.
    EXPECT_EQ(2u, Args("trovsyndb.sh").size() - 2);
    Plant("trovunsyndb.sh", 0);
    // A null argument returns -1 before any hook runs, as the missing args file shows.
    EXPECT_EQ(-1, app_writer::run_unsyn_db_tool(nullptr, "/j.js"));
    EXPECT_EQ(-1, app_writer::run_unsyn_db_tool("/", nullptr));
    EXPECT_FALSE(trovtest::Exists(dir_ / "trovunsyndb.sh.args"));
    // A null in the constructor counts as empty.
    EXPECT_EQ(0, app_writer(nullptr, nullptr).unsyn());
    EXPECT_EQ((std::vector<std::string>{hooks_ + "/trovunsyndb.sh", "2", "", ""}), Args("trovunsyndb.sh"));
}

}  // namespace test_trovmbr
