// Refusals of the engine's image calls, the fault switches, and a writer
// killed in the middle of a job.

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "libzel.h"
#include "trovimage.h"
#include "store/layout.h"
#include "zeljobstate.h"
#include "zeltest.h"

using zeltest::Data;
using zeltest::Engine;

namespace {

// Sets TROV_ZEL_FAULTS while alive (read at the next connection).
class Faults {
public:
    explicit Faults(const std::string& spec) { setenv("TROV_ZEL_FAULTS", spec.c_str(), 1); }
    ~Faults() { unsetenv("TROV_ZEL_FAULTS"); }
};

TEST(EngineRefusals, ImageCallsOutOfOrderOrOutOfRange) {
    trovtest::TempDir dir;
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    ZELDiskCreateParams params{};
    std::vector<UINT8> vol = zeltest::Guid(1);
    memcpy(params.volumeID, vol.data(), 16);
    params.capacity = 1 << 20;
    params.createFlag = ZEL_DISK_CREATE;
    params.isFull = 1;

    // Not in the open recovery point.
    EXPECT_NE(0, ZELCreateVolumeImage(e.handle(), (dir.path() + "/FULL").c_str(), &params));
    EXPECT_EQ(ZEL_RC_INVALID_PARAM, getZELLastError());
    // An incremental image without a parent.
    params.isFull = 0;
    EXPECT_NE(0, ZELCreateVolumeImage(e.handle(), (e.pointDir() + "/INCR").c_str(), &params));
    EXPECT_EQ(ZEL_RC_NO_PARENT, getZELLastError());
    params.isFull = 1;
    ASSERT_EQ(0, ZELCreateVolumeImage(e.handle(), (e.pointDir() + "/FULL").c_str(), &params));
    // A block before the index.
    std::vector<uint8_t> block = Data(4096, 1);
    EXPECT_NE(0, e.Write(0, block));
    EXPECT_EQ(ZEL_RC_NO_INDEX, getZELLastError());
    // An index naming another device size.
    std::vector<UINT8> index(ZEL_IMAGE_INDEX_SIZE, 0);
    UINT64 size = 2 << 20;
    memcpy(&index[ZEL_INDEX_DEVICE_SIZE], &size, 8);
    EXPECT_NE(0, ZELSaveImageIndex(e.handle(), index.data()));
    EXPECT_EQ(ZEL_RC_INVALID_PARAM, getZELLastError());
    EXPECT_NE(0, ZELCloseVolumeImage(e.handle()));  // closed without its index: refused
    EXPECT_EQ(ZEL_RC_NO_INDEX, getZELLastError());

    // The same disk twice in one recovery point: the second is refused and
    // the first stays as it was.
    ASSERT_EQ(0, e.NewImage(2, 1, 1 << 20, true));
    ASSERT_EQ(0, e.Write(0, block));
    EXPECT_NE(0, e.Write((1 << 20) - 100, block));
    EXPECT_EQ(ZEL_RC_OUT_OF_RANGE, getZELLastError());
    EXPECT_NE(0, ZELSaveImageIndex(e.handle(), index.data()));  // second index
    EXPECT_EQ(ZEL_RC_BAD_STATE, getZELLastError());
    ASSERT_EQ(0, e.CloseImage());
    EXPECT_NE(0, e.NewImage(2, 5, 1 << 20, true));
    EXPECT_EQ(ZEL_RC_IMAGE_EXISTS, getZELLastError());
    std::string out;
    EXPECT_TRUE(zeltest::QemuCheckClean(e.ImagePath(2), &out)) << out;
    // The refused and failed images keep the job from counting as good.
    EXPECT_NE(0, ZELCheckJobResult(e.handle()));
}

TEST(EngineFaults, NthWriteFailsAndTheImageStaysFailed) {
    trovtest::TempDir dir;
    Faults faults("write_fail=3:28");
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    ASSERT_EQ(0, e.NewImage(1, 1, 4 << 20, true));
    std::vector<uint8_t> block = Data(65536, 1);
    EXPECT_EQ(0, e.Write(0, block));
    EXPECT_EQ(0, e.Write(65536, block));
    EXPECT_NE(0, e.Write(131072, block));
    EXPECT_EQ(28, getZELLastError());
    EXPECT_NE(0, e.Write(196608, block));  // failed for good
    EXPECT_EQ(0, ZELSetVolumeImageStatus(e.handle(), 1));
    EXPECT_EQ(0, e.CloseImage());
    zelstore::ImageInfo info;
    std::vector<zelstore::ImageInfo> images;
    ASSERT_EQ(0, zelstore::ListImages(e.pointDir(), images));
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(zelstore::ImageState::Failed, images[0].state);
    EXPECT_FALSE(trovtest::Exists(e.ImagePath(1)));
    EXPECT_NE(0, ZELCheckJobResult(e.handle()));
}

TEST(EngineFaults, AsynchronousFailuresReachTheWait) {
    struct Row {
        const char* faults;
        int wait;
    } rows[] = {{"write_fail=2:5", 5}, {"wait_rc=28", 28}, {"wait_rc=112", 112}};
    for (const Row& row : rows) {
        trovtest::TempDir dir;
        Faults faults(row.faults);
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 16 << 20, true));
        for (uint32_t i = 0; i < 4; ++i) {
            ZELMemChunk* chunk = nullptr;
            if (ZELAsyncFetchMemChunk(e.handle(), &chunk) != 0) break;  // fails once the worker failed
            memset(chunk->data, 1, 1 << 20);
            chunk->length = 1 << 20;
            chunk->offset = static_cast<UINT64>(i) << 20;
            ZELAsyncPutMemChunk(e.handle(), chunk, 24);
        }
        EXPECT_EQ(row.wait, ZELAsyncWaitWriteFinish(e.handle(), 0)) << row.faults;
        EXPECT_EQ(0, e.CloseImage());
        std::vector<zelstore::ImageInfo> images;
        ASSERT_EQ(0, zelstore::ListImages(e.pointDir(), images));
        EXPECT_EQ(zelstore::ImageState::Failed, images.at(0).state) << row.faults;
    }
}

