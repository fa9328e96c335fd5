// The command-line parser driven through a table of argument vectors, with
// argv[0] as the backup program and as the restore program. Each case runs
// in a child; its printed usage or report is compared with a saved text.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "param_support.h"
#include "trovtest.h"
#include "zelparam.h"

namespace test_param_cmdline {

using paramtest::Outcome;
using trovtest::TempDir;

namespace {

const char kBackup[] = "/opt/trov/bin/trovbackupvol";
const char kRestore[] = "/usr/sbin/voviruvizaz";
const char kVersionLine[] = "Version info isn't available now.\n";
// Words naming the job scripts the cases use (made in each case's directory).
const char kGoodScript[] = "@good.js";
const char kEmptyScript[] = "@empty.js";
const char kDirectory[] = "@dir";
const char kMissing[] = "@missing.js";

struct Case {
    const char* name;
    std::vector<std::string> words;  // argv; "{{enc:..}}" encrypted, "@x" a path in the case's directory
    int rc;
    // Expected standard output / error: "" nothing, "=text" that text, else
    // the name of a saved text under expected/.
    const char* out;
    const char* err;
    std::function<void(const Outcome&)> check = nullptr;
    long long jobid = 0;
};


const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"NoArguments", {kBackup}, -1, "usage-backup.txt", "",
         [](const Outcome& o) { EXPECT_STREQ("trovbackupvol", o.rec->program_name); }},
        {"NoArgumentsRestore", {"voviruvizaz"}, -1, "usage-restore.txt", ""},
        {"HelpStopsTheScan",
         {kBackup, "--sessionlocation", "/backup", "--help", "--compression", "9", "--bogus"}, -1,
         "usage-backup.txt", "",
         [](const Outcome& o) {
             EXPECT_EQ(1, o.rec->config.help_enable);
             EXPECT_EQ(1, o.rec->session.session_location_enable);
             EXPECT_EQ(0, o.rec->session.compress_enable);
         }},
        {"HelpOneDashRestore", {kRestore, "-help"}, -1, "usage-restore.txt", ""},
        {"Version", {kBackup, "--verbose", "--version", "--loglevel", "3"}, -1, "=Version info isn't available now.\n",
         "",
         [](const Outcome& o) {
             EXPECT_EQ(1, o.rec->config.verbose_enable);
             EXPECT_EQ(-1, o.rec->config.log_level);
         }},
        {"JobScript", {kBackup, "--jobscript", kGoodScript}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_EQ(1, o.rec->config.jobscript_enable);
             EXPECT_EQ(0, o.rec->config.checkjobscript_enable);
             EXPECT_NE(nullptr, strstr(o.rec->config.jobscript_file, "good.js"));
             EXPECT_TRUE(o.logs.empty()) << "no log set-up for a job script";
         }},
        {"CheckJobScript", {kRestore, "-checkjobscript", kGoodScript}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_EQ(0, o.rec->config.jobscript_enable);
             EXPECT_EQ(1, o.rec->config.checkjobscript_enable);
         }},
        {"JobScriptEmptyFile", {kBackup, "--jobscript", kEmptyScript}, -1, "", "cmdline-script-empty.txt"},
        {"JobScriptDirectory", {kBackup, "--checkjobscript", kDirectory}, -1, "", "cmdline-script-dir.txt"},
        {"JobScriptMissing", {kBackup, "--jobscript", kMissing}, -1, "", "cmdline-script-missing.txt"},
        {"JobScriptNotReadable", {kBackup, "--jobscript", "@unreadable.js"}, -1, "", "cmdline-script-unreadable.txt"},
        {"JobScriptWithOtherWords", {kBackup, "--jobscript", kGoodScript, "--verbose"}, -1, "",
         "cmdline-script-exclusive.txt"},
        {"JobScriptWithEquals", {kBackup, "--jobscript=/etc/hostname"}, -1, "", "cmdline-script-exclusive.txt"},
        {"JobScriptAndSessionLocation", {kBackup, "--sessionlocation", "/backup", "--jobscript", kGoodScript}, -1,
         "", "cmdline-script-exclusive.txt"},
        {"NoSource", {kBackup, "--verbose"}, -1, "", "cmdline-no-source.txt"},
        {"AmbiguousSessionLocation", {kBackup, "--sessionloc", "/backup"}, -1, "", "cmdline-no-source.txt"},
        {"OneDashAndAbbreviation", {kBackup, "-sessionlocation", "/backup", "--comp", "1", "-verb"}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_STREQ("/backup", o.rec->session.session_location);
             EXPECT_EQ(1, o.rec->session.session_location_enable);
             EXPECT_EQ(0, o.rec->session.session_location_is_remote_flag);
             EXPECT_EQ(1, o.rec->session.compress_enable);
             EXPECT_EQ(1, o.rec->session.compress_level);
             EXPECT_EQ(1, o.rec->config.verbose_enable);
             EXPECT_EQ(-1, o.rec->config.log_level);
         }},
        {"AmbiguousJob", {kBackup, "--sessionlocation", "/backup", "--job", "x"}, -1, "", "cmdline-ambiguous-job.txt"},
        {"RemoteShare", {kBackup, "--sessionlocation", "//server/share"}, 0, "", "",
         [](const Outcome& o) { EXPECT_EQ(1, o.rec->session.session_location_is_remote_flag); }},
        {"RemoteExport", {kBackup, "--sessionlocation=host:/export"}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_STREQ("host:/export", o.rec->session.session_location);
             EXPECT_EQ(1, o.rec->session.session_location_is_remote_flag);
         }},
        {"CompressionAbbreviated", {kBackup, "--sessionlocation", "/backup", "--comp", "7"}, -1, "",
         "cmdline-compression-7.txt",
         [](const Outcome& o) {
             EXPECT_EQ(7, o.rec->session.compress_level);
             EXPECT_EQ(1, o.rec->session.compress_enable);
         }},
        {"BadValues",
         {kBackup, "--sessionlocation", "/backup", "--compression", "3", "--compression", "-1", "--compression=",
          "--loglevel", "7", "--wakeonlan", "x1", "--jobtype", "200", "--jobID", "-4", "--recoverysetcount", "0",
          "--recoverysetstartflag", "128", "--existfullschedulejob", "+1", "--jobID", "99999999999999999999"},
         -1, "", "cmdline-bad-values.txt",
         [](const Outcome& o) {
             EXPECT_EQ(0, o.rec->session.compress_level);  // the last one, as typed
             EXPECT_EQ(7, o.rec->config.log_level);
             EXPECT_EQ(1, o.rec->config.log_level_enable);
             EXPECT_EQ(-56, o.rec->config.jobType);
         }},
        {"GoodNumbers",
         {kBackup, "--sessionlocation", "/backup", "--loglevel", "6", "--jobtype", "300", "--jobID", "0012",
          "--wakeonlan", "0", "--recoverysetcount", "3", "--recoverysetstartflag", "256",
          "--existfullschedulejob", "127", "--targetport", "x"},
         0, "", "",
         [](const Outcome& o) {
             EXPECT_EQ(6, o.rec->config.log_level);
             EXPECT_EQ(44, o.rec->config.jobType);
             EXPECT_EQ(12, o.rec->session.jobid);
             EXPECT_EQ(3, o.rec->backup_config.recovery_set_count);
             EXPECT_EQ(0, o.rec->backup_config.recovery_set_startflag);
             EXPECT_EQ(127, o.rec->backup_config.exist_fullschedule_job);
             EXPECT_EQ(0u, o.rec->target.port);
             EXPECT_EQ(1, o.rec->target.port_enable);
             EXPECT_EQ(1, o.rec->config.remote_enable);
         }},
        {"TargetHostAndPort", {kBackup, "--sessionlocation", "/backup", "--targethost", "10.0.0.5:2222"}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_STREQ("10.0.0.5", o.rec->target.hostname);
             EXPECT_EQ(2222u, o.rec->target.port);
             EXPECT_EQ(1, o.rec->target.port_enable);
             EXPECT_EQ(1, o.rec->target.host_enable);
             EXPECT_EQ(1, o.rec->config.remote_enable);
         }},
        {"TargetHostSeveralColons", {kBackup, "--sessionlocation", "/backup", "--targethost", "fe80::1:22"}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_STREQ("fe80::1", o.rec->target.hostname);
             EXPECT_EQ(22u, o.rec->target.port);
         }},
        {"TargetByMac",
         {kBackup, "--sessionlocation", "/backup", "--targettype", "MAC", "--targethost", "00:11:22:33:44:55"}, 0, "",
         "",
         [](const Outcome& o) {
             EXPECT_EQ(1, o.rec->target.mac_enable);
             EXPECT_STREQ("00:11:22:33:44:55", o.rec->target.hostname);
             EXPECT_EQ(0, o.rec->target.port_enable);
         }},
        {"TargetTypeInvalid", {kBackup, "--sessionlocation", "/backup", "--targettype", "ipv4"}, -1, "",
         "cmdline-targettype.txt"},
        {"JobIdLetterCase", {kBackup, "--sessionlocation", "/backup", "--jobid", "5"}, -1, "",
         "cmdline-jobid-case.txt"},
        {"StrayWord", {kBackup, "extra", "--sessionlocation", "/backup"}, -1, "", "cmdline-stray-word.txt"},
        {"MissingValueAtTheEnd", {kBackup, "--sessionlocation", "/backup", "--compression"}, -1, "",
         "cmdline-missing-value.txt",
         [](const Outcome& o) { EXPECT_EQ(0, o.rec->session.compress_enable); }},
        {"EmptyValues",
         {kBackup, "--sessionlocation", "/backup", "--sessionlocationusername", "", "--sessionlocationpasswd", "",
          "--encryptpasswd=", "--targetpasswd", "", "--lang", "", "--prejobscripts", ""},
         -1, "", "cmdline-empty-values.txt",
         [](const Outcome& o) {
             EXPECT_EQ(1, o.rec->session.session_location_username_enable);
             EXPECT_EQ(0, o.rec->session.session_location_passwd_enable);
             EXPECT_EQ(0, o.rec->session.encrypt_passwd_enable);
             EXPECT_EQ(0, o.rec->target.passwd_enable);
             EXPECT_EQ(0, o.rec->config.remote_enable);
             EXPECT_EQ(1, o.rec->session.pre_job_scripts_enable);
         }},
        {"LogOfJobTwelve", {kBackup, "--sessionlocation", "/backup", "--loglevel", "5"}, 0, "", "",
         [](const Outcome& o) {
             ASSERT_EQ(std::vector<std::string>{"trov-job-12.log"}, o.logs);
             EXPECT_NE(std::string::npos, o.Log("trov-job-12.log").find("program name:[trovbackupvol]"));
         },
         12},
        {"LogOfJobTwelveNamedProgram", {"/x/trovbackup", "--sessionlocation", "/backup", "--loglevel", "5"}, 0, "", "",
         [](const Outcome& o) { EXPECT_EQ(std::vector<std::string>{"job-12-S-trovbackup.log"}, o.logs); }, 12},
        {"LogFileOption", {kBackup, "--sessionlocation", "/backup", "--logfile", "mine.log", "--loglevel", "5"}, 0, "",
         "",
         [](const Outcome& o) {
             EXPECT_EQ(std::vector<std::string>{"mine.log"}, o.logs);
             EXPECT_EQ(1, o.rec->config.log_file_enable);
         }},
        {"LongHostname", {kRestore, "--sessionlocation", "/backup", "--hostname", std::string(200, 'h')}, 0, "", "",
         [](const Outcome& o) {
             EXPECT_EQ(std::string(128, 'h'), o.rec->session.hostname);
             EXPECT_EQ(1, o.rec->session.hostname_enable);
             EXPECT_EQ(0, o.rec->session.network_enable);
             EXPECT_STREQ("", o.rec->session.network);
         }},
        {"RestoreOnlyOptionsInBackup",
         {kBackup, "--sessionlocation", "/backup", "--recoverypoint", "node/S1", "--reboot", "--hostname", "web01",
          "--network", "confignic=eth0;autodhcp=maybe"},
         -1, "", "cmdline-restore-options-in-backup.txt"},
        {"RestoreOnlyOptionsInRestore",
         {kRestore, "--sessionlocation", "/backup", "--recoverypoint", "node/S1", "--reboot", "--hostname", "web01",
          "--network", "confignic=eth0;autodhcp=no;ipaddr=10.0.0.5;netmask=255.255.255.0"},
         0, "", "",
         [](const Outcome& o) {
             EXPECT_STREQ("node/S1", o.rec->session.recovery_point);
             EXPECT_EQ(1, o.rec->config.rescue_reboot_enable);
             EXPECT_EQ(1, o.rec->session.network_enable);
         }},
        {"EncryptionChecks",
         {kBackup, "--sessionlocation", "/backup", "--encryptalgo", "AES-256", "--encryptpasswd",
          "{{enc:0123456789012345678901234}}", "--includevolumes", "/", "--excludevolumes", "/boot"},
         -1, "", "cmdline-encryption.txt",
         [](const Outcome& o) { EXPECT_STREQ("0123456789012345678901234", o.rec->session.encrypt_passwd); }},
        {"EncryptionAccepted",
         {kBackup, "--sessionlocation", "/backup", "--encryptalgo", "aes256", "--encryptpasswd",
          "{{enc:012345678901234567890123}}"},
         0, "", "",
         [](const Outcome& o) { EXPECT_STREQ("012345678901234567890123", o.rec->session.encrypt_passwd); }},
        {"AlgoWithoutPasswordBackup", {kBackup, "--sessionlocation", "/backup", "--encryptalgo", "AES128"}, -1, "",
         "cmdline-algo-without-password.txt"},
        {"AlgoWithoutPasswordRestore", {kRestore, "--sessionlocation", "/backup", "--encryptalgo", "AES128"}, 0, "",
         ""},
        {"WrongEncryptedPasswords",
         {kBackup, "--sessionlocation", "//nas/share", "--sessionlocationpasswd", "plain-text",
          "--encryptalgo", "AES192", "--encryptpasswd", "MW1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "--targetpasswd", "{{enc:secret}}x"},
         -1, "", "cmdline-wrong-passwords.txt",
         [](const Outcome& o) {
             const st_param& p = *o.rec;
             for (const char* f : {p.session.session_location_passwd, p.session.encrypt_passwd, p.target.passwd}) {
                 EXPECT_EQ(std::string(129, '\0'), std::string(f, 129)) << "field not zeroed";
             }
         }},
        {"GivenTwice", {kBackup, "--sessionlocation", "/first/long/path", "--sessionlocation", "/b"}, 0, "", "",
         [](const Outcome& o) { EXPECT_STREQ("/b", o.rec->session.session_location); }},
        {"EveryOptionRestore",
         {kRestore, "--sessionlocation", "//nas/backups", "--sessionlocationusername", "bkuser",
          "--sessionlocationpasswd", "{{enc:nas pw}}", "--recoverypoint", "node1/S0000000003", "--excludevolumes",
          "/boot:/tmp", "--encryptalgo", "AES256", "--encryptpasswd", "{{enc:enc pw}}", "--compression", "2",
          "--wakeonlan", "1", "--prejobscripts", "pre.sh", "--postjobscripts", "post.sh", "--presnapshotscripts",
          "presnap.sh", "--postsnapshotscripts", "postsnap.sh", "--targethost", "node1:8022", "--targetuser", "root",
          "--targetpasswd", "{{enc:root pw}}", "--logfile", "restore.log", "--loglevel", "5", "--remote", "--reboot",
          "--verbose", "--hostname", "newname", "--network", "confignic=eth0;autodhcp=yes", "--uuid", "u-1",
          "--jobname", "nightly", "--targettype", "ip", "--jobtype", "22", "--jobID", "77", "--serverprejobscripts",
          "spre.sh", "--serverpostjobscripts", "spost.sh", "--lang", "de", "--recoverysetcount", "5",
          "--recoverysetstartflag", "1", "--existfullschedulejob", "1"},
         0, "", "",
         [](const Outcome& o) {
             const st_param& p = *o.rec;
             EXPECT_STREQ("voviruvizaz", p.program_name);
             EXPECT_STREQ("//nas/backups", p.session.session_location);
             EXPECT_EQ(1, p.session.session_location_is_remote_flag);
             EXPECT_STREQ("bkuser", p.session.session_location_username);
             EXPECT_STREQ("nas pw", p.session.session_location_passwd);
             EXPECT_EQ(1, p.session.session_location_passwd_enable);
             EXPECT_STREQ("node1/S0000000003", p.session.recovery_point);
             EXPECT_STREQ("/boot:/tmp", p.session.exclude_volumes);
             EXPECT_STREQ("AES256", p.session.encrypt_algo);
             EXPECT_STREQ("enc pw", p.session.encrypt_passwd);
             EXPECT_EQ(2, p.session.compress_level);
             EXPECT_EQ(1, p.target.wol_enable);
             EXPECT_STREQ("pre.sh", p.session.pre_job_scripts);
             EXPECT_STREQ("post.sh", p.session.post_job_scripts);
             EXPECT_STREQ("presnap.sh", p.session.pre_snapshot_scripts);
             EXPECT_STREQ("postsnap.sh", p.session.post_snapshot_scripts);
             EXPECT_STREQ("node1", p.target.hostname);
             EXPECT_EQ(8022u, p.target.port);
             EXPECT_STREQ("root", p.target.username);
             EXPECT_STREQ("root pw", p.target.passwd);
             EXPECT_STREQ("restore.log", p.config.log_file);
             EXPECT_EQ(5, p.config.log_level);
             EXPECT_EQ(1, p.config.remote_enable);
             EXPECT_EQ(1, p.config.rescue_reboot_enable);
             EXPECT_EQ(1, p.config.verbose_enable);
             EXPECT_STREQ("newname", p.session.hostname);
             EXPECT_STREQ("confignic=eth0;autodhcp=yes", p.session.network);
             EXPECT_STREQ("u-1", p.session.uuid);
             EXPECT_EQ(1, p.session.uuid_enable);
             EXPECT_STREQ("nightly", p.session.jobname);
             EXPECT_EQ(0, p.target.mac_enable);
             EXPECT_EQ(22, p.config.jobType);
             EXPECT_EQ(77, p.session.jobid);
             EXPECT_STREQ("spre.sh", p.session.svr_pre_job_scripts);
             EXPECT_STREQ("spost.sh", p.session.svr_post_job_scripts);
             EXPECT_STREQ("de", p.config.lang);
             EXPECT_EQ(5, p.backup_config.recovery_set_count);
             EXPECT_EQ(1, p.backup_config.recovery_set_startflag);
             EXPECT_EQ(1, p.backup_config.exist_fullschedule_job);
             EXPECT_EQ(std::vector<std::string>{"restore.log"}, o.logs);
         }},
    };
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Word(const std::string& word, const TempDir& dir) {
    if (!word.empty() && word[0] == '@') return dir / word.substr(1);
    return paramtest::Instantiate(word);
}

