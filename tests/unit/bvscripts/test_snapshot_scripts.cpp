// The scripts around the snapshots: the user's pre- and post-snapshot
// scripts from a prepost directory of the test's own, the built-in script
// under a server directory whose name holds blanks and shell characters,
// and the activity lines each stage writes, in order and with their texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fileenv.h"
#include "snapshotscripts.h"
#include "trovbackupvol.h"
#include "trovimage.h"
#include "trovtest.h"
#include "zelmsgres.h"
#include "zelprepost.h"

namespace test_snapshot_scripts {

using trovtest::Exists;
using trovtest::ReadFile;
using trovtest::SplitLines;
using trovtest::WriteFile;

namespace {

// The process-wide places: the program reads its directories once.
struct Places {
    // Members initialise in declaration order, and each path below is built from an earlier one,
    // so root must stay first.
    trovtest::TempDir root;
    std::string work = root / "work";
    std::string prepost = work + "/linux-trov-client/prepost";
    // A server directory that would run other commands if its path were
    // handed to a shell.
    std::string pwned = root / "pwned";
    // The blanks, semicolon, $(...), backticks and quotes would each run a touch of pwned1, pwned2
    // or pwned3 if the path reached a shell; the test checks that none of these files appears.
    std::string server = root / ("srv dir;touch " + pwned + "1;$(touch " + pwned + "2)`touch " + pwned + "3`'q\"#");
    std::string buildinDir = server + "/usr/prepost";
    std::string record = root / "record";
    std::string activityLog = work + "/logs/linuxtrovactivity.log";
};

// Until the last test has run (Environment::TearDown).
std::unique_ptr<Places>& Held() {
    // Created on the first P() call and dropped by Environment::TearDown, not at process exit.
    static std::unique_ptr<Places> places;
    return places;
}

Places& P() {
    std::unique_ptr<Places>& places = Held();
    if (!places) {
        places = std::make_unique<Places>();
        // Each path is quoted for this shell, since the server path holds shell characters.
        trovtest::Sh("mkdir -p " + trovtest::Quote(places->prepost) + " " + trovtest::Quote(places->work + "/logs") +
                     " " + trovtest::Quote(places->buildinDir));
        // Set before the program first reads them: the work directory, the server directory (whose
        // usr/prepost holds the built-in script), and the file the test scripts append to.
        setenv("TARGET_WORK_DIR", places->work.c_str(), 1);
        setenv("DUDEVOR_HOME", places->server.c_str(), 1);
        setenv("SCRIPT_RECORD", places->record.c_str(), 1);
    }
    return *places;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        P();
        // Loads the real message texts, so the activity lines compare against the program's own
        // wording.
        ASSERT_EQ(0, ParseLogResourceFile(
                         (trovtest::SourceDir() + "/cmdline/trovbackupvol/nls/C/linuxtrov.po").c_str(), g_contentmap));
        // TROV_PREPOST_OUTPUT and the rest, as the job driver exports them.
        pre_post_script_env env{};
        // Exports the variables the scripts read, TROV_PREPOST_OUTPUT among them, which ResultFile
        // below depends on.
        ASSERT_EQ(0, set_pre_post_script_env(&env));
    }
    void TearDown() override { Held().reset(); }
};
const bool kEnvironment = trovtest::AddFileEnvironment(__FILE__, new Environment);

std::string HostName() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is
    // truncated.
    gethostname(name, sizeof name - 1);
    return name;
}

// Only meaningful after the environment's SetUp has exported the variable.
std::string ResultFile() { return getenv("TROV_PREPOST_OUTPUT"); }

