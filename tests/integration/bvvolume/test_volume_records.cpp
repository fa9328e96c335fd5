// What a volume's backup leaves besides its images: the sizes of the
// volume object (against dumpe2fs), the volume's entry of the volume list
// (total size, file-system UUID, member list, snapshot time, against the
// file systems' own tools), the job monitor after the volume, the cached
// engine handle; the writer chosen per volume (the asynchronous one only
// when allowed, not for verify and with a bitmap from block 0) with the
// remote read-ahead around each member; and a recovery-point server
// destination, whose sizes count the 64 KiB chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "trovtest.h"
#include "volumejobs.h"

namespace test_volume_records {

using ::testing::HasSubstr;
using trovtest::Quote;
using trovtest::RunBackupvolSandbox;
using trovtest::ShOutput;
using trovtest::SplitLines;
using volumejobs::HexDigits;
using volumejobs::JobRun;
using volumejobs::TestVolume;
using volumejobs::TraceEvent;
using volumejobs::VolumeJobs;
using volumejobs::VolumeOutcome;

namespace {

constexpr int kFull = 3, kIncr = 4, kVerify = 5;

// A field of "dumpe2fs -h" or "btrfs inspect-internal dump-super".
std::string Field(const std::string& command, const std::string& name) {
    for (const std::string& line : SplitLines(ShOutput(command))) {
        if (line.rfind(name, 0) != 0) continue;
        std::string value = line.substr(name.size());
        value.erase(0, value.find_first_not_of(" \t:"));
        return value;
    }
    return "";
}

unsigned long long Ext4UsedBytes(const std::string& dev) {
    const std::string cmd = "dumpe2fs -h " + Quote(dev) + " 2>/dev/null";
    const unsigned long long blocks = std::stoull(Field(cmd, "Block count"));
    const unsigned long long free = std::stoull(Field(cmd, "Free blocks"));
    return (blocks - free) * std::stoull(Field(cmd, "Block size"));
}

int CountLines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(VolumeRecords, SizesVolumeEntriesAndMonitor) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 128);
        TestVolume pool("pool", "btrfs-raid1", 256);
        for (unsigned i = 0; i < 5; ++i) {
            data.WriteData("d" + std::to_string(i), 400000 + i * 1000, i);
            pool.WriteData("p" + std::to_string(i), 300000, 10 + i);
        }
        jobs.Script({&data, &pool});
        const time_t before = time(nullptr);
        JobRun run = jobs.Run();
        const time_t after = time(nullptr);
        ASSERT_EQ(0, run.status) << run.out << run.err;

        const std::string dev = data.devices()[0];
        const VolumeOutcome& d = run.volumes[data.mountPoint()];
        EXPECT_EQ(Ext4UsedBytes(dev), d.protectedSize) << "the used blocks the file system counts";
        EXPECT_EQ(d.protectedSize, d.processSize) << "a full backup processes every used block";
        EXPECT_LE(d.processSize, d.replicateSize) << "the transfer estimate covers whole 64 KiB chunks";
        EXPECT_EQ(std::stoull(ShOutput("blockdev --getsize64 " + Quote(dev))), d.totalSize);
        EXPECT_EQ(HexDigits(ShOutput("blkid -s UUID -o value " + Quote(dev))), d.fsUuid);
        EXPECT_EQ("-", d.raidInfo) << "a volume of one member has no member list";
        EXPECT_LE(before, d.snapshotTime);
        EXPECT_GE(after, d.snapshotTime);
        EXPECT_EQ(210u, d.phase);
        EXPECT_EQ(1u, d.status);
        EXPECT_EQ(d.est, d.xfer);
        EXPECT_EQ(d.replicateSize, d.est);
        EXPECT_EQ("4", d.progressPhases) << "the writer reports in phase 4";
        EXPECT_TRUE(d.cached);

        const VolumeOutcome& p = run.volumes[pool.mountPoint()];
        const std::string super = "btrfs inspect-internal dump-super " + Quote(pool.devices()[0]);
        EXPECT_EQ(std::stoull(Field(super, "total_bytes")), p.totalSize);
        EXPECT_EQ(HexDigits(Field(super, "fsid")), p.fsUuid);
        // The members in the order btrfs lists them.
        std::vector<std::string> listed;
        for (const std::string& line : SplitLines(ShOutput("btrfs filesystem show " + Quote(pool.mountPoint())))) {
            const size_t at = line.find(" path ");
            if (at != std::string::npos) listed.push_back(line.substr(at + 6));
        }
        ASSERT_EQ(2u, listed.size());
        EXPECT_EQ(listed[0] + "," + listed[1], p.raidInfo);
        EXPECT_LT(0u, p.protectedSize);
        EXPECT_EQ(p.protectedSize, p.processSize);
        EXPECT_EQ("4", p.progressPhases);
        EXPECT_EQ(1u, p.status);

