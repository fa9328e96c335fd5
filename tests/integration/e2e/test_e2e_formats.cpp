// End to end on every output format a job script can name: a plain session
// (format 2), a recovery-point server's data store (3), a de-duplicating data
// store (4) and an advanced session (5), each without compression and
// encryption, with compression only and with encryption only. A full, an
// incremental after edits and a verify; every recovery point restored through
// its chain with qemu-img and compared file by file; the incremental made as
// one, holding only changed units and naming its parent as backing file;
// asynchronous writing as compression or encryption and the format call for
// it. On the data stores also the writing lock, the node lock, the catalogue
// with the session key file, the data store's record on the node and the
// bandwidth policy around the job.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "QZLckWrapper.h"
#include "chainchecks.h"
#include "trovcpp/unique_fd.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_formats {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using trovtest::BackupvolSandbox;
using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::ShOutput;
using e2e::Edit;
using e2e::ExpectBackedBy;
using e2e::ExpectGoodJob;
using e2e::ExpectOnlyChangedUnits;
using e2e::ExpectRestored;
using e2e::Explain;
using e2e::Populate;

namespace {

constexpr int kVolumeMib = 32;
constexpr const char* kDataStoreUuid = "5a7e0d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f";
constexpr const char* kJobUuid = "b0a7c0de-0000-4000-8000-00000000e2e0";
// Every day, all day, far above what the job moves.
constexpr const char* kPolicy =
    "1,00:00,23:59,100000;2,00:00,23:59,100000;3,00:00,23:59,100000;4,00:00,23:59,100000;"
    "5,00:00,23:59,100000;6,00:00,23:59,100000;7,00:00,23:59,100000";

// The session password as a job script carries it.
std::string EncryptedPassword(const std::string& password) {
    std::string text = ShOutput("printf '%s\\n' " + Quote(password) + " | " +
                                Quote(trovtest::BuildDir() + "/bin/trovencpasswd"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

enum class Extra { None, Compressed, Encrypted };

struct FormatRow {
    const char* name;
    int format;
    Extra extra;
    std::vector<int> summary;  // the job-result messages after 12012
    int verifyAsFull;          // the message of a verify made full, or 0
};

void PrintTo(const FormatRow& row, std::ostream* os) { *os << row.name; }

// A de-duplicating data store takes no verify backup (12044), with or
// without compression and encryption.
const FormatRow kRows[] = {
    {"Format2", 2, Extra::None, {12021}, 0},
    {"Format2Compressed", 2, Extra::Compressed, {12021}, 0},
    {"Format2Encrypted", 2, Extra::Encrypted, {12021}, 0},
    {"Format3", 3, Extra::None, {12038}, 0},
    {"Format3Compressed", 3, Extra::Compressed, {12038, 12041}, 0},
    {"Format3Encrypted", 3, Extra::Encrypted, {12038}, 0},
    {"Format4", 4, Extra::None, {12038, 12039, 12043}, 12044},
    {"Format4Compressed", 4, Extra::Compressed, {12038, 12039, 12040, 12043}, 12044},
    {"Format4Encrypted", 4, Extra::Encrypted, {12038, 12039, 12043}, 12044},
    {"Format5", 5, Extra::None, {12021}, 0},
    {"Format5Compressed", 5, Extra::Compressed, {12021}, 0},
    {"Format5Encrypted", 5, Extra::Encrypted, {12021}, 0},
};

bool DataStore(const FormatRow& row) { return row.format == 3 || row.format == 4; }

// Asynchronous writing needs compression or encryption and a destination
// that is no data store, whether or not the engine got the option block.
const char* AsyncWrite(const FormatRow& row) {
    return row.extra != Extra::None && !DataStore(row) ? "ASYNC WRITE IS ENABLED." : "ASYNC WRITE IS DISABLED.";
}

std::map<std::string, std::string> Keys(const FormatRow& row) {
    std::map<std::string, std::string> keys = {{"uuid", kJobUuid}};
    // Both data stores lie behind a recovery-point server.
    if (DataStore(row)) keys["rpsserver"] = "rps.e2e.test";
    if (row.format == 4) keys["dsenablededup"] = "1";
    if (row.format == 5) keys["sessionformat"] = "1";
    if (DataStore(row)) {
        keys["dsuuid"] = kDataStoreUuid;
        keys["dsname"] = "store1";
        keys["throttling"] = kPolicy;
    }
    if (row.extra == Extra::Compressed) keys["compression"] = "1";
    if (row.extra == Extra::Encrypted) {
        keys["encryptalgo"] = "AES256";
        keys["encryptpasswd"] = EncryptedPassword("e2e-secret");
    }
    return keys;
}

// The information messages of a good job: head (announcements and type),
// the volume's (on a data store with the bandwidth the policy schedules,
// 12049), the result and the row's summary.
std::vector<int> Codes(const FormatRow& row, std::vector<int> head) {
    head.push_back(12019);
    if (DataStore(row)) head.push_back(12049);
    head.insert(head.end(), {12020, 12012});
    head.insert(head.end(), row.summary.begin(), row.summary.end());
    return head;
}

// The session number the job-result record holds: "ZIzire/" cut off on a
// data store only.
std::string SessionNo(const FormatRow& row, const std::string& point) {
    return row.format == 5 ? "ZIzire/" + point : point;
}

// What a data store's job leaves beside its images: the catalogue naming
// the session and the job's format, the session key file of an encrypted
// job, the node's size. Other formats write no catalogue.
void ExpectCatalogue(const e2e::WholeJob& job, const FormatRow& row, const e2e::JobOutcome& outcome,
                     const std::string& point, int sessions) {
    const std::string dir = job.SessionDirectory() + "/" + point;
    if (!DataStore(row)) {
        EXPECT_FALSE(trovtest::Exists(dir + "/BackupInfo.xml")) << dir;
        EXPECT_FALSE(trovtest::Exists(dir + "/TROVSess.KF")) << dir;
        return;
    }
    const std::string xml = ReadFile(dir + "/BackupInfo.xml");
    JOB_RESULT record{};
    ASSERT_TRUE(outcome.Record(record));
    EXPECT_THAT(xml, HasSubstr("<SessionGUID>" + std::string(record.sessionGuid) + "</SessionGUID>"));
    EXPECT_THAT(xml, HasSubstr("<RecoveryPoint>ZIzire/" + point + "</RecoveryPoint>"));
    EXPECT_THAT(xml, HasSubstr("<DataStoreUUID>" + std::string(kDataStoreUuid) + "</DataStoreUUID>"));
    EXPECT_THAT(xml, HasSubstr("<Format>" + std::to_string(row.format) + "</Format>"));
    EXPECT_EQ(row.extra == Extra::Encrypted, trovtest::Exists(dir + "/TROVSess.KF")) << dir;
    EXPECT_THAT(trovtest::SplitLines(ReadFile(job.NodeDirectory() + "/zel.nodesize")),
                Contains("sessions=" + std::to_string(sessions)));
    EXPECT_EQ("DATASTORE_UUID=" + std::string(kDataStoreUuid),
              trovtest::SplitLines(ReadFile("/var/lib/trov_cache/backup.bat")).at(0));
    // The writing lock around the job, the bandwidth policy added and
    // removed.
    EXPECT_THAT(outcome.debugLog, HasSubstr("QZWritingDestinationBegin: writing lock of " + job.NodeDirectory()));
    EXPECT_THAT(outcome.debugLog, HasSubstr("ZELAddThrottlingPolicy: Add policy " + std::string(kPolicy)));
    EXPECT_THAT(outcome.debugLog, HasSubstr("ZELRemoveThrottlingPolicy: Remove policy of " + std::string(kJobUuid)));
    EXPECT_TRUE(trovtest::FileLockable(job.NodeDirectory() + "/.qzwriting.lck"));
}

class E2eFormats : public ::testing::TestWithParam<FormatRow> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

}  // namespace

TEST_P(E2eFormats, FullIncrementalVerifyRestoreToTheVolumeAtEachSnapshot) {
    const FormatRow& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        job.UseFormatLayout(row.format);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        const auto keys = Keys(row);

        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
        ASSERT_EQ(0, full.status) << Explain(full);
        ExpectGoodJob(full, Codes(row, {13003, 12011, 12015}), SessionNo(row, "S0000000001"));
        EXPECT_THAT(full.debugLog, HasSubstr(AsyncWrite(row)));
        ASSERT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000001"));
        const std::string fullCopy = ExpectRestored(job, vol, "S0000000001", atFull);
        EXPECT_EQ("", e2e::BackingFile(job.Images("S0000000001").at(0)));
        e2e::ExpectSessionFiles(job, vol, "S0000000001");
        ExpectCatalogue(job, row, full, "S0000000001", 1);
        EXPECT_EQ("", job.WhatIsLeft());

        Edit(vol);
        const auto atIncremental = vol.Manifest();
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, inc.status) << Explain(inc);
        ExpectGoodJob(inc, Codes(row, {13003, 12011, 12016}), SessionNo(row, "S0000000002"));
        const std::string incCopy = ExpectRestored(job, vol, "S0000000002", atIncremental);
        ASSERT_EQ(1u, job.Images("S0000000002").size());
        const std::string incImage = job.Images("S0000000002").at(0);
        ExpectBackedBy(incImage, "S0000000001");
        ExpectOnlyChangedUnits(incImage, fullCopy, incCopy, static_cast<uint64_t>(kVolumeMib) << 20);
        e2e::ExpectSessionFiles(job, vol, "S0000000002");
        ExpectCatalogue(job, row, inc, "S0000000002", 2);
        if (DataStore(row)) {
            // The node lock kept the session this one builds on.
            EXPECT_THAT(inc.debugLog, HasSubstr("KelvoBackupLock: session 1 of " + job.NodeDirectory() + " locked."));
        }
        EXPECT_EQ("", job.WhatIsLeft());

        const e2e::JobOutcome verify = job.Run(JOBTYPE_BACKUP_VERIFY, {&vol}, keys);
        ASSERT_EQ(0, verify.status) << Explain(verify);
        if (row.verifyAsFull) {
            // A de-duplicating data store takes no verify backup.
            ExpectGoodJob(verify, Codes(row, {13003, 12011, row.verifyAsFull, 12015}),
                          SessionNo(row, "S0000000003"));
        } else {
            ExpectGoodJob(verify, Codes(row, {13003, 12011, 12017}), SessionNo(row, "S0000000003"));
        }
        ExpectRestored(job, vol, "S0000000003", atIncremental);
        if (row.verifyAsFull) {
            EXPECT_EQ("", e2e::BackingFile(job.Images("S0000000003").at(0)));
        } else {
            ExpectBackedBy(job.Images("S0000000003").at(0), "S0000000002");
        }
        EXPECT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000001", "S0000000002", "S0000000003"));
        ExpectCatalogue(job, row, verify, "S0000000003", 3);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eFormats, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FormatRow>& info) { return std::string(info.param.name); });

namespace {

// A record lock of another process on a lock file of the lock library
// (held while the object lives): the whole file with a holder record, or
// one byte.
class HeldLock {
public:
    HeldLock(const std::string& path, off_t start, off_t length, const WRITING_LCK_INFO* record = nullptr)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (!fd_) throw std::runtime_error("cannot open " + path);
        if (record && pwrite(fd_.get(), record, sizeof *record, 0) != static_cast<ssize_t>(sizeof *record))
            throw std::runtime_error("cannot write " + path);
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        lk.l_start = start;
        lk.l_len = length;
        if (fcntl(fd_.get(), F_OFD_SETLK, &lk) != 0) throw std::runtime_error("cannot lock " + path);
    }

private:
    trov::UniqueFd fd_;
};

WRITING_LCK_INFO Holder(UINT32 pid, const std::string& node) {
    WRITING_LCK_INFO info{};
    info.dwProcess = pid;
    for (size_t i = 0; i < node.size() && i + 1 < 260; ++i) info.szNode[i] = static_cast<UINT16>(node[i]);
    return info;
}

// A refused job: its exit status, the error messages in order ending with
// the common failure message, no recovery point made, the bandwidth policy
// removed all the same, nothing left behind.
void ExpectRefused(e2e::WholeJob& job, const e2e::JobOutcome& out, int status, const std::vector<int>& errors,
                   const std::vector<std::string>& points) {
    EXPECT_EQ(status, out.status) << Explain(out);
    std::vector<int> codes;
    for (const e2e::ActivityLine& line : out.Errors()) codes.push_back(line.code);
    EXPECT_EQ(errors, codes);
    EXPECT_THAT(out.InfoCodes(), Not(Contains(12012)));
    EXPECT_EQ("", out.jobResult);
    EXPECT_EQ(points, job.RecoveryPoints());
    EXPECT_THAT(out.debugLog, HasSubstr("ZELRemoveThrottlingPolicy: Remove policy of " + std::string(kJobUuid)));
    EXPECT_EQ("", job.WhatIsLeft());
}

}  // namespace

