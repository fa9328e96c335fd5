// The snapshot reader's read ahead: a read started with Begin and collected
// later gives what a plain Read gives, also where the device ends; one read
// at a time. Over a file of the test's own, with direct I/O where its file
// system takes it (then the kernel's asynchronous reads) and with buffered
// reads.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "snapshotreader.h"
#include "trovtest.h"

namespace {

constexpr size_t kPiece = 1 << 20;

// Bytes that differ at every position of a few MiB.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class ReadAhead : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) setenv("TROV_SNAPSHOT_BUFFERED_IO", "1", 1);
        // Five pieces and a half: the last read stops where the file ends.
        data_ = Pattern(5 * kPiece + kPiece / 2);
        trovtest::WriteFile(dir_ / "device", data_);
        ASSERT_TRUE(reader_.Open(dir_ / "device"));
        EXPECT_EQ(data_.size(), reader_.size());
        if (GetParam()) {
            EXPECT_FALSE(reader_.direct());
        }
    }
    void TearDown() override { unsetenv("TROV_SNAPSHOT_BUFFERED_IO"); }

    trovtest::TempDir dir_;
    std::string data_;
    SnapshotReader reader_;
};

}  // namespace

TEST_P(ReadAhead, PipelinedReadsGiveTheDevicesBytes) {
    AlignedBytes a = AllocateAligned(kPiece), b = AllocateAligned(kPiece);
    uint8_t* bufs[2] = {a.get(), b.get()};
    // Each read starts while the previous one is looked at, as the writer
    // does; the last one is cut at the device's end.
    reader_.Begin(0, bufs[0], kPiece);
    for (size_t i = 0, offset = 0; offset < data_.size(); ++i, offset += kPiece) {
        const ssize_t got = reader_.Collect();
        if (offset + kPiece < data_.size()) reader_.Begin(offset + kPiece, bufs[(i + 1) % 2], kPiece);
        const size_t want = std::min(kPiece, data_.size() - offset);
        ASSERT_EQ(static_cast<ssize_t>(want), got) << offset;
        EXPECT_EQ(0, memcmp(bufs[i % 2], data_.data() + offset, want)) << offset;
    }
    // A read wholly past the end gives nothing.
    reader_.Begin(data_.size() + kPiece, bufs[0], kPiece);
    EXPECT_EQ(0, reader_.Collect());
}

TEST_P(ReadAhead, OneReadAtATime) {
    AlignedBytes a = AllocateAligned(kPiece), b = AllocateAligned(kPiece);
    errno = 0;
    EXPECT_EQ(-1, reader_.Collect());
    EXPECT_EQ(EINVAL, errno);
    reader_.Begin(0, a.get(), kPiece);
    reader_.Begin(kPiece, b.get(), kPiece);
    errno = 0;
    EXPECT_EQ(-1, reader_.Collect());
    EXPECT_EQ(EBUSY, errno);
    // The reader is ready for the next read.
    reader_.Begin(2 * kPiece, a.get(), kPiece);
    ASSERT_EQ(static_cast<ssize_t>(kPiece), reader_.Collect());
    EXPECT_EQ(0, memcmp(a.get(), data_.data() + 2 * kPiece, kPiece));
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadAhead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Buffered" : "DirectWhereTaken");
                         });
