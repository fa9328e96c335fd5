// Real su and sudo runs for throw-away accounts with known passwords.
//
// Each test works in a private mount namespace with an overlay over /etc
// (and fresh tmpfs over sudo's and the login records' state): the accounts,
// their passwords and the sudoers rules exist only there and vanish with the
// namespace, even when the test crashes. Account names carry the test
// process's pid, so concurrent runs cannot collide.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logsandbox.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelprivexec.h"

namespace test_privexec_users {

using trovtest::ReadFile;
using trovtest::RunInNamespaces;
using trovtest::Sh;
using trovtest::TempDir;
using trovtest::WriteFile;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

struct Account {
    std::string name;
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The throw-away accounts of one test:
//   a: may run everything through sudo with its password
//   b: no sudo rights
//   c: may run everything through sudo without a password
//   e: may run everything without a password, but sudo -v always wants one
//   r: a second name for uid 0, with its own password
class ThrowAwayAccounts {
public:
    explicit ThrowAwayAccounts(const TempDir& dir) : dir_(dir) {
        std::string tag = std::to_string(getpid());
        for (char role : std::string("abcer")) {
            Account acc;
            acc.name = std::string("trv") + role + tag;
            acc.password = std::string("Pw-") + role + "-" + tag + "-x9";
            accounts_.push_back(acc);
        }
    }

    // In the namespace: private /etc, sudo and login state; the accounts.
    bool Create() {
        std::string upper = dir_ / "etc-upper", work = dir_ / "etc-work";
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return Fail("overlay over /etc");
        for (const char* state : {"/run/sudo", "/var/lib/sudo", "/var/log", "/var/mail"}) {
            mkdir(state, 0755);
            if (mount("tmpfs", state, "tmpfs", 0, "mode=0755") != 0) return Fail(state);
        }
        uid_t nextUid = 200000 + (getpid() % 100000) * 8;
        for (Account& acc : accounts_) {
            bool rootAlias = acc.name[3] == 'r';
            std::string add = rootAlias ? "useradd -M -o -u 0 -g 0 -s /bin/sh " + acc.name
                                        : "useradd -M -U -u " + std::to_string(nextUid++) + " -s /bin/sh " + acc.name;
            if (Sh(add + " >/dev/null 2>&1") != 0) return Fail(add);
            if (Sh("echo '" + acc.name + ":" + acc.password + "' | chpasswd") != 0) return Fail("chpasswd");
            struct passwd* pw = getpwnam(acc.name.c_str());
            if (!pw) return Fail("getpwnam " + acc.name);
            acc.uid = pw->pw_uid;
            acc.gid = pw->pw_gid;
        }
        std::string rules =
            "Defaults:" + Get('a').name + "," + Get('b').name + "," + Get('c').name + "," + Get('e').name +
            " !lecture, passwd_tries=1, timestamp_timeout=0\n" +
            Get('a').name + " ALL=(ALL:ALL) ALL\n" +
            Get('c').name + " ALL=(ALL:ALL) NOPASSWD: ALL\n" +
            "Defaults:" + Get('e').name + " verifypw=always\n" +
            Get('e').name + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
        WriteFile("/etc/sudoers.d/trovtest", rules, 0440);
        if (Sh("visudo -cq") != 0) return Fail("sudoers");
        return true;
    }

    // Removes the accounts again (the namespace would drop them anyway).
    void Remove() {
        for (const Account& acc : accounts_) Sh("userdel -f " + acc.name + " >/dev/null 2>&1");
        unlink("/etc/sudoers.d/trovtest");
    }

    const Account& Get(char role) const {
        for (const Account& acc : accounts_) {
            if (acc.name[3] == role) return acc;
        }
        return accounts_.front();
    }
    const std::vector<Account>& all() const { return accounts_; }

private:
    bool Fail(const std::string& what) {
        fprintf(stderr, "set-up failed: %s\n", what.c_str());
        return false;
    }

    const TempDir& dir_;
    std::vector<Account> accounts_;
};

// Runs body as the account (in a child process, logging to logs/<name>.log
// of dir); its exit code.
int RunAs(const TempDir& dir, const Account& acc, const std::function<int()>& body) {
    return trovtest::RunInChild([&]() -> int {
        if (setgroups(0, nullptr) != 0 || setgid(acc.gid) != 0 || setuid(acc.uid) != 0) return 97;
        CloseLogFile();
        ZELInitLogger((dir / ("logs/" + acc.name + ".log")).c_str(), 6);
        setenv("HOME", "/", 1);
        setenv("USER", acc.name.c_str(), 1);
        setenv("LOGNAME", acc.name.c_str(), 1);
        return body();
    });
}

// Runs body in the namespace with the accounts; the log of every run goes
// to dir/logs/run.log.
int WithAccounts(const TempDir& dir, const std::function<int(ThrowAwayAccounts&)>& body) {
    chmod(dir.path().c_str(), 0711);
    std::string logs = dir / "logs";
    mkdir(logs.c_str(), 0777);
    chmod(logs.c_str(), 0777);
    return RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        ThrowAwayAccounts accounts(dir);
        CHILD_EXPECT(accounts.Create());
        ZELInitLogger((dir / "logs/run.log").c_str(), 6);
        int rc = body(accounts);
        accounts.Remove();
        return rc;
    });
}

// The logs of all runs, shown when the test failed.
std::string RunLog(const TempDir& dir) {
    std::string log = trovtest::ShOutput("cat " + dir.path() + "/logs/*.log");
    if (::testing::Test::HasFailure()) fprintf(stderr, "--- run log ---\n%s", log.c_str());
    return log;
}

