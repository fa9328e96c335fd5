// The user's scripts: environment from the parameter record, runs from a
// temporary prepost directory, answer lines, job-script lines. Each case runs
// in a child of its own: the directories are cached per process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "trovtest.h"
#include "zelcmd.h"
#include "zellog.h"
#include "zelprepost.h"

namespace test_prepost {

using trovtest::Exists;
using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

// A work directory with its prepost directory, and a server directory with
// its prepost and sharerp directories; the environment points at them.
struct ScriptDirs {
    // prepost is the client script directory under the work directory. serverPrepost and sharerp
    // sit under the server directory.
    TempDir work, server;
    std::string prepost, serverPrepost, sharerp;
    ScriptDirs() {
        prepost = work / "linux-trov-client/prepost";
        serverPrepost = server / "usr/prepost";
        sharerp = server / "usr/sharerp";
        // The paths are single-quoted so the shell takes each one as a single word.
        trovtest::Sh("mkdir -p '" + prepost + "' '" + serverPrepost + "' '" + sharerp + "'");
    }
    // Call in the child, before anything reads the directories.
    void Export() const {
        // Must run in the child, before the prepost code first looks up its directories.
        setenv("TARGET_WORK_DIR", work.path().c_str(), 1);
        setenv("DUDEVOR_HOME", server.path().c_str(), 1);
    }
};

// Every script gets a /bin/sh first line and mode 0755 so it can be executed directly.
void Script(const std::string& path, const std::string& body) { WriteFile(path, "#!/bin/sh\n" + body, 0755); }

std::unique_ptr<st_param> NewParam() {
    // Zeroed so every *_enable flag is off and every string field is empty unless a test sets it.
    auto p = std::make_unique<st_param>();
    memset(p.get(), 0, sizeof *p);
    return p;
}

}  // namespace

TEST(ScriptEnv, JobTypeNames) {
    struct Case {
        char code;
        const char* name;
    } cases[] = {{0, "unknown"}, {1, "backup"}, {2, "restore"}, {3, "backup.full"}, {4, "backup.incremental"},
                 {5, "backup.verify"}, {21, "restore.bmr"}, {22, "restore.volume"}, {23, "restore.file"},
                 {24, "restore.vm"}, {27, "share.recoverypoint"}, {25, ""}, {26, ""}, {28, ""}, {-1, ""}};
    for (const Case& c : cases) EXPECT_EQ(c.name, convertJobType2String(c.code)) << int(c.code);
}

TEST(ScriptEnv, FilledFromTheParameterRecordByFlag) {
    auto p = NewParam();
    p->session.jobid = 1234567890123LL;
    p->config.jobType = 4;
    strcpy(p->session.jobname, "nightly");
    p->session.jobname_enable = 1;
    strcpy(p->session.uuid, "not-copied");  // flag off
    strcpy(p->session.session_location, "//srv/share");
    p->session.session_location_enable = 1;
    strcpy(p->target.hostname, "node1");
    p->target.mac_enable = 1;
    strcpy(p->config.job_batch_id, "batch-7");
    p->config.job_batch_id_enable = 1;
    pre_post_script_env env;
    // Filling env with 0x7f bytes exposes any field the function leaves unwritten. jobuuid must
    // come back empty although the record holds a value, because its flag is off.
    memset(&env, 0x7f, sizeof env);
    ASSERT_EQ(0, push_basic_args2pre_post_env(p.get(), &env));
    // jobid and jobtype are copied without any flag, and jobresult is reset to 0.
    EXPECT_EQ(1234567890123LL, env.jobid);
    EXPECT_EQ(4, env.jobtype);
    EXPECT_STREQ("nightly", env.jobname);
    EXPECT_STREQ("", env.jobuuid);
    EXPECT_STREQ("//srv/share", env.session_location);
    EXPECT_STREQ("node1", env.targetnode);
    EXPECT_STREQ("batch-7", env.jobbatchid);
    EXPECT_STREQ("", env.targetvolumes);
    EXPECT_EQ(0, env.jobresult);
    EXPECT_EQ(-1, push_basic_args2pre_post_env(nullptr, &env));

    // The share user and password are copied with no flag set, but the option needs
    // shareOption_enable. The job name carries over from the same record.
    strcpy(p->session.shareUser, "u");
    strcpy(p->session.sharePasswd, "secret");
    strcpy(p->session.shareOption, "ro");
    share_script_env share;
    ASSERT_EQ(0, push_basic_args2share_env(p.get(), &share));
    EXPECT_STREQ("u", share.share_username);
    EXPECT_STREQ("secret", share.share_pwd);
    EXPECT_STREQ("", share.share_option);  // shareOption_enable is 0
    EXPECT_STREQ("nightly", share.jobname);
    EXPECT_EQ(-1, push_basic_args2share_env(p.get(), nullptr));
}

