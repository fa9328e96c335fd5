// Recovery points and recovery sets: numbering, layout per format, state,
// the parent checks, deletion.

#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libzel.h"
#include "store/files.h"
#include "store/keyvalue.h"
#include "store/layout.h"
#include "zeljobstate.h"
#include "zeltest.h"
#include "zelunicode.h"

using zeltest::Data;
using zeltest::Engine;

namespace {

// A complete recovery point with one image of disk 1 (session seed given).
void CompleteJob(const std::string& root, bool full, uint8_t session, PZELOptions options = nullptr,
                 const char* host = "", const std::string& exclude = "") {
    Engine e(root, options, host);
    ASSERT_EQ(0, e.NewPoint());
    ASSERT_EQ(0, e.NewImage(1, session, 4 << 20, full)) << getZELLastError();
    ASSERT_EQ(0, e.Write(0, Data(65536, session)));
    ASSERT_EQ(0, e.CloseImage());
    ASSERT_EQ(0, e.SavePoint(exclude));
}

std::string State(const std::string& dir) {
    zelstore::PointInfo info;
    if (zelstore::ReadPointInfo(dir, info)) return "none";
    return zelstore::PointStateText(info.state);
}

TEST(EnginePoints, NumberedOneAboveTheHighestAndSavedThenClosed) {
    trovtest::TempDir dir;
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    EXPECT_STREQ("S0000000001", e.point().recoveryPointName);
    EXPECT_EQ("open", State(e.pointDir()));
    EXPECT_EQ(0, ZELCheckRecoveryEmpty(e.handle(), &e.point()));
    // Out of order: closing an unsaved point, saving with an image open.
    EXPECT_NE(0, ZELCloseRecoveryPoint(e.handle()));
    EXPECT_EQ(ZEL_RC_BAD_STATE, getZELLastError());
    ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
    EXPECT_NE(0, e.SavePoint());
    ASSERT_EQ(0, e.CloseImage());
    ASSERT_EQ(0, e.SavePoint("/home/*.tmp"));
    EXPECT_EQ("closed", State(e.pointDir()));
    ZELRecoveryPointConfigDef config{};
    ASSERT_EQ(0, GetRecoveryPointInfo(e.pointDir().c_str(), &config));

    // Gaps are kept: the next number is one above the highest entry.
    ASSERT_EQ(0, mkdir((dir.path() + "/node1/S0000000007").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path() + "/node1/S123").c_str(), 0755));
    ASSERT_EQ(0, e.NewPoint());
    EXPECT_STREQ("S0000000008", e.point().recoveryPointName);
    EXPECT_EQ(1, ZELCheckRecoveryEmpty(e.handle(), &e.point()));  // S0000000007 is incomplete
    UINT32 count = 0;
    ASSERT_EQ(0, ZELGetRecoveryPointCount(e.handle(), e.node(), &count));
    EXPECT_EQ(1u, count);
    // An incomplete recovery point is no parent for anything.
    EXPECT_NE(0, GetRecoveryPointInfo((dir.path() + "/node1/S0000000007").c_str(), &config));
}

TEST(EnginePoints, ServerFormatsUseZIzireAndChecksumNames) {
    trovtest::TempDir dir;
    ZELOptions options{};
    options.formatType = ZEL_DEDUP_F;
    for (PZELOptions opt : {&options, static_cast<PZELOptions>(nullptr)}) {
        // Without an option block a server host means format 3.
        Engine e(dir.path(), opt, opt ? "" : "rps.example");
        ASSERT_EQ(0, e.NewPoint());
        std::string name = e.point().recoveryPointName;
        EXPECT_EQ(0u, name.find("ZIzire/S")) << name;
        ASSERT_EQ(0, e.NewImage(3, 1, 1 << 20, true));
        std::vector<UINT8> vol = zeltest::Guid(3);
        unsigned crc = 0;
        generate_crc(vol.data(), 16, &crc);
        char image[32];
        snprintf(image, sizeof image, "%010u.qcow2.part", crc);
        EXPECT_TRUE(trovtest::Exists(e.pointDir() + "/" + image)) << e.pointDir() << "/" << image;
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint());
    }
    EXPECT_TRUE(trovtest::Exists(dir / "node1/ZIzire/S0000000002/zel.rp"));
}

