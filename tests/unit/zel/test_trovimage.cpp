// The image tool trovimage over destinations the engine wrote.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libzel.h"
#include "store/files.h"
#include "store/layout.h"
#include "qcow2peek.h"
#include "sharedfixture.h"
#include "tmuxpane.h"
#include "trovimage.h"
#include "zeltest.h"

using zeltest::Data;
using zeltest::Engine;
using zeltest::Fill;

namespace {

constexpr uint64_t kCapacity = (24ull << 20) + 4096;
constexpr uint64_t kSpan = 65536;

trovtest::ShResult Tool(const std::string& args) {
    return trovtest::ShCapture(trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " " + args + " 2>&1");
}

// Destination root/node1 with S1 (full) and S2 (incremental); the mirror
// holds the volume as of S2.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        Job(true, {{0, 8 * kSpan}, {100 * kSpan, 3 * kSpan}, {kCapacity - 4096, 4096}}, 1);
        Job(false, {{kSpan + 100, 5000}, {200 * kSpan, kSpan}}, 2);
    }

    void Job(bool full, const std::vector<std::pair<uint64_t, size_t>>& runs, uint8_t seed) {
        Engine e(root_);
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, seed, kCapacity, full));
        for (const auto& [offset, size] : runs) {
            std::vector<uint8_t> data = Data(size, seed * 7 + static_cast<uint32_t>(offset));
            ASSERT_EQ(0, e.Write(offset, data));
            raw_.Write(offset, data.data(), data.size());
        }
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint());
        image_ = zelstore::BaseName(e.ImagePath(1));
    }

    std::string Point(int n) const { return root_ + "/node1/S000000000" + std::to_string(n); }

    trovtest::TempDir dir_;
    std::string root_ = dir_ / "root";
    zeltest::RawMirror raw_{dir_ / "raw", kCapacity};
    std::string image_;
};

TEST_F(ToolTest, ListShowsPointsImagesParentsAndIncompleteOnes) {
    {
        Engine open(root_);
        ASSERT_EQ(0, open.NewPoint());  // left open: a job that never finished
    }
    trovtest::ShResult r = Tool("list " + trovtest::Quote(root_));
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("node node1")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("S0000000001  complete")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("S0000000003  INCOMPLETE (open)")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("incremental  24.0 MiB (25169920 bytes)")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("good  parent ../S0000000001/" + image_)) << r.output;
    // The node directory itself lists the same.
    EXPECT_EQ(r.output, Tool("list " + trovtest::Quote(root_ + "/node1")).output);
    EXPECT_EQ(1, Tool("list " + trovtest::Quote(dir_ / "missing")).status);
    EXPECT_EQ(2, Tool("list").status);
}

TEST_F(ToolTest, RestoreWritesTheVolumeThroughTheChain) {
    std::string out = dir_ / "restored";
    trovtest::ShResult r = Tool("restore " + trovtest::Quote(Point(2)) + " " + image_ + " " + trovtest::Quote(out));
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(0, trovtest::Sh("cmp -s " + trovtest::Quote(out) + " " + trovtest::Quote(raw_.path())));
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(kCapacity), st.st_size);
    EXPECT_LT(st.st_blocks * 512, 4 << 20);  // holes stay holes
    // By file name too; unknown images and incomplete points are refused.
    EXPECT_EQ(0, Tool("restore " + trovtest::Quote(Point(1)) + " " + trovtest::Quote(Point(1) + "/" + image_) +
                      " " + trovtest::Quote(out)).status);
    r = Tool("restore " + trovtest::Quote(Point(1)) + " nosuchimage " + trovtest::Quote(out));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("no image nosuchimage")) << r.output;
    {
        Engine open(root_);
        ASSERT_EQ(0, open.NewPoint());
    }
    r = Tool("restore " + trovtest::Quote(Point(3)) + " " + image_ + " " + trovtest::Quote(out));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("no complete recovery point")) << r.output;
}

