// The engine option block and the session key file, against the engine
// stand-in's key files and iconv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "libzel.h"
#include "logsandbox.h"
#include "standin_fixture.h"
#include "trovbackupvol.h"
#include "trovimage.h"
#include "trovtest.h"
#include "zeloptions.h"

namespace test_zeloptions {

using ::testing::HasSubstr;
using trovtest::TempDir;

const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// UTF-8 text as UCS-2LE bytes, from iconv.
std::string Ucs2(const std::string& text) {
    return trovtest::ShOutput("printf '%s' " + trovtest::Quote(text) + " | iconv -f UTF-8 -t UCS-2LE");
}

// A data store's key file holding key, sealed with password.
void WriteKeyFile(const std::string& path, const std::string& key, const char* password) {
    ASSERT_EQ(0, SaveKeyFile(key.data(), static_cast<int>(key.size()), path.c_str(), password));
}

// The key a key file holds, read back with its password ("" when it cannot).
std::string ReadKeyFile(const std::string& path, const char* password) {
    std::vector<char> key(4096);
    int length = static_cast<int>(key.size());
    if (GetDataStoreHashKey(key.data(), &length, path.c_str(), password) != 0) return "";
    return std::string(key.data(), static_cast<size_t>(length));
}

class OptionBlock : public ::testing::Test {
protected:
    void SetUp() override { memset(&g_backupvol_param, 0, sizeof g_backupvol_param); }
    void TearDown() override {
        free_zel_option(&opt);
        memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    }
    int Create(const std::string& mountPoint) {
        std::string copy = mountPoint;
        return create_zel_option(copy.data(), &opt, &flag);
    }
    st_param& param = g_backupvol_param;
    ZELOptions opt{};
    int flag = -7;
};

}  // namespace

TEST_F(OptionBlock, OutputFormatAndRecoveryPointServerInformation) {
    struct Row {
        int sessionFormat, dedup, rpsHost;
        ZEL_OUT_FORMAT format;
        bool rpsInfo;
    };
    for (const Row& row : {Row{0, 0, 0, ZEL_TROV_F, false}, Row{1, 1, 1, ZEL_SLICE_F, false},
                           Row{0, 1, 1, ZEL_DEDUP_F, true}, Row{0, 0, 1, ZEL_RPS_F, true}}) {
        memset(&param, 0, sizeof param);
        param.session.session_format = static_cast<SESSION_FORMAT>(row.sessionFormat);
        param.zel.data_store.dedup_enabled = row.dedup;
        param.zel.server_info.host_enable = row.rpsHost;
        ASSERT_EQ(0, Create(""));
        EXPECT_EQ(row.format, opt.formatType);
        EXPECT_EQ(row.rpsInfo ? &param.zel : nullptr, opt.pRpsInfo);
        EXPECT_EQ(0, flag) << "no compression, no crypt";
        // Without compression and crypt options the engine and the parent's
        // access still get the block of every format but the plain one.
        EXPECT_EQ(row.format == ZEL_TROV_F ? nullptr : &opt, EngineOptionBlock(opt, flag));
        EXPECT_EQ(nullptr, opt.pCompressOpt);
        EXPECT_EQ(nullptr, opt.pCryptOpt);
        EXPECT_EQ(0, opt.skipVerifyForRestore);
        EXPECT_EQ(0, opt.backupFlag);
    }
}

