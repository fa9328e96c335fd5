// The job driver's pure decisions, from tables: the messages that explain
// the backup type, the result message of the clean-up; and the removal of
// the local boot-recovery directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jobrecoverysets.h"
#include "resultmessage.h"
#include "treeremove.h"
#include "trovtest.h"
#include "typemessages.h"

namespace test_job_decisions {

namespace {

constexpr JOB_TYPE F = JOBTYPE_BACKUP_FULL;
constexpr JOB_TYPE I = JOBTYPE_BACKUP_INCREMENTAL;
constexpr JOB_TYPE V = JOBTYPE_BACKUP_VERIFY;

struct TypeCase {
    const char* name;
    BackupTypeFacts facts;
    JOB_TYPE requestedAfter, decidedAfter;
    std::vector<int> codes;        // in order
    std::vector<bool> namesHost;  // per code
};

BackupTypeFacts Facts(JOB_TYPE requested, JOB_TYPE decided, int setStart, bool first, bool exclude, int format) {
    BackupTypeFacts f;
    f.requested = requested;
    f.decided = decided;
    f.recovery_set_start = setStart;
    f.first_backup = first;
    f.exclude_changed = exclude;
    f.format = format;
    return f;
}

}  // namespace

TEST(JobDecisions, TypeMessagesExplainEveryChangeOfTheRequestedType) {
    const TypeCase cases[] = {
        {"full as requested", Facts(F, F, 1, true, false, 2), F, F, {}, {}},
        {"full as requested, exclusions changed", Facts(F, F, 0, false, true, 2), F, F, {}, {}},
        {"incremental as requested", Facts(I, I, 0, false, false, 2), I, I, {}, {}},
        {"verify as requested", Facts(V, V, 0, false, false, 3), V, V, {}, {}},
        {"first backup, incremental asked", Facts(I, F, 1, true, false, 2), I, F, {12025}, {true}},
        {"first backup, verify asked", Facts(V, F, 1, true, false, 2), V, F, {12026}, {true}},
        {"first backup wins over changed exclusions", Facts(I, F, 1, true, true, 4), I, F, {12025}, {true}},
        {"new recovery set turns an incremental full", Facts(I, I, 2, false, false, 2), F, F, {12018}, {false}},
        {"new recovery set turns a verify full", Facts(V, V, 1, false, false, 2), F, F, {12018}, {false}},
        {"new set and an incremental made verify", Facts(I, V, 1, false, false, 2), F, F, {12018}, {false}},
        {"incremental made verify", Facts(I, V, 0, false, false, 2), I, V, {12022}, {true}},
        {"incremental, exclusions changed", Facts(I, F, 0, false, true, 2), I, F, {12030}, {false}},
        {"verify, exclusions changed", Facts(V, F, 0, false, true, 3), V, F, {12031}, {false}},
        {"incremental full on a data store", Facts(I, F, 0, false, false, 4), I, F, {12045}, {true}},
        {"incremental full on a server", Facts(I, F, 0, false, false, 3), I, F, {12046}, {false}},
        {"incremental full on a session", Facts(I, F, 0, false, false, 2), I, F, {12023}, {false}},
        {"incremental full, advanced session", Facts(I, F, 0, false, false, 5), I, F, {12023}, {false}},
        {"verify full on a data store", Facts(V, F, 0, false, false, 4), V, F, {12044}, {false}},
        {"verify full on a server", Facts(V, F, 0, false, false, 3), V, F, {12047}, {false}},
        {"verify full on a session", Facts(V, F, 0, false, false, 2), V, F, {12024}, {false}},
        {"full for a new set writes no set message", Facts(I, F, 1, false, false, 2), I, F, {12023}, {false}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BackupTypeAnnouncement a = AnnounceBackupType(c.facts);
        EXPECT_EQ(c.requestedAfter, a.requested);
        EXPECT_EQ(c.decidedAfter, a.decided);
        std::vector<int> codes;
        std::vector<bool> hosts;
        for (const BackupTypeMessage& m : a.messages) {
            codes.push_back(m.code);
            hosts.push_back(m.namesHost);
            EXPECT_NE(std::string(m.key), "");
        }
        EXPECT_EQ(c.codes, codes);
        EXPECT_EQ(c.namesHost, hosts);
    }
}

TEST(JobDecisions, ResultMessageFollowsTheResultTheFormatAndACancel) {
    using Value = ResultMessage::Value;
    struct Case {
        int ret, format;
        bool cancelled;
        int code;  // 0: no message
        ActivityLogType type;
        Value value;
    };
    const Case cases[] = {
        {0, 2, false, 12012, LOG_TYPE_INFO, Value::TargetHost},
        {0, 3, true, 12012, LOG_TYPE_INFO, Value::TargetHost},
        {28, 2, false, 2017, LOG_TYPE_ERROR, Value::None},
        {28, 2, true, 2017, LOG_TYPE_ERROR, Value::None},
        {112, 2, false, 2027, LOG_TYPE_ERROR, Value::None},
        {112, 3, false, 2037, LOG_TYPE_ERROR, Value::ServerHost},
        {2037, 4, false, 2037, LOG_TYPE_ERROR, Value::ServerHost},
        {2037, 5, false, 2027, LOG_TYPE_ERROR, Value::None},
        {13, 3, false, 2027, LOG_TYPE_ERROR, Value::None},
        {2039, 4, false, 2039, LOG_TYPE_ERROR, Value::None},
        {-1, 2, false, 2003, LOG_TYPE_ERROR, Value::TargetHost},
        {-2, 2, false, 2003, LOG_TYPE_ERROR, Value::TargetHost},
        {2019, 2, false, 2003, LOG_TYPE_ERROR, Value::TargetHost},
        {-1, 2, true, 0, LOG_TYPE_ERROR, Value::None},
        {5, 3, true, 0, LOG_TYPE_ERROR, Value::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ret " + std::to_string(c.ret) + " format " + std::to_string(c.format) +
                     (c.cancelled ? " cancelled" : ""));
        const std::optional<ResultMessage> m = ChooseResultMessage(c.ret, c.format, c.cancelled);
        if (c.code == 0) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(c.code, m->code);
        EXPECT_EQ(c.type, m->type);
        EXPECT_EQ(c.value, m->value);
    }
}

// The boot-recovery directory is removed without a shell: whatever its
// names hold, nothing a link points to is touched, and a missing directory
// is no error.
TEST(JobDecisions, LocalTreeRemovalFollowsNoLink) {
    trovtest::TempDir dir;
    const std::string tree = dir / "METADATA \"$(touch x)\"";
    const std::string outside = dir / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    trovtest::WriteFile(outside + "/keep", "keep");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/sub/deeper").c_str(), 0700));
    trovtest::WriteFile(tree + "/sub/deeper/file", "data");
    trovtest::WriteFile(tree + "/top; rm -rf ..", "data");
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/sub/link").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()));

    EXPECT_EQ(0, RemoveLocalTree(tree.c_str()));
    EXPECT_FALSE(trovtest::Exists(tree));
    EXPECT_EQ("keep", trovtest::ReadFile(outside + "/keep"));
    EXPECT_FALSE(trovtest::Exists(dir / "x"));
    EXPECT_EQ(0, RemoveLocalTree(tree.c_str()));
    EXPECT_NE(0, RemoveLocalTree(""));
}

// The engine asks for its recovery-set list to be checked: an empty list
// starts a new set; a list whose last set is this recovery point marks it.
TEST(JobDecisions, RecoverySetStartFromTheEnginesList) {
    struct Case {
        std::vector<std::string> sets;
        const char* point;
        int start;
    };
    const Case cases[] = {
        {{}, "S0000000004", 1},
        {{"S0000000001"}, "S0000000004", 0},
        {{"S0000000001", "S0000000004"}, "S0000000004", 2},
        {{"S0000000004", "S0000000007"}, "S0000000004", 0},
        {{"S0000000003"}, "ZIzire/S0000000003", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        EXPECT_EQ(c.start, RecoverySetStartFromList(c.sets, c.point));
    }
}

}  // namespace test_job_decisions
