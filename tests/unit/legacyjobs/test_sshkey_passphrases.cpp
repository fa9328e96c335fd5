// A generated key opens with exactly the passphrase GenerateSSHKey records
// (checked with ssh-keygen -y -P, the passphrase handed over in the
// environment, never through a shell's quoting); a passphrase the terminal
// would change on its way to ssh-keygen is refused before anything is made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "trovtest.h"
#include "zellog.h"
#include "zelsshkey.h"

namespace test_sshkey_passphrases {

namespace {

using trovtest::TempDir;

struct Row {
    const char* name;
    std::string passphrase;
    bool accepted;
};

// The key type and body that the private key gives with passphrase; empty
// when the passphrase does not open it.
std::string OpenWith(const std::string& priv, const std::string& passphrase) {
    setenv("TROV_TEST_PASS", passphrase.c_str(), 1);
    setenv("TROV_TEST_KEY", priv.c_str(), 1);
    std::string key = trovtest::ShOutput("ssh-keygen -y -P \"$TROV_TEST_PASS\" -f \"$TROV_TEST_KEY\" 2>/dev/null");
    unsetenv("TROV_TEST_PASS");
    return key.substr(0, key.find(' ', key.find(' ') + 1));
}

class Passphrases : public ::testing::TestWithParam<Row> {};

TEST_P(Passphrases, TheKeyOpensWithExactlyTheRecordedOneOrNoneIsMade) {
    if (system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    const Row& row = GetParam();
    TempDir dir;
    const std::string jobs = dir / "server/data/job";
    ASSERT_EQ(0, trovtest::Sh("mkdir -p '" + jobs + "'"));
    const std::string priv = jobs + "/job-1/job-1";
    ASSERT_EQ(0, trovtest::RunInChild([&] {
        setenv("DUDEVOR_HOME", (dir / "server").c_str(), 1);
        ZELInitLogger((dir / "debug.log").c_str(), 4);
        st_sshkey_info made = {};
        const int result = GenerateSSHKey("job-1", row.passphrase.c_str(), &made);
        trovtest::WriteFile(dir / "record", std::string(made.keypasswd) + "\n" + std::to_string(result));
        return 0;
    }));
    const std::string record = trovtest::ReadFile(dir / "record");
    const size_t end = record.rfind('\n');
    const std::string recorded = record.substr(0, end);
    const int rc = atoi(record.c_str() + end + 1);
    if (!row.accepted) {
        EXPECT_EQ(-1, rc);
        EXPECT_FALSE(trovtest::Exists(priv));
        EXPECT_FALSE(trovtest::Exists(priv + ".pub"));
        EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "debug.log").find("The passphrase for job job-1 is refused"));
        return;
    }
    ASSERT_EQ(0, rc) << trovtest::ReadFile(dir / "debug.log");
    EXPECT_EQ(row.passphrase, recorded);
    const std::string opened = OpenWith(priv, recorded);
    ASSERT_FALSE(opened.empty()) << "the key does not open with the recorded passphrase";
    EXPECT_EQ(0u, trovtest::ReadFile(priv + ".pub").find(opened));
    if (!recorded.empty()) {
        EXPECT_EQ("", OpenWith(priv, recorded + "x"));
        EXPECT_EQ("", OpenWith(priv, recorded.substr(0, recorded.size() - 1)));
    }
}

const Row kRows[] = {
    {"Empty", "", true},
    {"Quotes", "it's \"quoted\" and \\backslashed\\", true},
    {"ShellText", "$(touch pwned) `id` ; |", true},
    {"Blanks", " blanks around ", true},
    {"Utf8", "p\xc3\xa4ss\xe2\x82\xac", true},
    {"Longest", std::string(128, 'k'), true},
    {"TooLong", std::string(129, 'k'), false},
    {"Newline", "first\nsecond", false},
    {"CarriageReturn", "first\rsecond", false},
    {"Delete", "erase\x7fme", false},
    {"KillLine", "kill\x15line", false},
    {"Interrupt", "stop\x03here", false},
    {"EndOfFile", "eof\x04", false},
    {"Quoting", "quote\x16next", false},
    {"Tab", "tab\there", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, Passphrases, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_sshkey_passphrases
