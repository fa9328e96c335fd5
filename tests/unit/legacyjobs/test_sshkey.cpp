// Per-job SSH key files: key pairs made by the real ssh-keygen (checked with
// ssh-keygen -y -P), hostile job names, an existing key left alone, the
// lookups of per-job and common files and their passphrase and user files.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "trovtest.h"
#include "zelencrypt.h"
#include "zellog.h"
#include "zelsshkey.h"

namespace test_sshkey {

namespace {

using trovtest::TempDir;

// Runs body in a child with DUDEVOR_HOME at dir/server and the debug log at
// dir/debug.log.
int WithServerDir(const TempDir& dir, const std::function<int()>& body) {
    mkdir((dir / "server").c_str(), 0755);
    return trovtest::RunInChild([&] {
        setenv("DUDEVOR_HOME", (dir / "server").c_str(), 1);
        CloseLogFile();
        ZELInitLogger((dir / "debug.log").c_str(), 4);
        return body();
    });
}

std::string Encrypted(const std::string& plain) {
    std::string tool = trovtest::BuildDir() + "/bin/trovencpasswd";
    std::string out = trovtest::ShOutput("printf '%s\\n' '" + plain + "' | '" + tool + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The public key that ssh-keygen derives from the private key with the
// passphrase; empty when the passphrase does not open it.
std::string PublicKeyOf(const std::string& priv, const std::string& passphrase) {
    std::string key = trovtest::ShOutput("ssh-keygen -y -P '" + passphrase + "' -f '" + priv + "' 2>/dev/null");
    return key.substr(0, key.find(' ', key.find(' ') + 1));  // type and key, no comment
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SshKeys, GeneratedPairsOpenWithTheirPassphrase) {
    if (system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    TempDir dir;
    std::string jobs = dir / "server/data/job";
    EXPECT_EQ(0, WithServerDir(dir, [&] {
        CHILD_EXPECT(trovtest::Sh("mkdir -p '" + jobs + "'") == 0);
        st_sshkey_info key = {};
        CHILD_EXPECT(GenerateSSHKey("4f3c-job-1", "yes a passphrase", &key) == 0);
        std::string priv = jobs + "/4f3c-job-1/4f3c-job-1";
        CHILD_EXPECT(std::string(key.keyprivate) == dir / "server//data/job/4f3c-job-1/4f3c-job-1");
        CHILD_EXPECT(std::string(key.keypublic) == std::string(key.keyprivate) + ".pub");
        CHILD_EXPECT(std::string(key.keypasswd) == "yes a passphrase");
        std::string pub = trovtest::ReadFile(priv + ".pub");
        CHILD_EXPECT(!PublicKeyOf(priv, "yes a passphrase").empty());
        CHILD_EXPECT(pub.find(PublicKeyOf(priv, "yes a passphrase")) == 0);
        CHILD_EXPECT(PublicKeyOf(priv, "wrong").empty());

        // Without a passphrase.
        st_sshkey_info open = {};
        CHILD_EXPECT(GenerateSSHKey("job-2", "", &open) == 0);
        CHILD_EXPECT(!PublicKeyOf(jobs + "/job-2/job-2", "").empty());
        CHILD_EXPECT(open.keypasswd[0] == '\0');

        // Both files there: nothing runs, the paths are filled.
        struct stat before, after;
        stat(priv.c_str(), &before);
        st_sshkey_info again = {};
        CHILD_EXPECT(GenerateSSHKey("4f3c-job-1", "other", &again) == 0);
        stat(priv.c_str(), &after);
        CHILD_EXPECT(before.st_ino == after.st_ino && before.st_mtime == after.st_mtime);
        CHILD_EXPECT(std::string(again.keyprivate) == key.keyprivate);
        return 0;
    }));
}

TEST(SshKeys, AKeyWithoutItsPairIsNeverOverwritten) {
    if (system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    TempDir dir;
    std::string jobDir = dir / "server/data/job/lonely";
    EXPECT_EQ(0, WithServerDir(dir, [&] {
        CHILD_EXPECT(trovtest::Sh("mkdir -p '" + jobDir + "'") == 0);
        trovtest::WriteFile(jobDir + "/lonely", "precious private key", 0600);
        st_sshkey_info key = {};
        CHILD_EXPECT(GenerateSSHKey("lonely", "y", &key) == -1);
        CHILD_EXPECT(trovtest::ReadFile(jobDir + "/lonely") == "precious private key");
        CHILD_EXPECT(!trovtest::Exists(jobDir + "/lonely.pub"));
        CHILD_EXPECT(key.keyprivate[0] == '\0');
        // A failed generation leaves nothing behind (a file where the job
        // directory would be).
        trovtest::WriteFile(dir / "server/data/job/nodir", "in the way");
        CHILD_EXPECT(GenerateSSHKey("nodir", "", &key) != 0);
        CHILD_EXPECT(trovtest::ReadFile(dir / "server/data/job/nodir") == "in the way");
        return 0;
    }));
}

TEST(SshKeys, AGenerationThatFailsRemovesWhatItMade) {
    TempDir dir;
    std::string bin = dir / "bin";
    EXPECT_EQ(0, trovtest::Sh("mkdir -p '" + bin + "' '" + dir / "server/data/job" + "'"));
    struct Case {
        const char* script;  // the stand-in ssh-keygen; $5 is the private key path
        int rc;
    } cases[] = {
        {"echo half > \"$5\"; exit 1", 1},              // fails after writing one file
        {"echo private > \"$5\"; exit 0", -1},          // claims success without the public key
        {"echo a > \"$5\"; echo b > \"$5.pub\"; exit 0", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        trovtest::WriteFile(bin + "/ssh-keygen", std::string("#!/bin/sh\n") + c.script + "\n", 0755);
        std::string uuid = "job-" + std::to_string(++n);
        std::string priv = dir / "server/data/job/" + uuid + "/" + uuid;
        EXPECT_EQ(0, WithServerDir(dir, [&] {
            setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
            st_sshkey_info key = {};
            CHILD_EXPECT(GenerateSSHKey(uuid.c_str(), "", &key) == c.rc);
            CHILD_EXPECT(trovtest::Exists(priv) == (c.rc == 0));
            CHILD_EXPECT(trovtest::Exists(priv + ".pub") == (c.rc == 0));
            return 0;
        })) << c.script;
    }
}

TEST(SshKeys, HostileNamesAreRefused) {
    TempDir dir;
    EXPECT_EQ(0, WithServerDir(dir, [&] {
        st_sshkey_info key = {};
        for (const char* uuid : {"", "../escape", "a/b", "a;touch pwned", "$(touch pwned)", "a b", "a_b", "x.y", ".."}) {
            CHILD_EXPECT(GenerateSSHKey(uuid, "", &key) == -1);
        }
        CHILD_EXPECT(GenerateSSHKey(nullptr, "", &key) == -1);
        CHILD_EXPECT(GenerateSSHKey("ok", "", nullptr) == -1);
        for (const char* target : {"../../etc/x", "a/b", "job;id", "..", "a..b"}) {
            char name[64];
            snprintf(name, sizeof name, "%s", target);
            CHILD_EXPECT(GetSSHKey(name, &key) == -1);
        }
        return 0;
    }));
    EXPECT_FALSE(trovtest::Exists("pwned"));
    EXPECT_FALSE(trovtest::Exists(dir / "server/data"));
    EXPECT_FALSE(trovtest::Exists(dir / "escape"));
}

TEST(SshKeys, LookupOfPerJobAndCommonFiles) {
    TempDir dir;
    std::string conf = dir / "server/configfiles";
    EXPECT_EQ(0, trovtest::Sh("mkdir -p '" + conf + "'"));
    trovtest::WriteFile(conf + "/server_pri.key", "common private", 0644);
    trovtest::WriteFile(conf + "/server_pub.key", "common public");
    trovtest::WriteFile(conf + "/key.pass", Encrypted("common pass") + "\n");
    trovtest::WriteFile(conf + "/key.user", "backup  \n");
    trovtest::WriteFile(conf + "/job.a-server_pri.key", "job private");
    trovtest::WriteFile(conf + "/job.a-key.pass", Encrypted("job pass") + "  \n");
    trovtest::WriteFile(conf + "/job.a-key.user", "jobuser\n");
    trovtest::WriteFile(conf + "/job_b-server_pub.key", "a public key without its private key");
    EXPECT_EQ(0, WithServerDir(dir, [&] {
        std::string base = dir / "server//configfiles/";
        st_sshkey_info key = {};
        char job[] = "job.a";
        CHILD_EXPECT(GetSSHKey(job, &key) == 0);
        CHILD_EXPECT(std::string(key.keyprivate) == base + "job.a-server_pri.key");
        CHILD_EXPECT(key.keypublic[0] == '\0');  // no public key of its own
        CHILD_EXPECT(std::string(key.keypasswd) == "job pass");
        CHILD_EXPECT(std::string(key.keyuser) == "jobuser");

        st_sshkey_info common = {};
        char other[] = "job_b";
        CHILD_EXPECT(GetSSHKey(other, &common) == 0);
        CHILD_EXPECT(std::string(common.keyprivate) == base + "server_pri.key");
        CHILD_EXPECT(std::string(common.keypublic) == base + "server_pub.key");
        CHILD_EXPECT(std::string(common.keypasswd) == "common pass");
        CHILD_EXPECT(std::string(common.keyuser) == "backup");
        st_sshkey_info none = {};
        CHILD_EXPECT(GetSSHKey(nullptr, &none) == 0);
        CHILD_EXPECT(std::string(none.keyprivate) == base + "server_pri.key");
        struct stat st;
        CHILD_EXPECT(stat((conf + "/server_pri.key").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);

        CHILD_EXPECT(unlink((conf + "/server_pri.key").c_str()) == 0);
        CHILD_EXPECT(GetSSHKey(other, &none) == -1);
        return 0;
    }));
    EXPECT_TRUE(Has(trovtest::ReadFile(dir / "debug.log"), "Cannot find the valid key for job_b\n"));
}

TEST(SshKeys, PassphraseAndUserFiles) {
    TempDir dir;
    std::string pass = dir / "key.pass", user = dir / "key.user";
    EXPECT_EQ(0, WithServerDir(dir, [&] {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        // Not readable: nothing done, no failure.
        CHILD_EXPECT(GetSSHKeyPassphrase((dir / "missing").c_str(), buf, 10) == 0 && buf[0] == 'x');
        trovtest::WriteFile(pass, "123456789012345\n");
        CHILD_EXPECT(GetSSHKeyPassphrase(pass.c_str(), buf, 10) == -1);
        trovtest::WriteFile(pass, std::string(20, ' ') + "\n");
        CHILD_EXPECT(GetSSHKeyPassphrase(pass.c_str(), buf, 10) == -1);
        trovtest::WriteFile(pass, "not an encrypted passphrase at all\n");
        CHILD_EXPECT(GetSSHKeyPassphrase(pass.c_str(), buf, 10) < 0 && buf[0] == '\0');
        // A passphrase longer than the space offered is refused, and nothing
        // is written beyond that space.
        trovtest::WriteFile(pass, Encrypted("twelve chars") + "\n");
        memset(buf, 'x', sizeof buf);
        CHILD_EXPECT(GetSSHKeyPassphrase(pass.c_str(), buf, 8) != 0);
        for (int i = 8; i < (int)sizeof buf; ++i) CHILD_EXPECT(buf[i] == 'x');
        CHILD_EXPECT(GetSSHKeyPassphrase(pass.c_str(), buf, 14) == 0 && std::string(buf) == "twelve chars");

        CHILD_EXPECT(GetSSHKeyUser((dir / "missing").c_str(), buf, sizeof buf) == -1);
        trovtest::WriteFile(user, "   \t\n");
        CHILD_EXPECT(GetSSHKeyUser(user.c_str(), buf, sizeof buf) == -1);
        trovtest::WriteFile(user, "");
        CHILD_EXPECT(GetSSHKeyUser(user.c_str(), buf, sizeof buf) == -1);
        trovtest::WriteFile(user, "operator \nsecond line\n");
        CHILD_EXPECT(GetSSHKeyUser(user.c_str(), buf, sizeof buf) == 0 && std::string(buf) == "operator");
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "debug.log");
    EXPECT_TRUE(Has(log, "Failed to read passphrase: ")) << log;
    EXPECT_TRUE(Has(log, "The passphrase is invalid.\n")) << log;
    EXPECT_TRUE(Has(log, "The user config file is invalid.\n")) << log;
    EXPECT_TRUE(Has(log, "Failed to read user config file: (" + user + ")")) << log;
}

}  // namespace test_sshkey