TEST_F(OptionBlock, CompressionAndCryptOptions) {
    param.session.compress_enable = 1;
    param.session.compress_level = 2;
    ASSERT_EQ(0, Create(""));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(&opt, EngineOptionBlock(opt, flag)) << "a plain session's block with compression";
    ASSERT_NE(nullptr, opt.pCompressOpt);
    EXPECT_EQ(2u, opt.pCompressOpt->compressLevel);
    EXPECT_EQ(nullptr, opt.pCryptOpt);
    free_zel_option(&opt);

    memset(&param, 0, sizeof param);
    param.session.encrypt_algo_enable = 1;
    snprintf(param.session.encrypt_algo, sizeof param.session.encrypt_algo, "AES256");
    param.session.encrypt_passwd_enable = 1;
    memset(param.session.encrypt_passwd, 'p', 128);  // longer than the crypt options hold
    ASSERT_EQ(0, Create(""));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(nullptr, opt.pCompressOpt);
    ASSERT_NE(nullptr, opt.pCryptOpt);
    EXPECT_STREQ("AES256", opt.pCryptOpt->algo);
    EXPECT_EQ(std::string(127, 'p'), opt.pCryptOpt->passwd);
    EXPECT_EQ(0, opt.pCryptOpt->dataStoreHashKeySize);
    free_zel_option(&opt);
    EXPECT_EQ(nullptr, opt.pCryptOpt);
    EXPECT_EQ(nullptr, opt.pCompressOpt);
}