void ExpectNoPasswordIn(const std::string& text) {
    std::string tag = std::to_string(getpid());
    for (char role : std::string("abcer")) {
        std::string pw = std::string("Pw-") + role + "-";
        EXPECT_EQ(std::string::npos, text.find(pw)) << "a password in the log";
    }
}

}  // namespace

TEST(RealSu, AccountsAndPasswords) {
    TempDir dir;
    EXPECT_EQ(0, WithAccounts(dir, [&](ThrowAwayAccounts& users) -> int {
        const Account& a = users.Get('a');
        const Account& b = users.Get('b');
        const Account& r = users.Get('r');
        // As an ordinary account, through su with passwords.
        return RunAs(dir, a, [&]() -> int {
            int uid = -1;
            CHILD_EXPECT(CheckRootUser(r.name.c_str(), r.password.c_str(), uid) == 0);
            CHILD_EXPECT(uid == 0);
            uid = -1;
            CHILD_EXPECT(CheckRootUser(b.name.c_str(), b.password.c_str(), uid) == 0);
            CHILD_EXPECT(uid == (int)b.uid);
            uid = -1;
            CHILD_EXPECT(CheckRootUser(b.name.c_str(), "not-the-password", uid) == 1);
            CHILD_EXPECT(uid == -1);
            char out[256] = {};
            setenv("LD_LIBRARY_PATH", "/opt/kit lib", 1);
            CHILD_EXPECT(SuperExecuteCmd(r.name.c_str(), r.password.c_str(),
                                         "echo \"$(id -u):$LD_LIBRARY_PATH\"; exit 3", 1, out, sizeof out) == 3);
            CHILD_EXPECT(std::string(out) == "0:/opt/kit lib");
            return 0;
        });
    }));
    ExpectNoPasswordIn(RunLog(dir));
}

TEST(RealSu, RootNeedsNoPassword) {
    TempDir dir;
    EXPECT_EQ(0, WithAccounts(dir, [&](ThrowAwayAccounts& users) -> int {
        const Account& b = users.Get('b');
        char out[64] = {};
        CHILD_EXPECT(SuperExecuteCmdEx(b.name.c_str(), "unused", "id -u", 1, 15, out, sizeof out) == 0);
        CHILD_EXPECT(std::string(out) == std::to_string(b.uid));
        return 0;
    }));
    // The password was not asked for, so it was never written.
    EXPECT_NE(std::string::npos, RunLog(dir).find("no password prompt on the terminal"));
}

TEST(RealSudo, PasswordsAndRules) {
    TempDir dir;
    EXPECT_EQ(0, WithAccounts(dir, [&](ThrowAwayAccounts& users) -> int {
        const Account& a = users.Get('a');
        CHILD_EXPECT(RunAs(dir, a, [&]() -> int {
            char out[128] = {};
            CHILD_EXPECT(SudoExecuteCmdEx(a.password.c_str(), "id -u", 1, 30, out, sizeof out) == 0);
            CHILD_EXPECT(std::string(out) == "0");
            CHILD_EXPECT(SuperExecuteCmd("", a.password.c_str(), "exit 5", 1, nullptr, 0) == 5);
            int uid = -1;
            CHILD_EXPECT(CheckRootUser("", a.password.c_str(), uid) == 0);
            CHILD_EXPECT(uid == 0);
            uid = -1;
            CHILD_EXPECT(CheckRootUser("", "not-the-password", uid) == 1);
            CHILD_EXPECT(uid == -1);
            return 0;
        }) == 0);
        // Root itself needs no password.
        char out[64] = {};
        CHILD_EXPECT(SuperExecuteCmd("", "", "id -u", 1, out, sizeof out) == 0);
        CHILD_EXPECT(std::string(out) == "0");
        return 0;
    }));
    ExpectNoPasswordIn(RunLog(dir));
}

TEST(RealSudo, WithoutPasswordOnlyAConfirmedSudoCounts) {
    TempDir dir;
    EXPECT_EQ(0, WithAccounts(dir, [&](ThrowAwayAccounts& users) -> int {
        // No sudo rights: a failing sudo -v is no success.
        CHILD_EXPECT(RunAs(dir, users.Get('b'), [&]() -> int {
            int uid = -1;
            int rc = CheckRootUser("", "", uid);
            if (rc == 0) fprintf(stderr, "sudo without rights counted as root\n");
            CHILD_EXPECT(rc != 0);
            CHILD_EXPECT(uid == -1);
            return 0;
        }) == 0);
        // Every rule without a password: sudo -v needs none.
        CHILD_EXPECT(RunAs(dir, users.Get('c'), [&]() -> int {
            int uid = -1;
            CHILD_EXPECT(CheckRootUser("", "", uid) == 0);
            CHILD_EXPECT(uid == 0);
            return 0;
        }) == 0);
        // sudo -v wants a password, but commands run without one.
        CHILD_EXPECT(RunAs(dir, users.Get('e'), [&]() -> int {
            int uid = -1;
            CHILD_EXPECT(CheckRootUser("", "", uid) == 0);
            CHILD_EXPECT(uid == 0);
            return 0;
        }) == 0);
        return 0;
    }));
    std::string log = trovtest::ShOutput("cat " + dir.path() + "/logs/*.log");
    EXPECT_NE(std::string::npos, log.find("sudo -v failed but treat it succeed"));
    EXPECT_NE(std::string::npos, log.find("CheckRootUser: sudo -v failed ("));
    RunLog(dir);
}

}  // namespace test_privexec_users