// The locks of a recovery-point server's data store refuse a job: the
// destination's writing lock held by another job (2047, naming it) or by a
// holder the library cannot name (2046), and the node being deleted while
// an incremental would build on its last session (2041). Every refused job
// removes its bandwidth policy, also when it never came as far as adding it.
TEST(E2eFormatLocks, Format3WritingAndNodeLocksRefuseTheJob) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        job.UseFormatLayout(3);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        const auto keys = Keys({"Format3", 3, Extra::None, {}, 0});
        ASSERT_EQ(0, trovtest::Sh("mkdir -p " + Quote(job.NodeDirectory())));
        const std::string writingLock = job.NodeDirectory() + "/.qzwriting.lck";
        {
            const WRITING_LCK_INFO other = Holder(4242, "other-node");
            HeldLock held(writingLock, 0, 0, &other);
            const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
            ExpectRefused(job, out, QZ_LCK_HELD, {2047, 2003}, {});
            ASSERT_FALSE(out.Errors().empty());
            EXPECT_THAT(out.Errors().front().text, HasSubstr("4242"));
            EXPECT_THAT(out.Errors().front().text, HasSubstr("other-node"));
            EXPECT_THAT(out.debugLog, HasSubstr("it was locked by job type [0] process [4242] node [other-node]"));
        }
        {
            const WRITING_LCK_INFO nobody = Holder(0, "");
            HeldLock held(writingLock, 0, 0, &nobody);
            ExpectRefused(job, job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys), QZ_LCK_HELD, {2046, 2003}, {});
        }
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
        ASSERT_EQ(0, full.status) << Explain(full);
        {
            // A deletion of the node holds byte 0 of its lock file.
            HeldLock deleting(job.NodeDirectory() + "/.kelvo.lck", 0, 1);
            vol.WriteFile("docs/late", 30000, 5);
            vol.Settle();
            const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
            ExpectRefused(job, out, 255, {2041, 2003}, {"S0000000001"});
            EXPECT_THAT(out.debugLog, HasSubstr("Failed lock reason is node under deletion."));
        }
        // Nothing of the refusals stays: the next incremental builds on the
        // full.
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, inc.status) << Explain(inc);
        EXPECT_THAT(inc.InfoCodes(), Contains(12016));
        EXPECT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000001", "S0000000002"));
    });
}