TEST(EnginePoints, IncrementalCheckNeedsTheParentsSessionAndAGoodImage) {
    trovtest::TempDir dir;
    CompleteJob(dir.path(), true, 7);
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    std::vector<UINT8> disk = zeltest::Guid(1), other = zeltest::Guid(2);
    std::vector<UINT8> session = zeltest::Guid(7), wrong = zeltest::Guid(8);
    EXPECT_EQ(1, ZELCheckIncremental(e.handle(), disk.data(), session.data()));
    EXPECT_EQ(0, ZELCheckIncremental(e.handle(), disk.data(), wrong.data()));
    EXPECT_EQ(0, ZELCheckIncremental(e.handle(), other.data(), session.data()));
    // The parent is the newest complete recovery point below: one left
    // incomplete (its job killed) is passed over, so the next builds on
    // the complete one before it.
    ASSERT_EQ(0, e.NewImage(1, 9, 4 << 20, false));
    ASSERT_EQ(0, e.CloseImage());
    Engine next(dir.path());
    ASSERT_EQ(0, next.NewPoint());
    EXPECT_STREQ("S0000000003", next.point().recoveryPointName);
    EXPECT_EQ(0, ZELCheckIncremental(next.handle(), disk.data(), zeltest::Guid(9).data()));
    EXPECT_EQ(1, ZELCheckIncremental(next.handle(), disk.data(), session.data()));
    ASSERT_EQ(0, next.NewImage(1, 10, 4 << 20, false)) << getZELLastError();
    ASSERT_EQ(0, next.CloseImage());
    const std::string info = zeltest::QemuInfo(next.ImagePath(1));
    EXPECT_NE(std::string::npos, info.find("\"backing-filename\": \"../S0000000001/")) << info;
}

TEST(EnginePoints, ExcludeListIsComparedWithTheParents) {
    trovtest::TempDir dir;
    CompleteJob(dir.path(), true, 1, nullptr, "", "/a/*.log\n/b");
    std::string parent = dir / "node1/S0000000001";
    EXPECT_EQ(0, ZELCheckExcludeFiles(parent.c_str(), "/a/*.log\n/b"));
    EXPECT_NE(0, ZELCheckExcludeFiles(parent.c_str(), "/a/*.log"));
    EXPECT_NE(0, ZELCheckExcludeFiles(parent.c_str(), ""));
    EXPECT_NE(0, ZELCheckExcludeFiles((dir / "node1/S0000000009").c_str(), ""));
}

TEST(EnginePoints, DeletionKeepsParentsOfLaterImages) {
    trovtest::TempDir dir;
    CompleteJob(dir.path(), true, 1);
    CompleteJob(dir.path(), false, 2);
    Engine e(dir.path());
    ZELRecoveryPointDef first{};
    snprintf(first.recoveryPointName, sizeof first.recoveryPointName, "S0000000001");
    EXPECT_NE(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &first));
    EXPECT_EQ(ZEL_RC_IN_USE, getZELLastError());
    ZELRecoveryPointDef second{};
    snprintf(second.recoveryPointName, sizeof second.recoveryPointName, "S0000000002");
    EXPECT_EQ(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &second));
    EXPECT_FALSE(trovtest::Exists(dir / "node1/S0000000002"));
    EXPECT_EQ(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &first));
    // What a removal that died half-way leaves is no recovery point and goes
    // with the next creation.
    ASSERT_EQ(0, mkdir((dir / "node1/.removing-S0000000004").c_str(), 0755));
    trovtest::WriteFile(dir / "node1/.removing-S0000000004/zel.rp", "state=closed\n");
    ASSERT_EQ(0, e.NewPoint());
    EXPECT_STREQ("S0000000001", e.point().recoveryPointName);
    EXPECT_FALSE(trovtest::Exists(dir / "node1/.removing-S0000000004"));
    ZELRecoveryPointDef bad{};
    snprintf(bad.recoveryPointName, sizeof bad.recoveryPointName, "../../etc");
    EXPECT_NE(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &bad));
    EXPECT_EQ(ZEL_RC_INVALID_PARAM, getZELLastError());
}