// The data store's hash key replaces its password, as UTF-8 text; the
// "RPSDS.KF.x509" file comes first.
TEST_F(OptionBlock, DataStoreKeyFromItsKeyFile) {
    TempDir mount;
    const std::string keyOne = Ucs2("key-one-\xce\xa9");  // "key-one-Ω"
    const std::string keyTwo = Ucs2("key-two");
    struct Row {
        std::string name;
        std::function<void()> files;
        std::string mountPoint;
        int rc;
        std::string storeText;  // zel.data_store.data_store_pwd afterwards
        int keySize;
    };
    std::string euros;
    for (int i = 0; i < 64; ++i) euros += "\xe2\x82\xac";  // 64 x "€": 128 key bytes, 192 UTF-8 bytes
    const std::string tooLong = Ucs2(euros);
    const std::vector<Row> rows = {
        {"RPSDS.KF", [&] { WriteKeyFile(mount / "RPSDS.KF", keyOne, "ds-pw"); }, mount.path(), 0,
         "key-one-\xce\xa9", static_cast<int>(keyOne.size())},
        {"both, x509 first", [&] { WriteKeyFile(mount / "RPSDS.KF.x509", keyTwo, "ds-pw"); }, mount.path() + "/", 0,
         "key-two", static_cast<int>(keyTwo.size())},
        {"no mount point", [] {}, "", -1, "ds-pw", 0},
        {"wrong password", [&] { WriteKeyFile(mount / "RPSDS.KF.x509", keyTwo, "other"); }, mount.path(), -1,
         "ds-pw", -1},
        {"key that is no UCS-2", [&] { WriteKeyFile(mount / "RPSDS.KF.x509", std::string("\x00\xd8", 2), "ds-pw"); },
         mount.path(), -1, "ds-pw", -1},
        {"key too long for the field", [&] { WriteKeyFile(mount / "RPSDS.KF.x509", tooLong, "ds-pw"); },
         mount.path(), -1, "ds-pw", -1},
        {"no key file", [&] {
             unlink((mount / "RPSDS.KF.x509").c_str());
             unlink((mount / "RPSDS.KF").c_str());
         },
         mount.path(), -1, "ds-pw", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memset(&param, 0, sizeof param);
        param.zel.data_store.dedup_enabled = 1;
        snprintf(param.zel.data_store.data_store_pwd, sizeof param.zel.data_store.data_store_pwd, "ds-pw");
        row.files();
        EXPECT_EQ(row.rc, Create(row.mountPoint));
        EXPECT_EQ(row.rc == 0 ? 1 : 0, flag);
        ASSERT_NE(nullptr, opt.pCryptOpt) << "allocated before the key is read, freed by the clean-up";
        EXPECT_EQ(row.storeText, param.zel.data_store.data_store_pwd);
        if (row.keySize >= 0) {
            EXPECT_EQ(row.keySize, opt.pCryptOpt->dataStoreHashKeySize);
        }
        if (row.rc == 0) {
            EXPECT_EQ(0, memcmp(opt.pCryptOpt->dataStoreHashKey, row.name == "RPSDS.KF" ? keyOne.data() : keyTwo.data(),
                                static_cast<size_t>(row.keySize)));
        }
        free_zel_option(&opt);
    }
}

// With remote I/O on, the key file is looked for on the remote side.
TEST(OptionBlockRemote, TheX509KeyFileIsLookedForOnTheRemoteSide) {
    Standin standin;
    TempDir mount;
    const std::string remoteMount = standin.Remote(mount.path());
    ASSERT_EQ(0, trovtest::Sh("mkdir -p " + trovtest::Quote(remoteMount)));
    trovtest::WriteFile(remoteMount + "/RPSDS.KF.x509", "remote");
    const std::string key = Ucs2("local-key");
    ASSERT_EQ(0, SaveKeyFile(key.data(), static_cast<int>(key.size()), (mount / "RPSDS.KF").c_str(), "ds-pw"));
    const int rc = trovtest::RunInChild([&] {
        standin.Prepare(3);
        CHILD_EXPECT(standin.Enable());
        memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
        g_backupvol_param.zel.data_store.dedup_enabled = 1;
        snprintf(g_backupvol_param.zel.data_store.data_store_pwd, 128, "ds-pw");
        ZELOptions opt{};
        int flag = 0;
        std::string point = mount.path();
        // The engine reads the remote side's file name locally, where it is
        // not: what matters is which file was chosen.
        CHILD_EXPECT(create_zel_option(point.data(), &opt, &flag) == -1);
        free_zel_option(&opt);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_THAT(standin.Journal(), HasSubstr(mount.path() + "/RPSDS.KF.x509"));
}

// The session key file: the data store's key, else the session password in
// UCS-2LE with its terminator, sealed with the password.
TEST(SessionKeyFile, PasswordsOfEveryLengthTheOptionsHold) {
    TempDir target;
    const std::vector<std::string> passwords = {std::string(62, 'a'), std::string(63, 'b'), std::string(127, 'c'),
                                                "p\xc3\xa4sswort-\xe5\xaf\x86\xe7\xa0\x81-\xd0\xbf\xd0\xb0\xd1\x80"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        ZELCryptOptions crypt{};
        memcpy(crypt.passwd, password.c_str(), password.size() + 1);
        ZELOptions opt{};
        opt.pCryptOpt = &crypt;
        const std::string file = target / "TROVSess.KF";
        unlink(file.c_str());
        ASSERT_EQ(0, save_session_key_file(&opt, target.path().c_str()));
        EXPECT_EQ(Ucs2(password) + std::string(2, '\0'), ReadKeyFile(file, password.c_str()));
    }
}

TEST(SessionKeyFile, DataStoreKeyNothingToWriteAndFailures) {
    TempDir target;
    const std::string file = target / "TROVSess.KF";
    ZELCryptOptions crypt{};
    ZELOptions opt{};
    EXPECT_EQ(0, save_session_key_file(&opt, target.path().c_str()));  // no crypt options
    opt.pCryptOpt = &crypt;
    EXPECT_EQ(0, save_session_key_file(&opt, target.path().c_str()));  // neither key nor password
    EXPECT_FALSE(trovtest::Exists(file));

    // A password that has no UCS-2 form (outside the Basic Multilingual
    // Plane) fails the job; no key file of size 0 is written.
    snprintf(crypt.passwd, sizeof crypt.passwd, "pw-\xf0\x9f\x98\x80");
    EXPECT_EQ(-1, save_session_key_file(&opt, target.path().c_str()));
    EXPECT_FALSE(trovtest::Exists(file));

    const std::string key = "data-store-key-bytes";
    memcpy(crypt.dataStoreHashKey, key.data(), key.size());
    crypt.dataStoreHashKeySize = static_cast<int>(key.size());
    snprintf(crypt.passwd, sizeof crypt.passwd, "session-pw");
    ASSERT_EQ(0, save_session_key_file(&opt, target.path().c_str()));
    EXPECT_EQ(key, ReadKeyFile(file, "session-pw"));

    EXPECT_NE(0, save_session_key_file(&opt, (target / "missing/dir").c_str()));
}

}  // namespace test_zeloptions
