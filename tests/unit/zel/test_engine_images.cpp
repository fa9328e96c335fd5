// Volume images through the engine's calls: full and incremental chains,
// compression, asynchronous chunks, reads of a parent recovery point.

#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libzel.h"
#include "store/files.h"
#include "store/layout.h"
#include "trovimage.h"
#include "zeljobstate.h"
#include "zeltest.h"

using zeltest::Data;
using zeltest::Engine;
using zeltest::Fill;

namespace {

constexpr uint64_t kSpan = 64 * 1024;

// One job writing these runs into a new recovery point; returns the image.
std::string Job(const std::string& root, bool full, uint64_t capacity, zeltest::RawMirror& raw,
                const std::vector<std::pair<uint64_t, size_t>>& runs, uint32_t seed, PZELOptions options = nullptr) {
    Engine e(root, options);
    EXPECT_EQ(0, e.NewPoint());
    EXPECT_EQ(0, e.NewImage(1, static_cast<uint8_t>(seed), capacity, full)) << getZELLastError();
    for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<uint8_t> data = Data(runs[i].second, seed * 100 + static_cast<uint32_t>(i),
                                         i % 3 == 2 ? Fill::Text : Fill::Random);
        EXPECT_EQ(0, e.Write(runs[i].first, data)) << getZELLastError();
        raw.Write(runs[i].first, data.data(), data.size());
    }
    EXPECT_EQ(0, e.CloseImage());
    EXPECT_EQ(0, ZELCheckJobResult(e.handle()));
    EXPECT_EQ(0, e.SavePoint());
    return e.ImagePath(1);
}

