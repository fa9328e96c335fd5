// The job result: the 105-byte record and the summary messages from tables
// of their edge cases (golden bytes, encoded here field by field), and the
// whole operation through the engine stand-in and the job-result file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobfiles_test.h"
#include "jobresult.h"
#include "trovbackupvol.h"

namespace test_job_result {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using jobfilestest::DebugLog;
using jobfilestest::EngineConnection;
using jobfilestest::Node;
using jobfilestest::PutLE;
using jobfilestest::PutText;
using trovtest::ReadFile;
using trovtest::TempDir;

namespace {

constexpr UINT64 KiB = 1024;
constexpr UINT64 MiB = 1024 * KiB;

// The record as the agent reads it: little-endian fields at their offsets.
struct Golden {
    uint64_t readKiB;
    uint32_t readRate;
    uint64_t writtenKiB;
    uint32_t writeRate;
    uint32_t count;
    uint64_t protectedKiB;
    std::string sessionNo;
    std::string guid;

    std::string Bytes() const {
        std::string r(105, '\0');
        PutLE(r, 0, readKiB, 8);
        PutLE(r, 8, readRate, 4);
        PutLE(r, 12, writtenKiB, 8);
        PutLE(r, 20, writeRate, 4);
        PutLE(r, 24, count, 4);
        PutLE(r, 28, protectedKiB, 8);
        PutText(r, 36, sessionNo);
        PutText(r, 68, guid);
        return r;
    }
};

std::string RecordBytes(const JOB_RESULT& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

JOBSTAT Statistics(UINT64 total, UINT64 unique, UINT64 compressed, UINT64 meta) {
    JOBSTAT s{};
    s.TotalDataSize = total;
    s.UniqueDataSize = unique;
    s.CompressedDataSize = compressed;
    s.MetaDataSize = meta;
    return s;
}

// The activity lines the messages make with the program's texts.
std::vector<std::string> ActivityLines(const std::vector<JobSummaryMessage>& messages) {
    backupvoltest::ClearActivityLog();
    WriteSummaryMessages(messages);
    return trovtest::SplitLines(trovtest::Exists(backupvoltest::ActivityLogFile())
                                    ? ReadFile(backupvoltest::ActivityLogFile())
                                    : "");
}

const std::string kGuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A job monitor of the test's own in place of the segment.
class Monitor {
public:
    Monitor() : monitor_(std::make_unique<RECOVERYPOINT_MONITOR>()) {
        memset(monitor_.get(), 0, sizeof *monitor_);
        pRecoveryPointMonitor = monitor_.get();
    }
    ~Monitor() { pRecoveryPointMonitor = nullptr; }
    RECOVERYPOINT_MONITOR* operator->() { return monitor_.get(); }

private:
    std::unique_ptr<RECOVERYPOINT_MONITOR> monitor_;
};

// A complete recovery point of node under root.
void CompletePoint(const std::string& root, ZELTargetMachineDef node) {
    EngineConnection engine(root);
    ASSERT_TRUE(engine.ok());
    ZELRecoveryPointDef point{};
    ASSERT_EQ(0, ZELCreateRecoveryPoint(engine.handle(), node, &point));
    std::list<_MountedDevices> none;
    std::map<std::string, std::string> settings;
    ASSERT_EQ(0, ZELSaveRecoveryPoint(engine.handle(), node, &point, none, settings));
    ASSERT_EQ(0, ZELCloseRecoveryPoint(engine.handle()));
}

std::string JobResultFile() { return backupvoltest::WorkDir() + "/logs/linuxtrovjobres"; }

}  // namespace

TEST(JobResultRecord, GoldenBytesAndMessagesOfTheEdgeCases) {
    backupvoltest::WorkDir();  // the program's message texts
    struct Row {
        const char* name;
        JobResultFigures figures;
        Golden record;
        std::vector<std::string> lines;
    };
    auto figures = [](int format, bool compressed, UINT64 read, UINT64 written, int elapsed, JOBSTAT stats,
                      const std::string& name) {
        JobResultFigures f;
        f.format = format;
        f.compressed = compressed;
        f.readBytes = read;
        f.protectedBytes = 4096 * MiB + 1023;
        f.writtenBytes = written;
        f.elapsedSeconds = elapsed;
        f.statistics = stats;
        f.recoveryCount = 3;
        f.sessionName = name;
        f.sessionGuid = kGuid;
        return f;
    };
    const JOBSTAT none{};
    const std::vector<Row> rows = {
        {"600 KiB written in 60 s",
         figures(ZEL_TROV_F, false, 1200 * KiB, 600 * KiB, 60, none, "S0000000007"),
         {1200, 1200, 600, 600, 3, 4194304, "S0000000007", kGuid},
         {"1 12021 Data read: 1.2 MB; data written: 600.0 KB (50.00% saved). Read at 1.17 MB/min, written at 0.59 "
          "MB/min."}},
        {"5 KiB in 60 s is recorded as 11 and shown as 0.01; the read rate has no floor",
         figures(ZEL_TROV_F, false, 512, 5 * KiB, 60, none, "S0000000007"),
         {0, 0, 5, 11, 3, 4194304, "S0000000007", kGuid},
         {"1 12021 Data read: 512 bytes; data written: 5.0 KB (0.00% saved). Read at 0.00 MB/min, written at 0.01 "
          "MB/min."}},
        {"one second: the KiB counts times 60; equal sizes save nothing",
         figures(ZEL_SLICE_F, false, 10 * MiB, 10 * MiB, 1, none, "ZIzire/S0000000004"),
         {10240, 614400, 10240, 614400, 3, 4194304, "ZIzire/S0000000004", kGuid},
         {"1 12021 Data read: 10.0 MB; data written: 10.0 MB (0.00% saved). Read at 600.00 MB/min, written at "
          "600.00 MB/min."}},
        {"rates beyond the record's range are held at its top",
         figures(0, false, 1024 * 1024 * MiB, 0, 1, none, "S0000000001"),
         {1073741824, 4294967295u, 0, 11, 3, 4194304, "S0000000001", kGuid},
         {"1 12021 Data read: 1.0 TB; data written: 0   bytes (100.00% saved). Read at 4194304.00 MB/min, written "
          "at 0.01 MB/min."}},
        {"server session: the engine's compressed size is written, the name loses its prefix",
         figures(ZEL_RPS_F, true, 2 * MiB, 99 * MiB, 60, Statistics(2 * MiB, 2 * MiB, 1 * MiB, 16384),
                 "ZIzire/S0000000012"),
         {2048, 2048, 1024, 1024, 3, 4194304, "S0000000012", kGuid},
         {"1 12038 Data read: 2.0 MB at 2.00 MB/min.",
          "1 12041 Compression saved 50.00% of the data read; 1.0 MB written."}},
        {"server session without compression: no compression message",
         figures(ZEL_RPS_F, false, 2 * MiB, 0, 60, Statistics(2 * MiB, 2 * MiB, 3 * MiB, 0), "S0000000003"),
         {2048, 2048, 3072, 3072, 3, 4194304, "S0000000003", kGuid},
         {"1 12038 Data read: 2.0 MB at 2.00 MB/min."}},
        {"data store, compression off: the unique size and the de-duplication saving",
         figures(ZEL_DEDUP_F, false, 4 * MiB, 0, 60, Statistics(4 * MiB, 1 * MiB, 512 * KiB, 0),
                 "ZIzire/S0000000005"),
         {4096, 4096, 512, 512, 3, 4194304, "S0000000005", kGuid},
         {"1 12038 Data read: 4.0 MB at 4.00 MB/min.",
          "1 12039 De-duplication saved 75.00% of the data read; 1.0 MB of unique data.",
          "1 12043 Data written: 1.0 MB, 75.00% less than was read."}},
        {"data store, compression on",
         figures(ZEL_DEDUP_F, true, 4 * MiB, 0, 60, Statistics(4 * MiB, 1 * MiB, 256 * KiB, 0),
                 "ZIzire/S0000000005"),
         {4096, 4096, 256, 256, 3, 4194304, "S0000000005", kGuid},
         {"1 12038 Data read: 4.0 MB at 4.00 MB/min.",
          "1 12039 De-duplication saved 75.00% of the data read; 1.0 MB of unique data.",
          "1 12040 Compression saved a further 75.00% of the unique data; 256.0 KB written.",
          "1 12043 Data written: 256.0 KB, 93.75% less than was read."}},
        {"data store whose figures exceed the read size: no saving shown",
         figures(ZEL_DEDUP_F, true, 1 * MiB, 0, 60, Statistics(1 * MiB, 4 * MiB, 2 * MiB, 0),
                 "ZIzire/S0000000005"),
         {1024, 1024, 2048, 2048, 3, 4194304, "S0000000005", kGuid},
         {"1 12038 Data read: 1.0 MB at 1.00 MB/min.",
          "1 12039 De-duplication saved 0.00% of the data read; 4.0 MB of unique data.",
          "1 12040 Compression saved a further 50.00% of the unique data; 2.0 MB written.",
          "1 12043 Data written: 2.0 MB, 0.00% less than was read."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JobResultSummary summary = SummariseJobResult(row.figures);
        EXPECT_EQ(row.record.Bytes(), RecordBytes(summary.record));
        EXPECT_THAT(ActivityLines(summary.messages), ElementsAreArray(row.lines));
    }

    // Texts longer than their fields are cut, and the record stays
    // terminated.
    JobResultFigures f = figures(ZEL_TROV_F, false, 0, 0, 1, none, std::string(40, 'n'));
    f.sessionGuid = std::string(40, 'g');
    const JobResultSummary summary = SummariseJobResult(f);
    EXPECT_EQ(std::string(31, 'n'), std::string(summary.record.sessionNo));
    EXPECT_EQ(std::string(36, 'g'), std::string(summary.record.sessionGuid));
}

// The whole operation: figures from the job monitor and the engine, the
// messages in the activity log, the record appended to the job-result file.
TEST(BackupResult, AppendedFromTheMonitorAndTheEngine) {
    DebugLog log;
    TempDir root;
    const ZELTargetMachineDef node = Node("node1");
    CompletePoint(root.path(), node);
    unlink(JobResultFile().c_str());
    backupvoltest::ClearActivityLog();

    // No job monitor: nothing at all.
    EXPECT_EQ(-1, CreateBackupResult(nullptr, node, 0, 0, "S0000000001", kGuid.c_str()));
    EXPECT_THAT(log.Take(), HasSubstr("CreateBackupResult: Recovery Monitor is not exist already."));
    EXPECT_FALSE(trovtest::Exists(JobResultFile()));
    EXPECT_TRUE(backupvoltest::ActivityCodes().empty());

    Monitor monitor;
    monitor->ullProcessDataElapsedTime = (7ULL << 32) | 60;  // only the low 32 bits count
    monitor->processed_data_w = 600 * KiB;
    EngineConnection engine(root.path());
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(0, CreateBackupResult(engine.handle(), node, 1200 * KiB, 8 * MiB, "S0000000002", kGuid.c_str()));
    const std::string first = Golden{1200, 1200, 600, 600, 1, 8192, "S0000000002", kGuid}.Bytes();
    EXPECT_EQ(first, ReadFile(JobResultFile()));
    EXPECT_THAT(backupvoltest::ActivityCodes(), ElementsAre("1 12021"));

    // An elapsed time of 0 or below counts as one second; a failed count
    // leaves 0; the record is appended.
    for (const auto& [elapsed, logged] : {std::pair<UINT64, std::string>{0, "0"}, {0xffffffffULL, "-1"}}) {
        monitor->ullProcessDataElapsedTime = elapsed;
        EXPECT_EQ(0, CreateBackupResult(nullptr, node, 1 * KiB, 0, "S0000000002", kGuid.c_str()));
        EXPECT_THAT(log.Take(), HasSubstr("CreateBackupResult: elapsed time exception: " + logged + "."));
    }
    const std::string later = Golden{1, 60, 600, 36000, 0, 0, "S0000000002", kGuid}.Bytes();
    EXPECT_EQ(first + later + later, ReadFile(JobResultFile()));

    // A job-result file that cannot be appended to.
    unlink(JobResultFile().c_str());
    ASSERT_EQ(0, mkdir(JobResultFile().c_str(), 0755));
    EXPECT_EQ(-1, CreateBackupResult(engine.handle(), node, 0, 0, "S0000000002", kGuid.c_str()));
    rmdir(JobResultFile().c_str());
}

// Recovery-point-server formats: the engine's statistics, the node's session
// size, and the failures that write nothing.
TEST(BackupResult, ServerSessionsAddTheirSizeToTheNode) {
    DebugLog log;
    TempDir root;
    const ZELTargetMachineDef node = Node("node1[uuid-1]");
    ZELCompressOptions compress{};
    compress.compressLevel = 3;
    ZELOptions options{};
    options.formatType = ZEL_RPS_F;
    options.pCompressOpt = &compress;
    Monitor monitor;
    monitor->ullProcessDataElapsedTime = 60;
    unlink(JobResultFile().c_str());
    backupvoltest::ClearActivityLog();

    {
        // The engine knows no node of this connection yet: refused, nothing
        // written.
        EngineConnection engine(root.path(), &options);
        ASSERT_TRUE(engine.ok());
        EXPECT_EQ(-2, CreateBackupResult(engine.handle(), node, 2 * MiB, 0, "ZIzire/S0000000001", kGuid.c_str()));
        EXPECT_THAT(log.Take(), HasSubstr("CreateBackupResult: Failed to update node session size information."));
        EXPECT_FALSE(trovtest::Exists(JobResultFile()));
        EXPECT_TRUE(backupvoltest::ActivityCodes().empty());
    }
    {
        // A handle the engine does not know gives no statistics.
        ZELHandleStruct stranger{};
        stranger.pOptions = &options;
        EXPECT_EQ(-1, CreateBackupResult(&stranger, node, 2 * MiB, 0, "ZIzire/S0000000001", kGuid.c_str()));
        EXPECT_THAT(log.Take(), HasSubstr("CreateBackupResult: Failed to get job statistic information."));
        EXPECT_FALSE(trovtest::Exists(JobResultFile()));
    }
    EngineConnection engine(root.path(), &options);
    ZELRecoveryPointDef point{};
    ASSERT_EQ(0, ZELCreateRecoveryPoint(engine.handle(), node, &point));
    EXPECT_STREQ("ZIzire/S0000000001", point.recoveryPointName);
    EXPECT_EQ(0, CreateBackupResult(engine.handle(), node, 2 * MiB, 3 * MiB, point.recoveryPointName, kGuid.c_str()));
    EXPECT_THAT(log.Take(), HasSubstr("CreateBackupResult: read size: 2097152, total size: 0, compressed size: 0."));
    // Nothing stored yet: the engine's sizes are 0.
    EXPECT_EQ((Golden{2048, 2048, 0, 11, 0, 3072, "S0000000001", kGuid}.Bytes()), ReadFile(JobResultFile()));
    EXPECT_THAT(backupvoltest::ActivityCodes(), ElementsAre("1 12038", "1 12041"));
    EXPECT_THAT(ReadFile(root / "node1[uuid-1]/zel.nodesize"), HasSubstr("sessions=1\n"));
}

}  // namespace test_job_result