TEST(EngineFaults, SaveConnectAndLockingRefusals) {
    trovtest::TempDir dir;
    {
        Faults faults("save_fail=5");
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        EXPECT_NE(0, e.SavePoint());
        EXPECT_EQ(5, getZELLastError());
        EXPECT_EQ(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &e.point()));
    }
    {
        Faults faults("connect_fail=112");
        ZELHandle h = nullptr;
        EXPECT_NE(0, ZELConnectEx("", 0, "", "", &h, nullptr));
        EXPECT_EQ(112, getZELLastError());
        EXPECT_EQ(nullptr, h);
    }
    {
        Faults faults("nolock=1");
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        EXPECT_NE(0, ZELUpdateRecoverySetSettings(e.handle(), e.node(), 3));
        EXPECT_EQ(ZEL_RC_LOCK_NOT_SUPPORT, getZELLastError());
        EXPECT_NE(0, e.NewImage(1, 1, 1 << 20, true));
        EXPECT_EQ(ZEL_RC_IMAGE_LOCK_NOT_SUPPORT, getZELLastError());
        EXPECT_EQ(0xF0000028u, static_cast<unsigned>(getZELLastError()));
    }
}

// The option block names the format; without one a connection is a
// server's (format 3) when it names a server host, else a plain session
// (2), whatever the destination already holds. The recovery points' names
// follow.
TEST(EngineFormat, TheOptionBlockElseTheServerHostNamesTheFormat) {
    struct Case {
        const char* name;
        int blockFormat;    // the option block's formatType, or 0 for none
        const char* host;
        bool serverLayout;  // the node already keeps recovery points in ZIzire
        const char* point;  // the name of the new recovery point
    };
    const Case cases[] = {
        {"no block", 0, "", false, "S0000000001"},
        {"no block, server host", 0, "rps1", false, "ZIzire/S0000000001"},
        {"no block, node already in ZIzire", 0, "", true, "S0000000001"},
        {"plain session block beside a server host", ZEL_TROV_F, "rps1", false, "S0000000001"},
        {"server block", ZEL_RPS_F, "rps1", false, "ZIzire/S0000000001"},
        {"data store block", ZEL_DEDUP_F, "rps1", false, "ZIzire/S0000000001"},
        {"advanced session block", ZEL_SLICE_F, "", false, "ZIzire/S0000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trovtest::TempDir dir;
        if (c.serverLayout) {
            ASSERT_EQ(0, trovtest::Sh("mkdir -p " + trovtest::Quote(dir.path() + "/node1/ZIzire")));
        }
        ZELOptions options{};
        options.formatType = static_cast<ZEL_OUT_FORMAT>(c.blockFormat);
        Engine e(dir.path(), c.blockFormat ? &options : nullptr, c.host);
        ASSERT_EQ(0, e.NewPoint());
        EXPECT_STREQ(c.point, e.point().recoveryPointName);
        EXPECT_TRUE(trovtest::Exists(e.pointDir()));
    }
}

// The engine's clock can be told to run elsewhere: a recovery set started
// two days ago has not started today; recovery-set settings refused on
// request.
TEST(EngineFaults, ClockOffsetAndRefusedSettings) {
    trovtest::TempDir dir;
    {
        Faults faults("clock_offset=-172800");
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, ZELUpdateRecoverySet(e.handle(), e.node(), &e.point(), 1));
        ASSERT_EQ(0, e.SavePoint());
    }
    const std::string node = dir.path() + "/node1";
    const UINT32 now = static_cast<UINT32>(time(nullptr));
    EXPECT_EQ(0, ZELCheckRecoverySetStartRanToday(node.c_str(), now, 0));
    EXPECT_EQ(1, ZELCheckRecoverySetStartRanToday(node.c_str(), now - 172800, 0));
    {
        Faults faults("settings_fail=2019");
        Engine e(dir.path());
        EXPECT_NE(0, ZELUpdateRecoverySetSettings(e.handle(), e.node(), 2));
        EXPECT_EQ(ZEL_RC_LOCK_NOT_SUPPORT, getZELLastError());
    }
    Engine e(dir.path());
    EXPECT_EQ(0, ZELUpdateRecoverySetSettings(e.handle(), e.node(), 2));
}