TEST(ScriptEnv, ExportedVariables) {
    ScriptDirs dirs;
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        pre_post_script_env env = {};
        env.jobid = 42;
        env.jobtype = 3;
        env.jobresult = 3;
        strcpy(env.jobname, "first");
        // jobtype 3 is exported by name through convertJobType2String, and jobresult 3 becomes
        // "fail". The output path is the work directory, "//trov_prepost.out." and the process id.
        // Empty fields, like jobuuid, are not exported at all.
        CHILD_EXPECT(set_pre_post_script_env(&env) == 0);
        CHILD_EXPECT(std::string(getenv("TROV_JOBID")) == "42");
        CHILD_EXPECT(std::string(getenv("TROV_JOBTYPE")) == "backup.full");
        CHILD_EXPECT(std::string(getenv("TROV_JOBRESULT")) == "fail");
        CHILD_EXPECT(std::string(getenv("TROV_JOBERRCODE")) == "0");
        std::string output = dirs.work.path() + "//trov_prepost.out." + std::to_string(getpid());
        CHILD_EXPECT(std::string(getenv("TROV_PREPOST_OUTPUT")) == output);
        CHILD_EXPECT(getenv("TROV_JOBUUID") == nullptr);
        // An empty field leaves the earlier value.
        env.jobname[0] = '\0';
        env.jobresult = 0;
        CHILD_EXPECT(set_pre_post_script_env(&env) == 0);
        CHILD_EXPECT(std::string(getenv("TROV_JOBNAME")) == "first");
        CHILD_EXPECT(std::string(getenv("TROV_JOBRESULT")) == "success");
        CHILD_EXPECT(set_pre_post_script_env(nullptr) == -1);

        ActivityLogInfoForExternal info = {};
        strcpy(info.activityLogPath, "/w/logs/.activitylog.log.tmp");
        CHILD_EXPECT(set_activitylog_env(&info) == 0);
        CHILD_EXPECT(std::string(getenv("TROV_ACTIVITY_LOG_FILE")) == "/w/logs/.activitylog.log.tmp");
        // Only the activity log path was set, so the resource variable stays unset.
        CHILD_EXPECT(getenv("TROV_RESOURCE_FILE") == nullptr);
        CHILD_EXPECT(set_activitylog_env(nullptr) == -1);
        return 0;
    }));
}

TEST(ScriptRun, ListRunsInOrderWithTheEnvironment) {
    ScriptDirs dirs;
    std::string trace = dirs.work / "trace";
    Script(dirs.prepost + "/a.sh", "echo \"a $TROV_JOBID $TROV_JOBSTAGE\" >> " + trace + "\necho noise\nexit 0\n");
    Script(dirs.prepost + "/b.sh", "echo b >> " + trace + "\necho noise >&2\nexit 3\n");
    std::string out = dirs.work / "stdout";
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        // Whatever the scripts print goes nowhere.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        auto p = NewParam();
        // Names are split on ':' and trimmed, and the empty piece between "::" is skipped.
        strcpy(p->session.pre_job_scripts, " a.sh ::b.sh");
        p->session.pre_job_scripts_enable = 1;
        pre_post_script_env env = {};
        env.jobid = 9;
        strcpy(env.jobstage, "prejob");
        CHILD_EXPECT(set_pre_post_script_env(&env) == 0);
        // The results are replaced, not appended to. Scripts run in list order, and b.sh's exit 3
        // is recorded without failing the call.
        ScriptResults results = {{"stale", 1}};
        CHILD_EXPECT(RunPreJobScripts(p.get(), &results) == 0);
        CHILD_EXPECT(results.size() == 2);
        CHILD_EXPECT(results[0] == std::make_pair(std::string("a.sh"), 0));
        CHILD_EXPECT(results[1] == std::make_pair(std::string("b.sh"), 3));
        return 0;
    }));
    EXPECT_EQ("a 9 prejob\nb\n", ReadFile(trace));
    EXPECT_EQ("", ReadFile(out));
}