        // An incremental copies what changed.
        data.WriteData("d1", 404000, 77);
        run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(kIncr, run.type(data.mountPoint()));
        const VolumeOutcome& i = run.volumes[data.mountPoint()];
        EXPECT_EQ(Ext4UsedBytes(dev), i.protectedSize);
        EXPECT_LT(0u, i.processSize);
        EXPECT_LT(i.processSize, i.protectedSize / 2);
        EXPECT_EQ(i.processSize, i.replicateSize);
    });
}

// The writer per volume: the asynchronous one only when the job allows it,
// the volume is no verify backup and its bitmap starts at block 0 (an ext4
// volume of 1 KiB blocks starts at block 1); the synchronous and verify
// writers read with the remote read-ahead, switched off after every member.
struct WriterRow {
    const char* name;
    const char* kind;
    bool allowed;
    int jobType;       // asked
    bool async;        // the asynchronous writer ran
    int readAheadLines;
};

void PrintTo(const WriterRow& r, std::ostream* os) { *os << r.name; }

class WriterChoice : public ::testing::TestWithParam<WriterRow> {};

TEST_P(WriterChoice, ChosenWriterAndReadAhead) {
    const WriterRow& row = GetParam();
    RunBackupvolSandbox([&](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", row.kind, 96);
        data.WriteData("f", 700000, 3);
        jobs.Script({&data});
        if (row.jobType != kFull) {
            ASSERT_EQ(0, jobs.Run().status);
        }
        if (row.allowed) box.env()["BVJOB_ASYNC"] = "1";
        jobs.ClearTraces();
        unlink((box.places().logs() + "/trov-job-1.log").c_str());
        jobs.Script({&data}, {{"jobtype", std::to_string(row.jobType)}});
        const JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(row.jobType, run.type(data.mountPoint()));
        bool async = false;
        for (const TraceEvent& e : jobs.Trace()) async |= e.text.rfind("ZELAsyncWaitWriteFinish", 0) == 0;
        EXPECT_EQ(row.async, async);
        EXPECT_EQ(row.readAheadLines,
                  CountLines(box.DebugLog(), "[RPC] Cannot enable readahead, connection not ready yet!"));
        const std::vector<std::string> points = jobs.RecoveryPoints();
        const std::string out = "/tmp/trovbv/restored";
        jobs.Restore(points.back(), jobs.Images(points.back())[0], out);
        EXPECT_EQ("", volumejobs::CheckExt4(out));
        EXPECT_EQ(data.Files(), volumejobs::Ext4Files(out));
    });
}

INSTANTIATE_TEST_SUITE_P(Table, WriterChoice,
                         ::testing::Values(WriterRow{"AllowedFull", "ext4", true, kFull, true, 1},
                                           WriterRow{"NotAllowed", "ext4", false, kFull, false, 2},
                                           WriterRow{"AllowedVerify", "ext4", true, kVerify, false, 2},
                                           WriterRow{"AllowedBitmapFromBlock1", "ext4-1k", true, kFull, false, 2}),
                         [](const ::testing::TestParamInfo<WriterRow>& info) { return std::string(info.param.name); });

// On a recovery-point server destination the sizes count the 64 KiB chunks
// the writers send, not the used blocks.
TEST(VolumeRecords, ServerDestinationCountsChunks) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 128);
        for (unsigned i = 0; i < 5; ++i) data.WriteData("d" + std::to_string(i), 70000 + i * 5000, i);
        jobs.Script({&data});
        JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        const VolumeOutcome local = run.volumes[data.mountPoint()];
        EXPECT_LT(local.protectedSize, local.replicateSize) << "the used blocks do not fill whole chunks";

        jobs.Script({&data}, {{"rpsserver", "rps.invalid"}, {"jobtype", "3"},
                              {"sessionlocation", jobs.Destination("server")}});
        run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        const VolumeOutcome& server = run.volumes[data.mountPoint()];
        EXPECT_EQ(local.replicateSize, server.protectedSize);
        EXPECT_EQ(local.replicateSize, server.processSize);
        EXPECT_EQ(local.replicateSize, server.replicateSize);
        ASSERT_EQ(1u, jobs.RecoveryPoints("server").size());
        EXPECT_EQ(0u, jobs.RecoveryPoints("server")[0].rfind("ZIzire/S", 0));
    });
}

}  // namespace

}  // namespace test_volume_records
