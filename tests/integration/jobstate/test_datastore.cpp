// The data-store record in /var/lib/trov_cache/backup.bat, on a private
// /var/lib.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "isolated.h"
#include "trovtest.h"
#include "zeljobstate.h"
#include "zellock.h"

namespace test_datastore {

using trovtest::ReadFile;
using trovtest::WriteFile;

namespace {

constexpr const char* kFile = "/var/lib/trov_cache/backup.bat";
constexpr const char* kOld = "11111111-2222-3333-4444-555555555555";
constexpr const char* kNew = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string Previous(int size = 128, int* rc = nullptr) {
    char buf[128];
    memset(buf, 'x', sizeof buf);
    int r = GetPreviousDataStoreUUID(buf, size);
    if (rc) *rc = r;
    return r == 0 ? std::string(buf) : "<" + std::to_string(r) + ">";
}

}  // namespace

TEST(DataStoreRecord, ReadTable) {
    EXPECT_EQ(0, RunIsolated([] {
        CHILD_EXPECT(Previous() == "<-1>");  // no file
        struct Case {
            std::string content;
            std::string uuid;
        } cases[] = {
            {"KEY=1\nDATASTORE_UUID=" + std::string(kOld) + "\n", kOld},
            {"DATASTORE_UUID=" + std::string(kOld), kOld},
            {"", ""},         // the agent's empty lock file: nothing recorded yet
            {"A=1\n", ""},
            {"DATASTORE_UUID\n", "<-1>"},
        };
        for (const Case& c : cases) {
            WriteFile(kFile, c.content);
            CHILD_EXPECT(Previous() == c.uuid);
        }
        WriteFile(kFile, "DATASTORE_UUID=" + std::string(kOld) + "\n");
        CHILD_EXPECT(Previous(5) == "1111");
        char buf[8];
        CHILD_EXPECT(GetPreviousDataStoreUUID(nullptr, 8) == -1);
        CHILD_EXPECT(GetPreviousDataStoreUUID(buf, 0) == -1);
        return 0;
    }));
}

TEST(DataStoreRecord, UpdateTable) {
    EXPECT_EQ(0, RunIsolated([] {
        struct Case {
            std::string before;
            std::string after;
        } cases[] = {
            {"A=1\nDATASTORE_UUID=" + std::string(kOld) + "\nB=2\n", "A=1\nDATASTORE_UUID=" + std::string(kNew)},
            {"A=1", "A=1\nDATASTORE_UUID=" + std::string(kNew)},
            {"", "DATASTORE_UUID=" + std::string(kNew)},  // the agent's empty lock file
            {"DATASTORE_UUID\n", "DATASTORE_UUID\n=" + std::string(kNew)},
            {"DATASTORE_UUID=" + std::string(kNew) + "\n", "DATASTORE_UUID=" + std::string(kNew) + "\n"},
        };
        for (const Case& c : cases) {
            WriteFile(kFile, c.before);
            CHILD_EXPECT(UpdataDataStoreUUID(kNew) == 0);
            CHILD_EXPECT(ReadFile(kFile) == c.after);
        }
        // No file yet: created with the entry, which reads back.
        CHILD_EXPECT(unlink(kFile) == 0);
        CHILD_EXPECT(UpdataDataStoreUUID(kOld) == 0);
        CHILD_EXPECT(Previous() == kOld);
        CHILD_EXPECT(UpdataDataStoreUUID("") == 0);
        CHILD_EXPECT(UpdataDataStoreUUID(nullptr) == 0);
        CHILD_EXPECT(Previous() == kOld);
        // Long files are cut to 4,095 characters.
        WriteFile(kFile, std::string(5000, 'z'));
        CHILD_EXPECT(UpdataDataStoreUUID(kNew) == 0);
        CHILD_EXPECT(ReadFile(kFile) == std::string(4095, 'z'));
        return 0;
    }));
}

TEST(DataStoreRecord, RecordedWhileTheAgentHoldsItsLock) {
    EXPECT_EQ(0, RunIsolated([] {
        // The agent creates the file empty as its lock file and holds it.
        Peer agent([] { return check_and_lock_file(kFile, 0) >= 0 ? 'y' : 'n'; });
        CHILD_EXPECT(agent.result() == 'y');
        CHILD_EXPECT(Previous() == "");
        CHILD_EXPECT(UpdataDataStoreUUID(kNew) == 0);
        CHILD_EXPECT(Previous() == kNew);
        CHILD_EXPECT(check_and_lock_file(kFile, 1) == -2);  // still the agent's
        return 0;
    }));
}

}  // namespace test_datastore