// Covers the codes the shell gives: 126 for a blank name and a file without execute permission,
// and 127 for a missing file. A file with no first line still runs and returns its own exit 5. A
// script killed by a signal records the signal number, 9.
TEST(ScriptRun, ResultCodesOfTheShell) {
    ScriptDirs dirs;
    Script(dirs.prepost + "/ok.sh", "exit 0\n");
    WriteFile(dirs.prepost + "/noexec.sh", "#!/bin/sh\nexit 0\n", 0644);
    WriteFile(dirs.prepost + "/noshebang", "exit 5\n", 0755);
    Script(dirs.prepost + "/killed.sh", "kill -9 $$\n");
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        auto p = NewParam();
        strcpy(p->session.post_snapshot_scripts, "ok.sh: :missing.sh:noexec.sh:noshebang:killed.sh");
        p->session.post_snapshot_scripts_enable = 1;
        ScriptResults r;
        CHILD_EXPECT(RunPostSnapshotScripts(p.get(), &r) == 0);
        ScriptResults expected = {{"ok.sh", 0},     {"", 126},        {"missing.sh", 127},
                                  {"noexec.sh", 126}, {"noshebang", 5}, {"killed.sh", 9}};
        CHILD_EXPECT(r == expected);
        return 0;
    }));
}

// Changing into the work directory means a shell that ran any of the "touch escaped" names would
// create the marker there. Each name with a path separator, shell syntax or a blank gets 127, and
// the marker must not exist.
TEST(ScriptRun, OnlyPlainNamesInTheDirectoryRun) {
    ScriptDirs dirs;
    std::string marker = dirs.work / "escaped";
    // A script one level above prepost, and names a shell would act on.
    Script(dirs.work / "linux-trov-client/evil.sh", "touch " + marker + "\n");
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        CHILD_EXPECT(chdir(dirs.work.path().c_str()) == 0);
        auto p = NewParam();
        snprintf(p->session.pre_snapshot_scripts, sizeof p->session.pre_snapshot_scripts,
                 "../evil.sh:x;touch escaped:$(touch escaped):`touch escaped`:a b");
        p->session.pre_snapshot_scripts_enable = 1;
        ScriptResults r;
        CHILD_EXPECT(RunPreSnapshotScripts(p.get(), &r) == 0);
        CHILD_EXPECT(r.size() == 5);
        for (const auto& [name, rc] : r) CHILD_EXPECT(rc == 127);
        return 0;
    }));
    EXPECT_FALSE(Exists(marker));
}