TEST_F(ToolTest, RestoreShowsProgressOnATerminal) {
    std::string out = dir_ / "restored";
    std::string cmd = trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " restore " + trovtest::Quote(Point(2)) + " " + image_ +
                      " " + trovtest::Quote(out);
    trovtest::ShResult r = trovtest::ShCapture("script -qec " + trovtest::Quote(cmd) + " /dev/null");
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("restore [")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("100%")) << r.output;
    // Not on a pipe.
    r = trovtest::ShCapture(cmd + " 2>&1 | cat");
    EXPECT_EQ(std::string::npos, r.output.find("restore [")) << r.output;
}

TEST_F(ToolTest, VerifyPassesAGoodChainAndFindsDamage) {
    trovtest::ShResult r = Tool("verify " + trovtest::Quote(Point(2)));
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("verified")) << r.output;

    // The index counts other used blocks than its bitmap marks.
    std::string index = Point(2) + "/" + image_.substr(0, image_.size() - 6) + ".index";
    std::string saved = trovtest::ReadFile(index);
    std::string tampered = saved;
    tampered[ZEL_INDEX_USED_BLOCKS] ^= 1;
    trovtest::WriteFile(index, tampered);
    r = Tool("verify " + trovtest::Quote(Point(2)));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("used blocks")) << r.output;
    trovtest::WriteFile(index, saved);

    // A parent whose L1 table offset is broken.
    std::string parent = Point(1) + "/" + image_;
    ASSERT_EQ(0, trovtest::Sh("cp " + trovtest::Quote(parent) + " " + trovtest::Quote(dir_ / "keep")));
    ASSERT_EQ(0, trovtest::Sh("printf '\\377\\377\\377\\377' | dd of=" + trovtest::Quote(parent) +
                              " bs=1 seek=40 conv=notrunc status=none"));
    r = Tool("verify " + trovtest::Quote(Point(2)));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("PROBLEMS FOUND")) << r.output;
    ASSERT_EQ(0, trovtest::Sh("mv " + trovtest::Quote(dir_ / "keep") + " " + trovtest::Quote(parent)));

    // A missing parent.
    ASSERT_EQ(0, rename(parent.c_str(), (dir_ / "away").c_str()));
    r = Tool("verify " + trovtest::Quote(Point(2)));
    EXPECT_EQ(1, r.status);
    ASSERT_EQ(0, rename((dir_ / "away").c_str(), parent.c_str()));
    EXPECT_EQ(0, Tool("verify " + trovtest::Quote(Point(2))).status);
}

TEST_F(ToolTest, VerifyFindsDataInFreeBlocks) {
    // A full image whose bitmap says the second 4 KiB block of the first
    // span is free, while the span written holds data there.
    std::vector<uint8_t> bitmap((kCapacity / 4096 + 7) / 8, 0xff);
    bitmap[0] = 0xfd;
    Engine e(root_);
    ASSERT_EQ(0, e.NewPoint());
    ASSERT_EQ(0, e.NewImage(2, 9, kCapacity, true, &bitmap));
    std::vector<uint8_t> span = Data(kSpan, 3);
    memset(span.data() + 4096, 0, 4096);
    ASSERT_EQ(0, e.Write(0, span));
    ASSERT_EQ(0, e.CloseImage());
    ASSERT_EQ(0, e.SavePoint());
    EXPECT_EQ(0, Tool("verify " + trovtest::Quote(e.pointDir())).status);

    Engine bad(root_);
    ASSERT_EQ(0, bad.NewPoint());
    ASSERT_EQ(0, bad.NewImage(2, 10, kCapacity, true, &bitmap));
    ASSERT_EQ(0, bad.Write(0, Data(kSpan, 4)));
    ASSERT_EQ(0, bad.CloseImage());
    ASSERT_EQ(0, bad.SavePoint());
    trovtest::ShResult r = Tool("verify " + trovtest::Quote(bad.pointDir()));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("free block 1 (byte 4096) holds data")) << r.output;
}