TEST(EngineFaults, CloseFailureAndSlowWrites) {
    trovtest::TempDir dir;
    {
        Faults faults("close_image_fail=28");
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
        EXPECT_NE(0, e.CloseImage());
        EXPECT_EQ(28, getZELLastError());
        EXPECT_NE(0, ZELCheckJobResult(e.handle()));
    }
    {
        Faults faults("slow_write_ms=150");
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ASSERT_EQ(0, e.Write(0, Data(65536, 1)));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 150);
        ASSERT_EQ(0, e.CloseImage());
    }
}

TEST(EngineFaults, TraceRecordsTheCallsInOrder) {
    trovtest::TempDir dir;
    Faults faults("trace=" + (dir / "trace"));
    {
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint());
    }
    std::vector<std::string> calls;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(dir / "trace")))
        if (!line.empty() && line[0] != ' ') calls.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ((std::vector<std::string>{"ZELConnectEx", "ZELSetRootPath", "ZELCreateRecoveryPoint",
                                        "ZELCreateVolumeImage", "ZELSaveImageIndex", "ZELCloseVolumeImage",
                                        "ZELSaveRecoveryPoint", "ZELCloseRecoveryPoint", "ZELDisconnect"}),
              calls);
}

// With trace_clock=1 every line starts with a CLOCK_MONOTONIC stamp taken
// during the call, in order; trace_writes=1 adds each image write.
TEST(EngineFaults, TraceClockStampsEveryLine) {
    trovtest::TempDir dir;
    Faults faults("trace=" + (dir / "trace") + ",trace_clock=1,trace_writes=1");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    {
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
        ASSERT_EQ(0, e.Write(65536, Data(65536, 7)));
        ASSERT_EQ(0, e.CloseImage());
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double start = t0.tv_sec + t0.tv_nsec / 1e9, end = t1.tv_sec + t1.tv_nsec / 1e9;
    double last = start;
    std::vector<std::string> calls;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(dir / "trace"))) {
        const size_t blank = line.find(' ');
        ASSERT_NE(std::string::npos, blank) << line;
        const double stamp = atof(line.substr(0, blank).c_str());
        EXPECT_LE(last, stamp) << line;
        EXPECT_LE(stamp, end) << line;
        last = stamp;
        if (line[blank + 1] != ' ') calls.push_back(line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1));
        if (line.compare(blank + 1, 8, "  write ") == 0) calls.push_back("write" + line.substr(line.find(" offset=")));
    }
    EXPECT_EQ((std::vector<std::string>{"ZELConnectEx", "ZELSetRootPath", "ZELCreateRecoveryPoint",
                                        "ZELCreateVolumeImage", "ZELSaveImageIndex",
                                        "write offset=65536 length=65536", "ZELCloseVolumeImage",
                                        "ZELDisconnect"}),
              calls);
}