TEST(ScriptRun, SelectionAndEmptyLists) {
    ScriptDirs dirs;
    std::string log = dirs.work / "debug.log";
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        // Sends the log to debug.log so the messages checked after the child exits can be found
        // there.
        ZELInitLogger(log.c_str(), 5);
        auto p = NewParam();
        ScriptResults r = {{"stale", 1}};
        // With the flag off, the call returns 0 and still clears the stale results.
        CHILD_EXPECT(RunPostJobScripts(p.get(), &r) == 0);
        CHILD_EXPECT(r.empty());
        CHILD_EXPECT(RunServerShareJobScripts(p.get(), &r) == 0);
        // The flag is on but the list is empty, so the call fails and logs a split failure. A list
        // of only ':' succeeds with no results.
        p->session.post_job_scripts_enable = 1;  // selected, but empty
        CHILD_EXPECT(RunPostJobScripts(p.get(), &r) == -1);
        strcpy(p->session.post_job_scripts, ":::");
        CHILD_EXPECT(RunPostJobScripts(p.get(), &r) == 0);
        CHILD_EXPECT(r.empty());
        CHILD_EXPECT(RunPostJobScripts(nullptr, &r) == -1);
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("[RunPostJobScripts], no client post-job script selected.")) << text;
    EXPECT_NE(std::string::npos, text.find("[RunPostJobScripts], split_string() failed.")) << text;
}

TEST(ScriptRun, ServerScriptsFromTheServerDirectory) {
    ScriptDirs dirs;
    std::string trace = dirs.work / "trace";
    Script(dirs.serverPrepost + "/pre.sh", "echo svr-pre >> " + trace + "\n");
    Script(dirs.serverPrepost + "/post.sh", "echo svr-post >> " + trace + "\nexit 4\n");
    Script(dirs.prepost + "/pre.sh", "echo client-pre >> " + trace + "\n");
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        auto p = NewParam();
        strcpy(p->session.svr_pre_job_scripts, "pre.sh");
        p->session.svr_pre_job_scripts_enable = 1;
        strcpy(p->session.svr_post_job_scripts, "post.sh");
        p->session.svr_post_job_scripts_enable = 1;
        ScriptResults r;
        // Only scripts from the server prepost directory run, so the client pre.sh with the same
        // name never writes to the trace. Each call replaces r, so r[0] belongs to that call.
        CHILD_EXPECT(RunServerPreJobScripts(p.get(), &r) == 0 && r.size() == 1 && r[0].second == 0);
        CHILD_EXPECT(RunServerPostJobScripts(p.get(), &r) == 0 && r.size() == 1 && r[0].second == 4);
        return 0;
    }));
    EXPECT_EQ("svr-pre\nsvr-post\n", ReadFile(trace));
}

TEST(ScriptRun, AnswerLineThroughTheOutputFile) {
    ScriptDirs dirs;
    Script(dirs.prepost + "/answer.sh", "printf 'first line\\nsecond\\n' > \"$TROV_PREPOST_OUTPUT\"\n");
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        pre_post_script_env env = {};
        CHILD_EXPECT(set_pre_post_script_env(&env) == 0);
        std::string output = getenv("TROV_PREPOST_OUTPUT");
        // Returns empty before any script has written the output file.
        CHILD_EXPECT(FetchPrePostScriptResult().empty());
        auto p = NewParam();
        strcpy(p->session.pre_job_scripts, "answer.sh");
        p->session.pre_job_scripts_enable = 1;
        ScriptResults r;
        CHILD_EXPECT(RunPreJobScripts(p.get(), &r) == 0 && r[0].second == 0);
        // Only the first line is returned, without its newline, and the output file is deleted
        // afterwards.
        CHILD_EXPECT(FetchPrePostScriptResult() == "first line");
        CHILD_EXPECT(!Exists(output));
        // A planted link is removed, never followed.
        std::string target = dirs.work / "precious";
        WriteFile(target, "secret\n");
        // A link planted at the output path is deleted and its target is left unread and
        // unchanged.
        CHILD_EXPECT(symlink(target.c_str(), output.c_str()) == 0);
        CHILD_EXPECT(FetchPrePostScriptResult().empty());
        CHILD_EXPECT(!Exists(output));
        CHILD_EXPECT(ReadFile(target) == "secret\n");
        // The share scripts' own file.
        WriteFile(dirs.work.path() + "//trov_share.out." + std::to_string(getpid()), "shared\n");
        CHILD_EXPECT(FetchShareScriptResult() == "shared");
        return 0;
    }));
}