// ---- What a user sees ----
//
// Each command in a terminal (a tmux pane): a progress bar ends at 100 % on a
// line of its own, with nothing of an earlier drawing left on it, before the
// result; problems stand on lines of their own; list shows each recovery
// point with the type its job recorded. Each row works on a copy of
// root/node1 with S1 (full) and S2 (incremental) of disk 1, made once for
// the test program's build.

const char kFullBar[] = "[##############################] 100% 24.0 MiB / 24.0 MiB";

struct Scene {
    std::string dir;
    std::string root;
    std::string image;  // disk 1's image file name
    std::string Point(int n) const { return root + "/node1/S000000000" + std::to_string(n); }
};

// A job of disk 1 (or another) recorded as type.
void SceneJob(const std::string& root, uint8_t disk, bool full, const std::vector<std::pair<uint64_t, size_t>>& runs,
              uint8_t seed, JOB_TYPE type, std::string* point = nullptr) {
    Engine e(root);
    ASSERT_EQ(0, e.NewPoint());
    e.point().config.jobType = type;
    ASSERT_EQ(0, e.NewImage(disk, seed, kCapacity, full));
    for (const auto& [offset, size] : runs) ASSERT_EQ(0, e.Write(offset, Data(size, seed * 7 + static_cast<uint32_t>(offset))));
    ASSERT_EQ(0, e.CloseImage());
    ASSERT_EQ(0, e.SavePoint());
    if (point) *point = e.pointDir();
}

struct Shown {
    const char* name;
    // Makes what the row needs and gives the command's arguments.
    std::function<std::string(const Scene&)> args;
    // Checks the lines the pane shows (empty ones left out), the last one
    // "tool-exit=N".
    std::function<void(const std::vector<std::string>&)> expect;
};

