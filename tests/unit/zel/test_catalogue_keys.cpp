// Catalogue files and key files of the engine stand-in.

#include <string.h>

#include <gtest/gtest.h>

#include "libzel.h"
#include "store/keyvalue.h"
#include "zeljobstate.h"
#include "zelutil.h"
#include "zeltest.h"

namespace {

TEST(EngineKeys, KeyFileKeepsTheKeyForItsPasswordOnly) {
    trovtest::TempDir dir;
    // A UCS-2LE key: zero bytes inside.
    const char key[] = {'k', 0, 'e', 0, 'y', 0, 0, 0};
    const std::string path = dir / "TROVSess.KF";
    ASSERT_EQ(0, SaveKeyFile(key, sizeof key, path.c_str(), "pass word"));
    EXPECT_EQ(std::string::npos, trovtest::ReadFile(path).find("k\0e", 0, 3));

    char out[128] = {};
    int length = sizeof out;
    ASSERT_EQ(0, GetDataStoreHashKey(out, &length, path.c_str(), "pass word"));
    ASSERT_EQ(static_cast<int>(sizeof key), length);
    EXPECT_EQ(0, memcmp(out, key, sizeof key));

    length = sizeof out;
    EXPECT_NE(0, GetDataStoreHashKey(out, &length, path.c_str(), "pass Word"));
    EXPECT_EQ(ZEL_RC_BAD_PASSWORD, getZELLastError());
    length = 4;
    EXPECT_NE(0, GetDataStoreHashKey(out, &length, path.c_str(), "pass word"));
    length = sizeof out;
    EXPECT_NE(0, GetDataStoreHashKey(out, &length, (dir / "missing").c_str(), "pass word"));
    EXPECT_EQ(ZEL_RC_NOT_FOUND, getZELLastError());
    trovtest::WriteFile(dir / "damaged", trovtest::ReadFile(path).substr(0, 20));
    EXPECT_NE(0, GetDataStoreHashKey(out, &length, (dir / "damaged").c_str(), "pass word"));
    EXPECT_EQ(ZEL_RC_CORRUPT, getZELLastError());
    // A key of no bytes is never written.
    EXPECT_NE(0, SaveKeyFile(key, 0, (dir / "empty").c_str(), "pass word"));
    EXPECT_FALSE(trovtest::Exists(dir / "empty"));
    EXPECT_NE(0, SaveKeyFile(key, sizeof key, (dir / "nopass").c_str(), ""));
}

TEST(EngineCatalogue, FilesHoldWhatTheJobGave) {
    trovtest::TempDir dir;
    ZELTargetMachineDef node{};
    snprintf(node.nodename, sizeof node.nodename, "web<1>&co");
    snprintf(node.nodeUUID, sizeof node.nodeUUID, "uuid-1");
    ZELRecoveryPointDef point{};
    snprintf(point.recoveryPointName, sizeof point.recoveryPointName, "ZIzire/S0000000004");
    point.config.compressLevel = 3;
    _tag_st_param params{};
    snprintf(params.zel.data_store.uuid, sizeof params.zel.data_store.uuid, "ds-uuid");
    params.zel.data_store.dedup_enabled = 1;
    ASSERT_EQ(0, CreateBackupInfoXML(nullptr, &node, dir.path().c_str(), JOBTYPE_BACKUP_INCREMENTAL, 1000, 2000,
                                     &point, &params, "0123-guid"));
    std::string xml = trovtest::ReadFile(dir / "BackupInfo.xml");
    EXPECT_NE(std::string::npos, xml.find("<NodeName>web&lt;1&gt;&amp;co</NodeName>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<RecoveryPoint>ZIzire/S0000000004</RecoveryPoint>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<BackupType>4</BackupType>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<ProcessedSize>1000</ProcessedSize>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<DataStoreUUID>ds-uuid</DataStoreUUID>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<SessionGUID>0123-guid</SessionGUID>")) << xml;
    EXPECT_NE(0, CreateBackupInfoXML(nullptr, &node, (dir / "missing").c_str(), JOBTYPE_BACKUP_FULL, 0, 0, &point,
                                     nullptr, ""));

    ASSERT_EQ(0, CreateSessionSizeFile(dir.path().c_str(), 123456789012ull));
    EXPECT_EQ("123456789012\n", trovtest::ReadFile(dir / "SessionSize"));

    ASSERT_EQ(0, AddFullSessionToCfg(dir.path().c_str(), 12));
    ASSERT_EQ(0, AddFullSessionToCfg(dir.path().c_str(), 3));
    ASSERT_EQ(0, AddFullSessionToCfg(dir.path().c_str(), 12));
    zelstore::KeyValues cfg;
    ASSERT_EQ(0, zelstore::ReadKeyValueFile(dir / "zel.sessions.cfg", cfg));
    EXPECT_EQ("3,12", cfg["full"]);
    EXPECT_NE(0, AddFullSessionToCfg(dir.path().c_str(), 0));
}

}  // namespace