namespace {

constexpr long long kTwoDays = 2 * 86400;

// The recovery points that start the node's recovery sets, as the engine
// keeps them.
std::vector<std::string> RecoverySets(const e2e::WholeJob& job) {
    return trovtest::SplitLines(ReadFile(job.SessionDirectory() + "/zel.recoverysets"));
}

std::vector<int> GoodCodes(std::vector<int> head) {
    head.insert(head.end(), {12019, 12020, 12012, 12021});
    return head;
}

}  // namespace

// Recovery sets on a plain destination, one set kept: the first backup
// starts a set (an asked incremental is made full, 12025); a backup of the
// same set continues it; a later backup whose set began on another day
// (the engine's clock told so) starts a new set: the expired set goes
// first (12028, then 12027 naming its first and last recovery point), and
// the asked incremental becomes full (12018); a backup on the day its set
// began continues that set.
TEST(E2eRecoverySet, RecoverySetStartsExpiresAndContinues) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        std::map<std::string, std::string> keys = {{"recoverysetcount", "1"}, {"managerecoverysets", "1"}};

        box.env()["TROV_ZEL_FAULTS"] = "clock_offset=-" + std::to_string(kTwoDays);
        const e2e::JobOutcome first = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, first.status) << Explain(first);
        ExpectGoodJob(first, GoodCodes({13003, 12011, 12025, 12015}), "S0000000001");
        EXPECT_THAT(RecoverySets(job), ::testing::ElementsAre("S0000000001"));
        EXPECT_THAT(trovtest::SplitLines(ReadFile(job.NodeDirectory() + "/zel.recoverysets.cfg")),
                    Contains("count=1"));

        Edit(vol);
        const e2e::JobOutcome same = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, same.status) << Explain(same);
        ExpectGoodJob(same, GoodCodes({13003, 12011, 12016}), "S0000000002");
        EXPECT_THAT(RecoverySets(job), ::testing::ElementsAre("S0000000001"));

        box.env()["TROV_ZEL_FAULTS"] = std::nullopt;
        keys["recoverysetstartflag"] = "1";
        vol.WriteFile("docs/day-three", 40000, 33);
        vol.Settle();
        const auto atNewSet = vol.Manifest();
        const e2e::JobOutcome next = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, next.status) << Explain(next);
        ExpectGoodJob(next, GoodCodes({12028, 12027, 13003, 12011, 12018, 12015}), "S0000000003");
        std::string removed;
        for (const e2e::ActivityLine& line : next.activity)
            if (line.code == 12027) removed = line.text;
        EXPECT_THAT(removed, HasSubstr("S0000000001"));
        EXPECT_THAT(removed, HasSubstr("S0000000002"));
        EXPECT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000003"));
        EXPECT_THAT(RecoverySets(job), ::testing::ElementsAre("S0000000003"));
        ExpectRestored(job, vol, "S0000000003", atNewSet);
        EXPECT_EQ("", job.WhatIsLeft());

        vol.WriteFile("docs/same-day", 40000, 34);
        vol.Settle();
        const auto atSameDay = vol.Manifest();
        const e2e::JobOutcome sameDay = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, sameDay.status) << Explain(sameDay);
        ExpectGoodJob(sameDay, GoodCodes({13003, 12011, 12016}), "S0000000004");
        EXPECT_THAT(RecoverySets(job), ::testing::ElementsAre("S0000000003"));
        ExpectRestored(job, vol, "S0000000004", atSameDay);
        ExpectBackedBy(job.Images("S0000000004").at(0), "S0000000003");
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// A recovery point that starts a set and then fails to be saved leaves the
// set recorded; the next recovery point gets its number again, the engine
// answers 1001, and the job finds its own name as the newest set's start:
// the asked incremental is made full (12018). Then recovery-set settings
// the engine refuses: for a destination that cannot lock files (2019) the
// job fails with 2019, any other refusal only lets the job go on.
TEST(E2eRecoverySet, RecoverySetCheckOnAReusedNumberAndRefusedSettings) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        const std::string trace = job.Dir() + "/zel.trace";

        box.env()["TROV_ZEL_FAULTS"] = "clock_offset=-" + std::to_string(kTwoDays);
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << Explain(full);

        box.env()["TROV_ZEL_FAULTS"] = "save_fail=5";
        vol.WriteFile("docs/lost", 40000, 41);
        vol.Settle();
        const e2e::JobOutcome unsaved = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, {{"recoverysetstartflag", "1"}});
        EXPECT_EQ(255, unsaved.status) << Explain(unsaved);
        EXPECT_THAT(unsaved.InfoCodes(), Contains(12018));
        EXPECT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000001"));
        EXPECT_THAT(RecoverySets(job), ::testing::ElementsAre("S0000000001", "S0000000002"));

        box.env()["TROV_ZEL_FAULTS"] = "trace=" + trace;
        const auto atAgain = vol.Manifest();
        const e2e::JobOutcome again = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, again.status) << Explain(again);
        EXPECT_THAT(trovtest::SplitLines(ReadFile(trace)), Contains("ZELCreateRecoveryPoint S0000000002 rc=1001"));
        ExpectGoodJob(again, GoodCodes({13003, 12011, 12018, 12015}), "S0000000002");
        ExpectRestored(job, vol, "S0000000002", atAgain);
        EXPECT_EQ("", job.WhatIsLeft());

        box.env()["TROV_ZEL_FAULTS"] = "settings_fail=2019";
        const e2e::JobOutcome refused = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, {{"recoverysetcount", "2"}});
        EXPECT_EQ(2019 & 0xff, refused.status) << Explain(refused);
        std::vector<int> errors;
        for (const e2e::ActivityLine& line : refused.Errors()) errors.push_back(line.code);
        EXPECT_THAT(errors, ::testing::ElementsAre(2019, 2003));
        EXPECT_EQ("", refused.jobResult);
        EXPECT_THAT(job.RecoveryPoints(), ::testing::ElementsAre("S0000000001", "S0000000002"));
        EXPECT_EQ("", job.WhatIsLeft());

        box.env()["TROV_ZEL_FAULTS"] = "settings_fail=5";
        const e2e::JobOutcome ignored = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, {{"recoverysetcount", "2"}});
        ASSERT_EQ(0, ignored.status) << Explain(ignored);
        ExpectGoodJob(ignored, GoodCodes({13003, 12011, 12016}), "S0000000003");
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_formats