// A script that records its run and stage, may leave a result line and ends
// with status.
void Script(const std::string& path, int status, const std::string& line, mode_t mode = 0755) {
    // The script appends "name stage" to the record, may overwrite the result file with one line,
    // and exits with the given status. Mode 0644 gives a script that exists but cannot be
    // executed.
    std::string body = "#!/bin/sh\necho \"$(basename \"$0\") $TROV_JOBSTAGE\" >> \"$SCRIPT_RECORD\"\n";
    // Quoted so the line reaches printf as a single argument.
    if (!line.empty()) body += "printf '%s\\n' " + trovtest::Quote(line) + " > \"$TROV_PREPOST_OUTPUT\"\n";
    body += "exit " + std::to_string(status) + "\n";
    WriteFile(path, body, mode);
}

struct UserScript {
    const char* name;
    int status;
    const char* line;  // result line it leaves, "" for none
};

enum class Buildin { Missing, Good, Fails, NotExecutable, LeavesLine };
enum class Stages { Pre, Post, PreThenPost };

struct Case {
    const char* what;
    Stages stages;
    std::vector<UserScript> pre, post;
    bool local;
    Buildin buildin;
    const char* leftover;  // a result line waiting before the first stage, or null
    std::vector<int> results;  // per stage run
    std::vector<std::string> activity;  // "{host}" and "{cmd}" replaced
    std::vector<std::string> ran;       // "name stage" lines of the record
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The built-in script runs only for a local target; the other name belongs to the .invalid domain.
std::string TargetHost(const Case& c) { return c.local ? HostName() : "elsewhere.invalid"; }

std::string Expand(std::string text, const std::string& host) {
    // The built-in command line as the activity log shows it, with the double slash after the
    // server path.
    const std::string cmd = P().server + "//usr/prepost/buildin.sh > /dev/null 2>&1";
    for (auto [key, value] : {std::pair<std::string, std::string>{"{host}", host}, {"{cmd}", cmd}}) {
        // Each key is searched for from the start again until none is left; this ends because no
        // value contains a key.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

class SnapshotScripts : public ::testing::TestWithParam<Case> {
protected:
    // Empties the two script directories and removes the record, the log and the result file, so
    // each case sees only its own files.
    void SetUp() override {
        trovtest::Sh("rm -rf " + trovtest::Quote(P().prepost) + "/* " + trovtest::Quote(P().buildinDir) + "/*");
        for (const std::string& f : {P().record, P().activityLog, ResultFile()}) unlink(f.c_str());
        param_ = std::make_unique<st_param>();
        memset(param_.get(), 0, sizeof *param_);
    }

    static std::string List(const std::vector<UserScript>& scripts) {
        std::string list;
        // Joins names with ':', so "a" and "b" give "a:b".
        for (const UserScript& s : scripts) list += (list.empty() ? "" : ":") + std::string(s.name);
        return list;
    }

    void Prepare(const Case& c) {
        st_session& s = param_->session;
        snprintf(s.pre_snapshot_scripts, sizeof s.pre_snapshot_scripts, "%s", List(c.pre).c_str());
        // A list is enabled only when it has names.
        s.pre_snapshot_scripts_enable = !c.pre.empty();
        snprintf(s.post_snapshot_scripts, sizeof s.post_snapshot_scripts, "%s", List(c.post).c_str());
        s.post_snapshot_scripts_enable = !c.post.empty();
        for (const auto* list : {&c.pre, &c.post}) {
            for (const UserScript& u : *list) {
                // "nosuch" is never written, so the program meets a missing script.
                if (strcmp(u.name, "nosuch") != 0) Script(P().prepost + "/" + u.name, u.status, u.line);
            }
        }
        snprintf(param_->target.hostname, sizeof param_->target.hostname, "%s", TargetHost(c).c_str());
        const std::string buildin = P().buildinDir + "/buildin.sh";
        switch (c.buildin) {
            case Buildin::Missing: break;
            case Buildin::Good: Script(buildin, 0, ""); break;
            case Buildin::Fails: Script(buildin, 3, ""); break;
            case Buildin::NotExecutable: Script(buildin, 0, "", 0644); break;
            case Buildin::LeavesLine: Script(buildin, 0, "from the built-in script"); break;
        }
        // A line waiting as if an earlier stage had left it.
        if (c.leftover) WriteFile(ResultFile(), std::string(c.leftover) + "\n");
    }

    std::unique_ptr<st_param> param_;
};

TEST_P(SnapshotScripts, ResultsAndMessagesInOrder) {
    const Case& c = GetParam();
    Prepare(c);
    std::vector<int> results;
    // Pre runs before post, as in PreThenPost.
    if (c.stages != Stages::Post) results.push_back(pre_snapshot_script(param_.get()));
    if (c.stages != Stages::Pre) results.push_back(post_snapshot_script(param_.get()));
    EXPECT_EQ(c.results, results);

    std::vector<std::string> activity;
    for (const std::string& line : c.activity) activity.push_back(Expand(line, TargetHost(c)));
    // A missing file counts as no lines.
    EXPECT_EQ(activity, Exists(P().activityLog) ? SplitLines(ReadFile(P().activityLog)) : std::vector<std::string>{});
    EXPECT_EQ(c.ran, Exists(P().record) ? SplitLines(ReadFile(P().record)) : std::vector<std::string>{});
    // Nothing waits in the result file for a later stage.
    EXPECT_FALSE(Exists(ResultFile()));
    // TROV_JOBSTAGE names the last stage run; a null value compares as "".
    const char* stage = getenv("TROV_JOBSTAGE");
    EXPECT_STREQ(c.stages == Stages::Pre ? "pre-snapshot" : "post-snapshot", stage ? stage : "");
}

// The expected activity lines; %s takes the script name, or {cmd} for the built-in.
const char kPreOk[] = "1 14002 Pre-snapshot script %s ran successfully on {host}.";
const char kPreFail[] = "2 4008 Pre-snapshot script %s failed on {host}; the snapshot was not taken.";
const char kPostOk[] = "1 14003 Post-snapshot script %s ran successfully on {host}.";
const char kPostFail[] = "2 4009 Post-snapshot script %s failed on {host}.";

std::string Line(const char* format, const char* name) {
    std::string text = format;
    // Replaces only the first %s.
    return text.replace(text.find("%s"), 2, name);
}

// Every user script runs even after one fails, but only the failures and the successes before the
// first failure are logged, and the built-in then does not run. A result line is reported right
// after its script, with that script's level. Neither a leftover line nor the built-in's line is
// reported. A missing, non-executable or remote built-in is skipped with 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotScripts,
    ::testing::Values(
        Case{"NoScriptsBuildinRuns", Stages::Pre, {}, {}, true, Buildin::Good, nullptr, {0},
             {Line(kPreOk, "{cmd}")}, {"buildin.sh pre-snapshot"}},
        Case{"OtherTargetHostSkipsBuildin", Stages::Pre, {}, {}, false, Buildin::Good, nullptr, {0}, {}, {}},
        Case{"BuildinMissing", Stages::Pre, {}, {}, true, Buildin::Missing, nullptr, {0}, {}, {}},
        Case{"BuildinNotExecutable", Stages::Pre, {}, {}, true, Buildin::NotExecutable, nullptr, {0}, {}, {}},
        Case{"BuildinFails", Stages::Pre, {}, {}, true, Buildin::Fails, nullptr, {-1},
             {Line(kPreFail, "{cmd}")}, {"buildin.sh pre-snapshot"}},
        Case{"TwoGoodScriptsTextWithTheFirst", Stages::Pre, {{"a", 0, "hello from a"}, {"b", 0, ""}}, {}, true,
             Buildin::Good, nullptr, {0},
             {Line(kPreOk, "a"), "1 14006 Script output: hello from a", Line(kPreOk, "b"), Line(kPreOk, "{cmd}")},
             {"a pre-snapshot", "b pre-snapshot", "buildin.sh pre-snapshot"}},
        Case{"FirstFailsBothRunOnlyItReported", Stages::Pre, {{"a", 1, ""}, {"b", 0, ""}}, {}, true,
             Buildin::Good, nullptr, {-1}, {Line(kPreFail, "a")}, {"a pre-snapshot", "b pre-snapshot"}},
        Case{"FailingScriptsLineGoesWithIt", Stages::Pre, {{"a", 0, ""}, {"b", 2, "disk full"}, {"c", 0, ""}}, {},
             true, Buildin::Good, nullptr, {-1},
             {Line(kPreOk, "a"), Line(kPreFail, "b"), "2 14006 Script output: disk full"},
             {"a pre-snapshot", "b pre-snapshot", "c pre-snapshot"}},
        Case{"MissingScriptFails", Stages::Pre, {{"nosuch", 0, ""}}, {}, false, Buildin::Missing, nullptr, {-1},
             {Line(kPreFail, "nosuch")}, {}},
        Case{"LeftoverLineIsNotThisStages", Stages::Pre, {{"a", 0, ""}}, {}, false, Buildin::Missing,
             "line of an earlier stage", {0}, {Line(kPreOk, "a")}, {"a pre-snapshot"}},
        Case{"BuildinLineNotReportedByPost", Stages::PreThenPost, {}, {{"p", 0, ""}}, true, Buildin::LeavesLine,
             nullptr, {0, 0}, {Line(kPreOk, "{cmd}"), Line(kPostOk, "p")},
             {"buildin.sh pre-snapshot", "p post-snapshot"}},
        Case{"PostGoodWithLineNoBuildin", Stages::Post, {}, {{"p", 0, "flushed"}}, true, Buildin::Good, nullptr,
             {0}, {Line(kPostOk, "p"), "1 14006 Script output: flushed"}, {"p post-snapshot"}},
        Case{"PostSecondFails", Stages::Post, {}, {{"p", 0, ""}, {"q", 9, "q says no"}}, true, Buildin::Good,
             nullptr, {-1}, {Line(kPostOk, "p"), Line(kPostFail, "q"), "2 14006 Script output: q says no"},
             {"p post-snapshot", "q post-snapshot"}},
        Case{"PreFailsPostStillRuns", Stages::PreThenPost, {{"a", 1, "a line"}}, {{"p", 0, ""}}, true,
             Buildin::Good, nullptr, {-1, 0},
             {Line(kPreFail, "a"), "2 14006 Script output: a line", Line(kPostOk, "p")},
             {"a pre-snapshot", "p post-snapshot"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// The server directory's blanks and shell characters reach no shell: the
// built-in script itself runs, and nothing else.
TEST(BuildinScript, ServerDirectoryWithShellCharactersRunsOnlyTheScript) {
    for (const std::string& f : {P().record, P().activityLog}) unlink(f.c_str());
    // Unset, the stage records as empty, hence the trailing blank in "buildin.sh ".
    unsetenv("TROV_JOBSTAGE");
    auto param = std::make_unique<st_param>();
    memset(param.get(), 0, sizeof *param);
    snprintf(param->target.hostname, sizeof param->target.hostname, "%s", HostName().c_str());
    Script(P().buildinDir + "/buildin.sh", 0, "");
    EXPECT_EQ(0, exe_buildin_snapshot_script(param.get()));
    EXPECT_EQ(std::vector<std::string>{"buildin.sh "}, SplitLines(ReadFile(P().record)));
    // None of the commands hidden in the server path ran.
    for (const char* n : {"1", "2", "3"}) EXPECT_FALSE(Exists(P().pwned + n)) << n;
    EXPECT_EQ(P().server + "//usr/prepost/buildin.sh", BuildinSnapshotScriptPath());
}

// A null parameter returns 0.
TEST(BuildinScript, NoParameterRecordRunsNothing) { EXPECT_EQ(0, exe_buildin_snapshot_script(nullptr)); }

}  // namespace

}  // namespace test_snapshot_scripts