// The password reaches the share script both on its stdin and in its environment. In this process
// TROV_SHARE_PWD is unset, even an earlier value, and stays unset after the run, so a later
// command's environment dump must not contain it.
TEST(ScriptRun, SharePasswordOnlyReachesTheShareScripts) {
    ScriptDirs dirs;
    std::string seen = dirs.work / "seen";
    Script(dirs.sharerp + "/share.sh",
           "read pw\necho \"stdin=$pw env=$TROV_SHARE_PWD user=$TROV_SHARE_USER\" > " + seen + "\n");
    std::string later = dirs.work / "later";
    EXPECT_EQ(0, RunInChild([&] {
        dirs.Export();
        auto p = NewParam();
        strcpy(p->session.sharePasswd, "s3cr3t");
        strcpy(p->session.shareUser, "shareuser");
        strcpy(p->session.share_job_scripts, "share.sh");
        p->session.share_job_scripts_enable = 1;
        share_script_env env;
        CHILD_EXPECT(push_basic_args2share_env(p.get(), &env) == 0);
        // Planted before the call to show that set_share_script_env removes any existing value.
        setenv("TROV_SHARE_PWD", "from-before", 1);
        CHILD_EXPECT(set_share_script_env(&env) == 0);
        CHILD_EXPECT(getenv("TROV_SHARE_PWD") == nullptr);
        CHILD_EXPECT(std::string(getenv("TROV_SHARE_USER")) == "shareuser");
        std::string output = dirs.work.path() + "//trov_share.out." + std::to_string(getpid());
        CHILD_EXPECT(std::string(getenv("TROV_SHARE_OUTPUT")) == output);
        ScriptResults r;
        CHILD_EXPECT(RunServerShareJobScripts(p.get(), &r) == 0 && r.size() == 1 && r[0].second == 0);
        CHILD_EXPECT(getenv("TROV_SHARE_PWD") == nullptr);
        ExecuteCmdSilently(("env > " + later).c_str());
        return 0;
    }));
    EXPECT_EQ("stdin=s3cr3t env=s3cr3t user=shareuser\n", ReadFile(seen));
    EXPECT_EQ(std::string::npos, ReadFile(later).find("s3cr3t"));
}

// Each item is appended as "key = value" followed by a newline, exactly as given. No shell
// expansion happens, so no file "x" appears. An empty value is allowed.
TEST(JobScriptLine, AppendedLiterally) {
    TempDir dir;
    std::string js = dir / "job.js";
    WriteFile(js, "jobname = a\n");
    EXPECT_EQ(0, append_item2jobsrcipt("sessionlocation", "/mnt/$(touch x) \"q\" `y` \\n", js.c_str()));
    EXPECT_EQ(0, append_item2jobsrcipt("empty", "", js.c_str()));
    EXPECT_EQ("jobname = a\nsessionlocation = /mnt/$(touch x) \"q\" `y` \\n\nempty = \n", ReadFile(js));
    EXPECT_FALSE(Exists(dir / "x"));
    // A newline in the key or the value, or a null argument, is rejected so no extra line can be
    // added.
    EXPECT_EQ(-1, append_item2jobsrcipt("k", "v\ninjected = 1", js.c_str()));
    EXPECT_EQ(-1, append_item2jobsrcipt("k\nx", "v", js.c_str()));
    EXPECT_EQ(-1, append_item2jobsrcipt(nullptr, "v", js.c_str()));
    EXPECT_EQ(-1, append_item2jobsrcipt("k", "v", nullptr));
    std::string target = dir / "target";
    WriteFile(target, "keep\n");
    std::string link = dir / "link.js";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // A symbolic link at the path is refused and its target keeps its content, while a missing
    // file is created.
    EXPECT_EQ(-1, append_item2jobsrcipt("k", "v", link.c_str()));
    EXPECT_EQ("keep\n", ReadFile(target));
    std::string fresh = dir / "new.js";
    EXPECT_EQ(0, append_item2jobsrcipt("k", "v", fresh.c_str()));
    EXPECT_EQ("k = v\n", ReadFile(fresh));
}

}  // namespace test_prepost
