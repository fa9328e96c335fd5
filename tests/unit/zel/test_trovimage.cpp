// The image tool trovimage over destinations the engine wrote.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libzel.h"
#include "store/files.h"
#include "store/layout.h"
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

}  // namespace