// A job held at its second write and killed there leaves a recovery point
// that every reader takes for incomplete.
TEST(EngineFaults, KilledWriterLeavesAnIncompleteRecoveryPoint) {
    trovtest::TempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    {
        Engine e(root);
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, 1, 4 << 20, true));
        ASSERT_EQ(0, e.Write(0, Data(65536, 1)));
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TROV_ZEL_FAULTS", ("hold_write=2,hold_dir=" + dir.path()).c_str(), 1);
        ZELHandle h = nullptr;
        ZELConnectEx("", 0, "", "", &h, nullptr);
        ZELSetRootPath(h, root.c_str());
        ZELTargetMachineDef node{};
        strcpy(node.nodename, "node1");
        ZELRecoveryPointDef point{};
        ZELCreateRecoveryPoint(h, node, &point);
        ZELDiskCreateParams params{};
        std::vector<UINT8> vol = zeltest::Guid(1);
        memcpy(params.volumeID, vol.data(), 16);
        params.capacity = 4 << 20;
        params.createFlag = ZEL_DISK_CREATE;
        ZELCreateVolumeImage(h, (root + "/node1/" + point.recoveryPointName + "/INCR").c_str(), &params);
        std::vector<UINT8> index(ZEL_IMAGE_INDEX_SIZE, 0);
        UINT64 size = 4 << 20;
        memcpy(&index[ZEL_INDEX_DEVICE_SIZE], &size, 8);
        ZELSaveImageIndex(h, index.data());
        std::vector<uint8_t> block(65536, 7);
        for (int i = 0; i < 4; ++i) ZELWriteBlockEx(h, block.data(), 65536, static_cast<UINT64>(i) * 65536, 0);
        _exit(0);
    }
    for (int i = 0; i < 2000 && !trovtest::Exists(dir / "held-2"); ++i) usleep(5000);
    ASSERT_TRUE(trovtest::Exists(dir / "held-2"));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));

    const std::string point = root + "/node1/S0000000002";
    zelstore::PointInfo info;
    ASSERT_EQ(0, zelstore::ReadPointInfo(point, info));
    EXPECT_EQ(zelstore::PointState::Open, info.state);
    ZELHandle h = nullptr;
    EXPECT_NE(0, ConnectSesssionDataEx2(point.c_str(), "", &h, nullptr));
    EXPECT_EQ(ZEL_RC_BAD_STATE, getZELLastError());
    ZELRecoveryPointConfigDef config{};
    EXPECT_NE(0, GetRecoveryPointInfo(point.c_str(), &config));
    trovtest::ShResult list = trovtest::ShCapture(trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " list " + trovtest::Quote(root));
    EXPECT_NE(std::string::npos, list.output.find("S0000000002  INCOMPLETE (open)")) << list.output;
    EXPECT_NE(std::string::npos, list.output.find("incremental  4.0 MiB (4194304 bytes)  stored")) << list.output;
    EXPECT_EQ(1, trovtest::Sh(trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " verify " + trovtest::Quote(point) + " >/dev/null 2>&1"));
    // The next job counts one complete recovery point and builds nothing on
    // the broken one: its incremental image builds on the complete one.
    Engine next(root);
    ASSERT_EQ(0, next.NewPoint());
    EXPECT_STREQ("S0000000003", next.point().recoveryPointName);
    EXPECT_EQ(1, ZELCheckRecoveryEmpty(next.handle(), &next.point()));
    ASSERT_EQ(0, next.NewImage(1, 3, 4 << 20, false)) << getZELLastError();
    ASSERT_EQ(0, next.CloseImage());
    const std::string backing = zeltest::QemuInfo(next.ImagePath(1));
    EXPECT_NE(std::string::npos, backing.find("\"backing-filename\": \"../S0000000001/")) << backing;
}

}  // namespace
