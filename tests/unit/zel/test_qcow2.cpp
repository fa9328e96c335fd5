// The qcow2 writer and reader on their own, judged by qemu-img. Small
// clusters (4 KiB) reach many L2 tables and refcount blocks with little data.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "store/qcow2_reader.h"
#include "store/qcow2_writer.h"
#include "trovimage.h"
#include "zeltest.h"

using zelstore::Qcow2Reader;
using zelstore::Qcow2Writer;
using zelstore::Qcow2WriterOptions;
using zeltest::Data;
using zeltest::Fill;

namespace {

struct Case {
    const char* name;
    uint32_t clusterBits;
    bool compress;
};

class Qcow2Writes : public ::testing::TestWithParam<Case> {};

// Writes a mix of whole runs, zero runs, partial clusters and rewrites,
// mirrored into a raw file.
void WriteMix(Qcow2Writer& w, zeltest::RawMirror& raw, uint64_t capacity, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint64_t cluster = 1ull << 16;
    for (int i = 0; i < 120; ++i) {
        uint64_t offset, size;
        switch (i % 4) {
        case 0:  // aligned run of whole 64 KiB spans
            size = cluster * (1 + rng() % 8);
            offset = (rng() % (capacity / cluster)) * cluster;
            break;
        case 1:  // unaligned, anywhere
            size = 1 + rng() % 200000;
            offset = rng() % capacity;
            break;
        case 2:  // small, inside one 4 KiB block
            size = 1 + rng() % 512;
            offset = rng() % capacity;
            break;
        default:  // rewrite of the start
            size = 4096 * (1 + rng() % 40);
            offset = 4096 * (rng() % 64);
        }
        if (offset + size > capacity) size = capacity - offset;
        if (size == 0) continue;
        Fill fill = i % 7 == 0 ? Fill::Zero : i % 3 == 0 ? Fill::Text : Fill::Random;
        std::vector<uint8_t> data = Data(size, seed * 1000 + static_cast<uint32_t>(i), fill);
        ASSERT_EQ(0, w.Write(offset, data.data(), data.size())) << "write " << i;
        raw.Write(offset, data.data(), data.size());
    }
    // The last byte of the capacity.
    std::vector<uint8_t> tail = Data(1, seed);
    tail[0] |= 1;
    ASSERT_EQ(0, w.Write(capacity - 1, tail.data(), 1));
    raw.Write(capacity - 1, tail.data(), 1);
}

TEST_P(Qcow2Writes, ImageAndChainReadBackAsWritten) {
    const Case& c = GetParam();
    trovtest::TempDir dir;
    // Not a multiple of any cluster size; several L2 tables even at 64 KiB.
    const uint64_t capacity = (600ull << 20) + 4096 + 512;

    Qcow2WriterOptions base;
    base.capacity = capacity;
    base.compress = c.compress;
    base.clusterBits = c.clusterBits;
    std::unique_ptr<Qcow2Writer> w;
    ASSERT_EQ(0, Qcow2Writer::Create(dir / "base.qcow2", std::move(base), w));
    zeltest::RawMirror raw(dir / "raw", capacity);
    WriteMix(*w, raw, capacity, 1);
    ASSERT_EQ(0, w->Finish());
    std::string out;
    EXPECT_TRUE(zeltest::QemuCheckClean(dir / "base.qcow2", &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(dir / "base.qcow2", raw.path(), &out)) << out;

    // A child image over it: partial clusters are completed from the parent.
    Qcow2WriterOptions child;
    child.capacity = capacity;
    child.compress = c.compress;
    child.clusterBits = c.clusterBits;
    child.backingName = "base.qcow2";
    std::string why;
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "base.qcow2", child.backing, &why)) << why;
    ASSERT_EQ(0, Qcow2Writer::Create(dir / "child.qcow2", std::move(child), w));
    WriteMix(*w, raw, capacity, 2);
    // Zeros over data the parent holds must read as zeros.
    std::vector<uint8_t> zeros = Data(3 << 16, 0, Fill::Zero);
    ASSERT_EQ(0, w->Write(0, zeros.data(), zeros.size()));
    raw.Write(0, zeros.data(), zeros.size());
    ASSERT_EQ(0, w->Finish());
    EXPECT_TRUE(zeltest::QemuCheckClean(dir / "child.qcow2", &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(dir / "child.qcow2", raw.path(), &out)) << out;
    std::string info = zeltest::QemuInfo(dir / "child.qcow2");
    EXPECT_NE(std::string::npos, info.find("\"backing-filename\": \"base.qcow2\"")) << info;
    EXPECT_NE(std::string::npos, info.find("\"backing-filename-format\": \"qcow2\"")) << info;

    // Our reader agrees with the mirror through the chain.
    std::unique_ptr<Qcow2Reader> reader;
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "child.qcow2", reader, &why)) << why;
    ASSERT_EQ(capacity, reader->capacity());
    int fd = open(raw.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> got(3 << 20), want(3 << 20);
    for (uint64_t off = 0; off < capacity; off += got.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), capacity - off));
        ASSERT_EQ(0, reader->Read(off, got.data(), n));
        ASSERT_EQ(static_cast<ssize_t>(n), pread(fd, want.data(), n, static_cast<off_t>(off)));
        ASSERT_EQ(0, memcmp(got.data(), want.data(), n)) << "at " << off;
    }
    close(fd);
    EXPECT_NE(0, reader->Read(capacity - 10, got.data(), 11));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Qcow2Writes,
                         ::testing::Values(Case{"clusters64k", 16, false}, Case{"clusters4k", 12, false},
                                           Case{"compressed64k", 16, true}, Case{"compressed4k", 12, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qcow2Writer, CompressedClustersAreStoredCompressed) {
    trovtest::TempDir dir;
    Qcow2WriterOptions options;
    options.capacity = 64ull << 20;
    options.compress = true;
    std::unique_ptr<Qcow2Writer> w;
    ASSERT_EQ(0, Qcow2Writer::Create(dir / "c.qcow2", std::move(options), w));
    std::vector<uint8_t> text = Data(32ull << 20, 5, Fill::Text);
    ASSERT_EQ(0, w->Write(0, text.data(), text.size()));
    EXPECT_LT(w->storedBytes(), text.size() / 2);
    ASSERT_EQ(0, w->Finish());
    std::string out;
    ASSERT_TRUE(zeltest::QemuCheckClean(dir / "c.qcow2", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("compressed clusters")) << out;
    EXPECT_NE(std::string::npos, out.find("100.00% compressed clusters")) << out;
}

// Enough data for more refcount blocks than the writer caches: blocks are
// written back, read again and counted down when compressed clusters are
// replaced.
TEST(Qcow2Writer, RefcountBlocksOutgrowTheirCache) {
    trovtest::TempDir dir;
    for (bool compress : {false, true}) {
        const std::string image = dir / (compress ? "c.qcow2" : "u.qcow2");
        Qcow2WriterOptions options;
        options.capacity = 64ull << 20;
        options.clusterBits = 10;  // one refcount block per 512 KiB of file
        options.compress = compress;
        options.compressLevel = 1;
        std::unique_ptr<Qcow2Writer> w;
        ASSERT_EQ(0, Qcow2Writer::Create(image, std::move(options), w));
        zeltest::RawMirror raw(dir / "raw", 64ull << 20);
        const size_t piece = 1u << 20;
        for (uint64_t off = 0; off < 12ull << 20; off += piece) {
            // Mostly incompressible (it fills the file fast), some text.
            std::vector<uint8_t> data = Data(piece, static_cast<uint32_t>(off >> 20));
            std::vector<uint8_t> text = Data(64 << 10, static_cast<uint32_t>(off >> 20), Fill::Text);
            std::copy(text.begin(), text.end(), data.begin());
            ASSERT_EQ(0, w->Write(off, data.data(), data.size()));
            raw.Write(off, data.data(), data.size());
        }
        std::vector<uint8_t> again = Data(1 << 20, 99, Fill::Text);
        ASSERT_EQ(0, w->Write(4096, again.data(), again.size()));
        raw.Write(4096, again.data(), again.size());
        ASSERT_EQ(0, w->Finish());
        std::string out;
        EXPECT_TRUE(zeltest::QemuCheckClean(image, &out)) << out;
        EXPECT_TRUE(zeltest::QemuSame(image, raw.path(), &out)) << out;
    }
}

TEST(Qcow2Writer, RefusesWritesPastTheCapacityAndAfterFinish) {
    trovtest::TempDir dir;
    Qcow2WriterOptions options;
    options.capacity = 1 << 20;
    std::unique_ptr<Qcow2Writer> w;
    ASSERT_EQ(0, Qcow2Writer::Create(dir / "x.qcow2", std::move(options), w));
    std::vector<uint8_t> data(4096, 1);
    EXPECT_NE(0, w->Write((1 << 20) - 4095, data.data(), data.size()));
    EXPECT_EQ(0, w->Write((1 << 20) - 4096, data.data(), data.size()));
    ASSERT_EQ(0, w->Finish());
    EXPECT_NE(0, w->Write(0, data.data(), data.size()));
    Qcow2WriterOptions again;
    again.capacity = 1 << 20;
    EXPECT_EQ(EEXIST, Qcow2Writer::Create(dir / "x.qcow2", std::move(again), w));
}

TEST(Qcow2Reader, RefusesWhatItCannotRead) {
    trovtest::TempDir dir;
    std::unique_ptr<Qcow2Reader> reader;
    std::string why;
    trovtest::WriteFile(dir / "text", "not an image at all, but long enough to hold a header ..........");
    EXPECT_EQ(EINVAL, Qcow2Reader::Open(dir / "text", reader, &why));
    EXPECT_NE(std::string::npos, why.find("not a qcow2 image")) << why;
    // Encrypted and dirty images are refused rather than misread.
    ASSERT_EQ(0, trovtest::Sh("qemu-img create -q -f qcow2 -o lazy_refcounts=on " + trovtest::Quote(dir / "q.qcow2") +
                              " 1M"));
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "q.qcow2", reader, &why)) << why;
    ASSERT_EQ(0, trovtest::Sh("printf '\\001' | dd of=" + trovtest::Quote(dir / "q.qcow2") +
                              " bs=1 seek=79 conv=notrunc status=none"));
    EXPECT_EQ(EINVAL, Qcow2Reader::Open(dir / "q.qcow2", reader, &why));
    EXPECT_NE(std::string::npos, why.find("dirty")) << why;
    // A missing backing file.
    ASSERT_EQ(0, trovtest::Sh("qemu-img create -q -f qcow2 -F qcow2 -b gone.qcow2 -u " +
                              trovtest::Quote(dir / "orphan.qcow2") + " 1M"));
    EXPECT_NE(0, Qcow2Reader::Open(dir / "orphan.qcow2", reader, &why));
    EXPECT_NE(std::string::npos, why.find("gone.qcow2")) << why;
}

TEST(Qcow2Reader, ReadsImagesQemuWrote) {
    trovtest::TempDir dir;
    zeltest::RawMirror raw(dir / "raw", 8 << 20);
    std::vector<uint8_t> a = Data(3 << 20, 9), b = Data(100000, 10, Fill::Text);
    raw.Write(1 << 20, a.data(), a.size());
    raw.Write(5 << 20, b.data(), b.size());
    ASSERT_EQ(0, trovtest::Sh("qemu-img convert -c -O qcow2 -o cluster_size=8k " + trovtest::Quote(raw.path()) + " " +
                              trovtest::Quote(dir / "q.qcow2")));
    std::unique_ptr<Qcow2Reader> reader;
    std::string why;
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "q.qcow2", reader, &why)) << why;
    std::vector<uint8_t> got(8 << 20);
    ASSERT_EQ(0, reader->Read(0, got.data(), got.size()));
    std::vector<uint8_t> want(8 << 20, 0);
    memcpy(want.data() + (1 << 20), a.data(), a.size());
    memcpy(want.data() + (5 << 20), b.data(), b.size());
    EXPECT_TRUE(got == want);
}

}  // namespace