TEST(EnginePoints, RecoverySetsStartExpireAndAreReported) {
    trovtest::TempDir dir;
    const std::string session = dir / "node1";
    for (uint8_t set = 0; set < 3; ++set) {
        for (int i = 0; i < 2; ++i) {
            Engine e(dir.path());
            ASSERT_EQ(0, e.NewPoint());
            if (set == 0 && i == 0) {
                ASSERT_EQ(0, ZELUpdateRecoverySetSettings(e.handle(), e.node(), 2));
            }
            ASSERT_EQ(0, e.NewImage(1, static_cast<uint8_t>(10 * set + i), 4 << 20, i == 0));
            ASSERT_EQ(0, e.CloseImage());
            ManageRecoverySetResult result;
            ASSERT_EQ(0, ZELRemoveExpiredRecoverySets(e.handle(), e.node(), i == 0 ? 1 : 0, result));
            EXPECT_EQ(2, result.recovery_set_limit);
            if (set == 2 && i == 0) {
                // Two sets exist and this one starts a third: the oldest goes.
                ASSERT_EQ(1u, result.removed_recovery_sets.size());
                EXPECT_EQ("S0000000001", result.removed_recovery_sets[0].first);
                EXPECT_EQ("S0000000002", result.removed_recovery_sets[0].second);
                EXPECT_EQ(2, result.current_recovery_set);
            } else {
                EXPECT_TRUE(result.removed_recovery_sets.empty());
            }
            ASSERT_EQ(0, ZELUpdateRecoverySet(e.handle(), e.node(), &e.point(), i == 0 ? 1 : 0));
            ASSERT_EQ(0, e.SavePoint());
        }
    }
    std::vector<std::string> sets;
    ASSERT_EQ(0, ZELGetRecoverySetInfo(session.c_str(), sets));
    EXPECT_EQ((std::vector<std::string>{"S0000000003", "S0000000005"}), sets);
    EXPECT_FALSE(trovtest::Exists(session + "/S0000000001"));
    EXPECT_FALSE(trovtest::Exists(session + "/S0000000002"));
    EXPECT_TRUE(trovtest::Exists(session + "/S0000000006"));

    zelstore::PointInfo info;
    ASSERT_EQ(0, zelstore::ReadPointInfo(session + "/S0000000005", info));
    UINT32 created = static_cast<UINT32>(info.created);
    EXPECT_EQ(1, ZELCheckRecoverySetStartRanToday(session.c_str(), created, 0));
    EXPECT_EQ(0, ZELCheckRecoverySetStartRanToday(session.c_str(), created + 86400, 0));
    EXPECT_EQ(0, ZELCheckRecoverySetStartRanToday((dir / "nowhere").c_str(), created, 0));
}

TEST(EnginePoints, ARecoveryPointNamedInTheSetListAsksForTheSetCheck) {
    trovtest::TempDir dir;
    CompleteJob(dir.path(), true, 1);
    {
        // A job that started a set and then failed after recording it.
        Engine e(dir.path());
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, ZELUpdateRecoverySet(e.handle(), e.node(), &e.point(), 1));
        ASSERT_EQ(0, ZELDeleteRecoveryPoint(e.handle(), e.node(), &e.point()));
    }
    Engine e(dir.path());
    ZELRecoveryPointDef point{};
    EXPECT_EQ(ZEL_RC_RECOVERY_SET_CHECK, ZELCreateRecoveryPoint(e.handle(), e.node(), &point));
    EXPECT_STREQ("S0000000002", point.recoveryPointName);
    std::vector<std::string> sets;
    ASSERT_EQ(0, ZELGetRecoverySetInfo((dir / "node1").c_str(), sets));
    ASSERT_FALSE(sets.empty());
    EXPECT_NE(std::string::npos, std::string(point.recoveryPointName).find(sets.back()));
}