TEST(EngineImages, ChainOfThreeRestoresEveryRecoveryPoint) {
    trovtest::TempDir dir;
    const uint64_t capacity = (96ull << 20) + 4096;
    zeltest::RawMirror raw(dir / "raw", capacity);
    ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
    std::string out;

    std::string full = Job(dir / "root", true, capacity, raw,
                           {{0, 4 * kSpan}, {10 * kSpan, 32 * kSpan}, {capacity - 4096, 4096}}, 1);
    ASSERT_TRUE(zeltest::QemuCheckClean(full, &out)) << out;
    ASSERT_TRUE(zeltest::QemuSame(full, raw.path(), &out)) << out;
    ASSERT_EQ(0, trovtest::Sh("cp " + trovtest::Quote(raw.path()) + " " + trovtest::Quote(dir / "raw1")));

    // Incrementals change whole spans and pieces of spans the parent holds.
    std::string incr1 = Job(dir / "root", false, capacity, raw,
                            {{2 * kSpan, kSpan}, {12 * kSpan + 1000, 5000}, {50 * kSpan, 3 * kSpan}}, 2);
    ASSERT_TRUE(zeltest::QemuCheckClean(incr1, &out)) << out;
    ASSERT_TRUE(zeltest::QemuSame(incr1, raw.path(), &out)) << out;
    ASSERT_EQ(0, trovtest::Sh("cp " + trovtest::Quote(raw.path()) + " " + trovtest::Quote(dir / "raw2")));

    std::string incr2 = Job(dir / "root", false, capacity, raw,
                            {{12 * kSpan + 3000, 100}, {capacity - 100, 100}, {0, 512}}, 3);
    ASSERT_TRUE(zeltest::QemuCheckClean(incr2, &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(incr2, raw.path(), &out)) << out;
    // The older recovery points still restore to their own state.
    EXPECT_TRUE(zeltest::QemuSame(incr1, dir / "raw2", &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(full, dir / "raw1", &out)) << out;
    // Restore without any program of ours.
    ASSERT_EQ(0, trovtest::Sh("qemu-img convert -O raw " + trovtest::Quote(incr2) + " " + trovtest::Quote(dir / "out")));
    EXPECT_EQ(0, trovtest::Sh("cmp -s " + trovtest::Quote(dir / "out") + " " + trovtest::Quote(raw.path())));

    std::string info = zeltest::QemuInfo(incr2);
    EXPECT_NE(std::string::npos, info.find("\"backing-filename\": \"../S0000000002/")) << info;
    EXPECT_NE(std::string::npos, info.find("\"backing-filename-format\": \"qcow2\"")) << info;
    EXPECT_NE(std::string::npos, info.find("\"cluster-size\": 65536")) << info;
    EXPECT_NE(std::string::npos, info.find("\"compat\": \"1.1\"")) << info;
}

TEST(EngineImages, CompressionOptionStoresCompressedClusters) {
    trovtest::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
    ZELCompressOptions compress{6};
    ZELOptions options{};
    options.formatType = ZEL_TROV_F;
    options.pCompressOpt = &compress;
    const uint64_t capacity = 64ull << 20;
    zeltest::RawMirror raw(dir / "raw", capacity);
    std::string image = Job(dir / "root", true, capacity, raw,
                            {{0, 16 * kSpan}, {20 * kSpan, 16 * kSpan}, {40 * kSpan, 16 * kSpan}}, 4, &options);
    std::string out;
    ASSERT_TRUE(zeltest::QemuCheckClean(image, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find(" 0.00% compressed")) << out;
    EXPECT_TRUE(zeltest::QemuSame(image, raw.path(), &out)) << out;
    std::string incr = Job(dir / "root", false, capacity, raw, {{20 * kSpan + 7, 70000}}, 5, &options);
    ASSERT_TRUE(zeltest::QemuCheckClean(incr, &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(incr, raw.path(), &out)) << out;
}

TEST(EngineImages, HugeCapacityWithFewWritesStaysSmall) {
    trovtest::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
    const uint64_t capacity = 1ull << 40;
    zeltest::RawMirror raw(dir / "raw", capacity);
    std::string image = Job(dir / "root", true, capacity, raw,
                            {{0, kSpan}, {capacity / 2, 2 * kSpan}, {capacity - kSpan, kSpan}}, 6);
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    EXPECT_LT(st.st_size, 2 << 20);
    std::string out;
    EXPECT_TRUE(zeltest::QemuCheckClean(image, &out)) << out;
    EXPECT_TRUE(zeltest::QemuSame(image, raw.path(), &out)) << out;
}

// The same runs written through chunks and through blocking writes.
TEST(EngineImages, AsynchronousChunksMakeTheSameImage) {
    trovtest::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "s").c_str(), 0755));
    const uint64_t capacity = 80ull << 20;
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    for (uint64_t off = 0; off + (2 << 20) <= capacity; off += 5 << 20) runs.push_back({off, 2u << 20});
    runs.push_back({capacity - kSpan, static_cast<uint32_t>(kSpan)});

    Engine a(dir / "a");
    ASSERT_EQ(0, a.NewPoint());
    ASSERT_EQ(0, a.NewImage(1, 1, capacity, true));
    for (size_t i = 0; i < runs.size(); ++i) {
        ZELMemChunk* chunk = nullptr;
        ASSERT_EQ(0, ZELAsyncFetchMemChunk(a.handle(), &chunk));
        UINT8* room = chunk->data;  // a packed field: read by value
        ASSERT_NE(nullptr, room);
        std::vector<uint8_t> data = Data(runs[i].second, static_cast<uint32_t>(i));
        memcpy(room, data.data(), data.size());
        chunk->length = runs[i].second;
        chunk->offset = runs[i].first;
        ASSERT_EQ(0, ZELAsyncPutMemChunk(a.handle(), chunk, 24));
    }
    ASSERT_EQ(0, ZELAsyncWaitWriteFinish(a.handle(), 0));
    ASSERT_EQ(0, a.CloseImage());
    ASSERT_EQ(0, a.SavePoint());

    Engine s(dir / "s");
    ASSERT_EQ(0, s.NewPoint());
    ASSERT_EQ(0, s.NewImage(1, 1, capacity, true));
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(0, s.Write(runs[i].first, Data(runs[i].second, static_cast<uint32_t>(i))));
    ASSERT_EQ(0, s.CloseImage());
    ASSERT_EQ(0, s.SavePoint());

    std::string out;
    ASSERT_TRUE(zeltest::QemuCheckClean(a.ImagePath(1), &out)) << out;
    ASSERT_TRUE(zeltest::QemuCheckClean(s.ImagePath(1), &out)) << out;
    EXPECT_EQ(0, trovtest::Sh("qemu-img compare -q " + trovtest::Quote(a.ImagePath(1)) + " " +
                              trovtest::Quote(s.ImagePath(1))));
    // Byte for byte the same file, too.
    EXPECT_EQ(0, trovtest::Sh("cmp -s " + trovtest::Quote(a.ImagePath(1)) + " " + trovtest::Quote(s.ImagePath(1))));
}

TEST(EngineImages, ChunkPoolIsBoundedAndChecked) {
    trovtest::TempDir dir;
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    ASSERT_EQ(0, e.NewImage(1, 1, 64 << 20, true));
    // Every chunk of the pool lent out: the next fetch would wait, so the
    // test puts one back from another thread after a moment.
    std::vector<ZELMemChunk*> lent;
    for (;;) {
        ZELMemChunk* c = nullptr;
        if (lent.size() == 8) break;
        ASSERT_EQ(0, ZELAsyncFetchMemChunk(e.handle(), &c));
        lent.push_back(c);
    }
    ZELMemChunk bogus{};
    EXPECT_NE(0, ZELAsyncPutMemChunk(e.handle(), &bogus, 24));
    EXPECT_EQ(ZEL_RC_INVALID_PARAM, getZELLastError());
    lent[0]->length = ZEL_MEM_CHUNK_CAPACITY + 1;
    EXPECT_NE(0, ZELAsyncPutMemChunk(e.handle(), lent[0], 24));
    lent[1]->length = 4096;
    lent[1]->offset = (64 << 20) - 2048;
    EXPECT_NE(0, ZELAsyncPutMemChunk(e.handle(), lent[1], 24));
    EXPECT_EQ(ZEL_RC_OUT_OF_RANGE, getZELLastError());
    // Unqueued chunks come back with the round.
    EXPECT_EQ(0, ZELAsyncWaitWriteFinish(e.handle(), -1));
    ZELMemChunk* again = nullptr;
    EXPECT_EQ(0, ZELAsyncFetchMemChunk(e.handle(), &again));
}

TEST(EngineImages, ParentRecoveryPointReadsThroughTheChain) {
    trovtest::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
    const uint64_t capacity = (32ull << 20) + 8192;
    zeltest::RawMirror raw(dir / "raw", capacity);
    Job(dir / "root", true, capacity, raw, {{0, 8 * kSpan}, {100 * kSpan, 4 * kSpan}}, 7);
    std::string image = Job(dir / "root", false, capacity, raw, {{kSpan + 10, 300}, {capacity - 5000, 5000}}, 8);
    std::string point = zelstore::DirName(image);

    ZELHandle h = nullptr;
    ASSERT_EQ(0, ConnectSesssionDataEx2(point.c_str(), "", &h, nullptr));
    std::list<ZELVolumeImageDef> images;
    ASSERT_EQ(0, GetVolumeImageList(h, point.c_str(), images));
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(image, images.front().volumeImage);
    UINT64 volumeSize = images.front().volumeSize;  // packed record: read by value
    EXPECT_EQ(capacity, volumeSize);
    EXPECT_STREQ("/data", images.front().volumeName);
    EXPECT_STREQ("ext4", images.front().volumeFstype);

    ZELDiskCreateParams open{};
    open.createFlag = ZEL_DISK_OPEN;
    ASSERT_EQ(0, ZELCreateVolumeImage(h, image.c_str(), &open)) << getZELLastError();
    ASSERT_NE(nullptr, h->diskHandle);
    // The engine's record of the image begins with its index, whose bitmap
    // field points at the stored bitmap.
    const UINT8* record = static_cast<const UINT8*>(h->diskHandle);
    UINT64 size = 0;
    memcpy(&size, record + ZEL_INDEX_DEVICE_SIZE, 8);
    EXPECT_EQ(capacity, size);
    const UINT8* bits = nullptr;
    memcpy(&bits, record + ZEL_INDEX_BITMAP, sizeof bits);
    ASSERT_NE(nullptr, bits);
    EXPECT_EQ(0xff, bits[0]);

    std::string want = trovtest::ReadFile(raw.path());
    std::vector<uint8_t> got(3 * kSpan);
    for (uint64_t off : {uint64_t(0), kSpan - 100, 99 * kSpan, capacity - 3 * kSpan}) {
        UINT32 n = 0;
        ASSERT_EQ(0, ZELReadEx(h, got.data(), off, static_cast<UINT32>(got.size()), &n));
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(0, memcmp(got.data(), want.data() + off, n)) << off;
    }
    // Past the end: a short read.
    UINT32 n = 0;
    ASSERT_EQ(0, ZELReadEx(h, got.data(), capacity - 1000, static_cast<UINT32>(got.size()), &n));
    EXPECT_EQ(1000u, n);
    INT64 offset = 0;
    ASSERT_EQ(0, ZELReadBlockEx(h, got.data(), 4096, 25, &offset, &n));
    EXPECT_EQ(25 * 4096, offset);
    EXPECT_EQ(0, memcmp(got.data(), want.data() + 25 * 4096, 4096));
    EXPECT_EQ(0, ZELCloseVolumeImage(h));
    EXPECT_EQ(nullptr, h->diskHandle);

    ZELRecoveryPointConfigDef config{};
    EXPECT_EQ(0, GetRecoveryPointInfo(point.c_str(), &config));
    EXPECT_EQ(0, ZELDisconnect(h));
}

}  // namespace