void ExpectOutput(const char* expected, const std::string& actual, const char* stream) {
    if (!*expected) {
        EXPECT_EQ("", actual) << stream;
    } else if (expected[0] == '=') {
        EXPECT_EQ(expected + 1, actual) << stream;
    } else {
        EXPECT_EQ(paramtest::Expected(expected, actual), actual) << stream << " differs from expected/" << expected;
    }
}

class CommandLine : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(CommandLine, Case) {
    const Case& c = GetParam();
    TempDir dir;
    trovtest::WriteFile(dir / "good.js", "sessionlocation = /backup\n");
    trovtest::WriteFile(dir / "empty.js", "");
    trovtest::WriteFile(dir / "unreadable.js", "sessionlocation = /backup\n", 0200);
    mkdir((dir / "dir").c_str(), 0755);
    std::vector<std::string> words;
    for (const std::string& w : c.words) words.push_back(Word(w, dir));

    Outcome o = paramtest::ParseCommandLine(words, c.jobid, dir);
    // The saved texts name the case's directory "DIR".
    std::string err = o.err;
    for (size_t at; (at = err.find(dir.path())) != std::string::npos;) err.replace(at, dir.path().size(), "DIR");

    EXPECT_EQ(c.rc, o.rc);
    ExpectOutput(c.out, o.out, "stdout");
    ExpectOutput(c.err, err, "stderr");
    EXPECT_FALSE(o.leaked);
    if (c.check) c.check(o);
    // Passwords never reach the debug log.
    for (const std::string& log : o.logs) {
        for (const char* plain : {"nas pw", "enc pw", "root pw", "secret"}) {
            EXPECT_EQ(std::string::npos, o.Log(log).find(plain)) << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CommandLineParser, NullRecord) {
    TempDir dir;
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("ZEL_LOG_BASE_DIR", dir.path().c_str(), 1);
        char word[] = "trovbackupvol";
        char* argv[] = {word, nullptr};
        CHILD_EXPECT(parse_cmdline_param(nullptr, 1, argv, 0, PARAMETER_FROM_CMD) == -1);
        return 0;
    }));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "logs/trov.log").find("Input parameter to parse is null."));
}

// The parser starts afresh at every call: the option scan, the record and
// the error map.
TEST(CommandLineParser, CalledAgainInOneProcess) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [](pst_param p) {
            std::vector<std::string> first = {"trovbackupvol", "--sessionlocation", "/a", "--compression", "5"};
            std::vector<std::string> second = {"trovbackupvol", "--verbose", "--sessionlocation", "/b"};
            auto run = [p](std::vector<std::string> words) {
                std::vector<char*> argv;
                for (std::string& w : words) argv.push_back(w.data());
                argv.push_back(nullptr);
                return parse_cmdline_param(p, (int)words.size(), argv.data(), 0, PARAMETER_FROM_CMD);
            };
            if (run(first) != -1) return 10;
            return run(second);
        },
        dir);
    EXPECT_EQ(0, o.rc);
    EXPECT_STREQ("/b", o.rec->session.session_location);
    EXPECT_EQ(0, o.rec->session.compress_enable);
    EXPECT_EQ(1, o.rec->config.verbose_enable);
}

}  // namespace test_param_cmdline