TEST(EnginePoints, SessionPasswordIsRecordedAndChecked) {
    trovtest::TempDir dir;
    ZELCryptOptions crypt{};
    snprintf(crypt.passwd, sizeof crypt.passwd, "s3cret");
    ZELOptions options{};
    options.formatType = ZEL_TROV_F;
    options.pCryptOpt = &crypt;
    CompleteJob(dir.path(), true, 1, &options);
    std::string point = dir / "node1/S0000000001";
    zelstore::PointInfo info;
    ASSERT_EQ(0, zelstore::ReadPointInfo(point, info));
    EXPECT_EQ("AES256", info.algorithm);
    EXPECT_EQ(64u, info.passwordHash.size());
    EXPECT_EQ(std::string::npos, trovtest::ReadFile(point + "/zel.rp").find("s3cret"));

    struct Row {
        const char* password;
        int code;
    } rows[] = {{"s3cret", 0}, {"S3cret", ZEL_RC_BAD_PASSWORD}, {"", ZEL_RC_BAD_PASSWORD},
                {nullptr, ZEL_RC_BAD_PASSWORD}};
    for (const Row& row : rows) {
        ZELHandle h = nullptr;
        int rc = ConnectSesssionDataEx2(point.c_str(), row.password, &h, &options);
        EXPECT_EQ(row.code ? -1 : 0, rc) << (row.password ? row.password : "(null)");
        if (row.code) {
            EXPECT_EQ(row.code, getZELLastError());
        }
        ZELDisconnect(h);
    }
    // The hash the job records in its configuration is the same function's.
    char hash[128] = {};
    UINT32 length = sizeof hash;
    ASSERT_EQ(0, ZELGenerateHash("s3cret", 6, hash, &length));
    EXPECT_EQ(info.passwordHash, std::string(hash, length));
    length = 10;
    EXPECT_NE(0, ZELGenerateHash("s3cret", 6, hash, &length));
}

TEST(EnginePoints, NodeSessionSizeAndStatisticsAddUp) {
    trovtest::TempDir dir;
    Engine e(dir.path());
    ASSERT_EQ(0, e.NewPoint());
    ASSERT_EQ(0, e.NewImage(1, 1, 8 << 20, true));
    ASSERT_EQ(0, e.Write(0, Data(1 << 20, 1)));
    ASSERT_EQ(0, e.Write(2 << 20, Data(1 << 20, 0, zeltest::Fill::Zero)));
    JOBSTAT stat{};
    ASSERT_EQ(0, ZELGetJobStatistics(e.handle(), &stat));
    EXPECT_EQ(1, stat.DataIsValid);
    EXPECT_EQ(2u << 20, static_cast<uint64_t>(stat.TotalDataSize));
    EXPECT_EQ(1u << 20, static_cast<uint64_t>(stat.CompressedDataSize));  // zeros are not stored
    ASSERT_EQ(0, e.CloseImage());
    ASSERT_EQ(0, ZELAddNodeSessionSize(e.handle(), 100, 40));
    ASSERT_EQ(0, ZELAddNodeSessionSize(e.handle(), 1, 2));
    zelstore::KeyValues values;
    ASSERT_EQ(0, zelstore::ReadKeyValueFile(dir / "node1/zel.nodesize", values));
    EXPECT_EQ("101", values["totalDataSize"]);
    EXPECT_EQ("42", values["sessionSize"]);
}

}  // namespace