std::vector<std::string> Lines(const std::string& screen) {
    std::vector<std::string> lines;
    for (const std::string& line : trovtest::SplitLines(screen))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

const Shown kShown[] = {
    {"VerifyEndsItsBarBeforeTheResult", [](const Scene& s) { return "verify " + trovtest::Quote(s.Point(2)); },
     [](const std::vector<std::string>& lines) {
         ASSERT_EQ(4u, lines.size()) << Joined(lines);
         EXPECT_EQ(std::string("verify ") + kFullBar, lines[0]);
         EXPECT_NE(std::string::npos, lines[1].find(": ok (")) << lines[1];
         EXPECT_NE(std::string::npos, lines[2].find("S0000000002: verified")) << lines[2];
         EXPECT_EQ("tool-exit=0", lines[3]);
     }},
    {"VerifyOfAnImageEndingInAHoleEndsAt100",
     [](const Scene& s) {
         // A full image of another disk whose last 23 MiB are stored nowhere.
         std::string point;
         SceneJob(s.root, 2, true, {{0, 4 * kSpan}}, 9, JOBTYPE_BACKUP_FULL, &point);
         return "verify " + trovtest::Quote(point);
     },
     [](const std::vector<std::string>& lines) {
         ASSERT_EQ(4u, lines.size()) << Joined(lines);
         EXPECT_EQ(std::string("verify ") + kFullBar, lines[0]);
         EXPECT_NE(std::string::npos, lines[2].find(": verified")) << lines[2];
     }},
    {"RestoreEndsItsBarBeforeItsResult",
     [](const Scene& s) {
         return "restore " + trovtest::Quote(s.Point(2)) + " " + s.image + " " + trovtest::Quote(s.dir + "/out");
     },
     [](const std::vector<std::string>& lines) {
         ASSERT_EQ(3u, lines.size()) << Joined(lines);
         EXPECT_EQ(std::string("restore ") + kFullBar, lines[0]);
         EXPECT_EQ(0u, lines[1].find("restored ")) << lines[1];
         EXPECT_EQ("tool-exit=0", lines[2]);
     }},
    {"VerifyShowsProblemsOnLinesOfTheirOwn",
     [](const Scene& s) {
         // A byte of the incremental image's own cluster 200 flipped.
         const std::string image = s.Point(2) + "/" + s.image;
         const trovtest::Qcow2Place place = trovtest::Qcow2Locate(image, 200);
         EXPECT_NE(0u, place.host);
         trovtest::FlipByteAt(image, place.host + 10);
         return "verify " + trovtest::Quote(s.Point(2));
     },
     [](const std::vector<std::string>& lines) {
         const std::string text = Joined(lines);
         ASSERT_GE(lines.size(), 4u) << text;
         EXPECT_EQ(std::string("verify ") + kFullBar, lines[lines.size() - 3]) << text;
         EXPECT_NE(std::string::npos, lines[lines.size() - 2].find("S0000000002: PROBLEMS FOUND")) << text;
         EXPECT_EQ("tool-exit=1", lines.back());
         EXPECT_EQ(0u, lines[0].find("trovimage: ")) << text;
         std::string flat;  // the pane wraps long lines
         for (const std::string& line : lines) flat += line;
         EXPECT_NE(std::string::npos, flat.find("does not match its checksum")) << text;
         for (const std::string& line : lines)
             EXPECT_FALSE(line.find("verify [") != std::string::npos && line.find("trovimage:") != std::string::npos)
                 << "a problem on the bar's line: " << line;
     }},
    {"ListShowsEachPointsType",
     [](const Scene& s) {
         SceneJob(s.root, 1, false, {{300 * kSpan, kSpan}}, 3, JOBTYPE_BACKUP_VERIFY);
         return "list " + trovtest::Quote(s.root);
     },
     [](const std::vector<std::string>& lines) {
         const std::string text = Joined(lines);
         EXPECT_THAT(text, ::testing::ContainsRegex("\n  S0000000001  complete  full  [0-9-]+ [0-9:]+\n    [^ ]+  full  "));
         EXPECT_THAT(text, ::testing::ContainsRegex(
                               "\n  S0000000002  complete  incremental  [0-9-]+ [0-9:]+\n    [^ ]+  incremental  "));
         EXPECT_THAT(text, ::testing::ContainsRegex("\n  S0000000003  complete  verify  [0-9-]+ [0-9:]+\n    [^ ]+  verify  "));
         EXPECT_EQ("tool-exit=0", lines.back());
     }},
};

void PrintTo(const Shown& row, std::ostream* os) { *os << row.name; }

class ToolOutput : public ::testing::TestWithParam<Shown> {};

TEST_P(ToolOutput, IsWhatTheUserSees) {
    if (!trovtest::HaveTmux()) GTEST_SKIP() << "needs tmux";
    const std::string shared = trovtest::SharedFixture("trovimage-output", [](const std::string& made) {
        const std::string root = made + "/root";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        SceneJob(root, 1, true, {{0, 8 * kSpan}, {100 * kSpan, 3 * kSpan}, {kCapacity - 4096, 4096}}, 1,
                 JOBTYPE_BACKUP_FULL);
        SceneJob(root, 1, false, {{kSpan + 100, 5000}, {200 * kSpan, kSpan}}, 2, JOBTYPE_BACKUP_INCREMENTAL);
    });
    trovtest::TempDir dir;
    Scene s{dir.path(), dir / "root"};
    ASSERT_EQ(0, trovtest::Sh("cp -a " + trovtest::Quote(shared + "/root") + " " + trovtest::Quote(s.root)));
    std::vector<zelstore::ImageInfo> images;
    ASSERT_EQ(0, zelstore::ListImages(s.Point(1), images));
    ASSERT_EQ(1u, images.size());
    s.image = images[0].name + ".qcow2";
    const Shown& row = GetParam();
    const std::string args = row.args(s);
    trovtest::TmuxPane pane(dir.path());
    ASSERT_TRUE(pane.Start(trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " " + args +
                           "; echo tool-exit=$?; sleep 600"));
    ASSERT_TRUE(pane.WaitFor("tool-exit=", 60));
    row.expect(Lines(pane.Screen()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolOutput, ::testing::ValuesIn(kShown),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
