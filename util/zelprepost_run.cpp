// Running the user's script lists, one script after the other, by argument
// vector from their directory; and adding lines to a job script.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "prepost_internal.h"
#include "trovcpp/process.h"
#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zelprepost.h"
#include "zeltext.h"

namespace {

// The results a shell gives for a command it cannot find or run.
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;
constexpr size_t kJobScriptPathMax = 4095;

enum class Start {
    Discarded,  // output discarded, the result as the shell reports it
    Direct,     // the share password on standard input, killed = -1
};

std::string ClientScriptDir() { return std::string(GetTargetWorkDir()) + "/linux-trov-client/prepost"; }

std::string ServerScriptDir(const char* kind) { return std::string(GetDUDEVorDir()) + "/usr/" + kind; }

// Runs one script of dir. Names other than plain file names of the
// directory are not run (the list comes from the job).
int RunScript(const char* func, const std::string& dir, const std::string& name, Start start,
              const std::string& input) {
    if (name.empty() || name == "." || name == "..") return kCannotRun;
    if (name.find('/') != std::string::npos) {
        ZEL_LOG(0, "[%s], script name (%s) is not a file name of %s, not run.\n", func, name.c_str(), dir.c_str());
        return kNotFound;
    }
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return kNotFound;
    if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) return kCannotRun;

    trov::RunOptions options;
    options.discardOutput = true;
    options.newSession = false;
    if (start == Start::Direct) options.input = input;
    trov::DefaultSigchld keepOurChild;
    trov::RunResult run = trov::RunProcess({path}, options);
    if (!run.started || run.error) return run.error;
    if (start == Start::Direct && !WIFEXITED(run.rawStatus)) return -1;
    return trov::MapWaitStatus(run.rawStatus);
}

// The runner shared by every list. unselected: the level-5 message for a
// list that is not selected, or null.
template <size_t N>
int RunList(const char* func, const char (&list)[N], int enabled, const std::string& dir,
            const char* unselected, ScriptResults* results, Start start = Start::Discarded,
            const std::string& input = std::string()) {
    if (!results) return -1;
    results->clear();
    if (!enabled) {
        if (unselected) ZELLogFunction(5, __FILE__, __LINE__, unselected, func);
        return 0;
    }
    std::string text(list, strnlen(list, N));
    std::vector<std::string> names;
    if (split_string(text.c_str(), ":", names) != 0) {
        ZEL_LOG(0, "[%s], split_string(%s) failed.\n", func, text.c_str());
        return -1;
    }
    for (const std::string& name : names) results->emplace_back(name, RunScript(func, dir, name, start, input));
    return 0;
}

}  // namespace

int RunPreJobScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.pre_job_scripts, s.pre_job_scripts_enable, ClientScriptDir(),
                   "[%s], no client pre-job script selected.\n", results);
}

int RunPostJobScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.post_job_scripts, s.post_job_scripts_enable, ClientScriptDir(),
                   "[%s], no client post-job script selected.\n", results);
}

int RunPreSnapshotScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.pre_snapshot_scripts, s.pre_snapshot_scripts_enable, ClientScriptDir(),
                   "[%s], no client pre-snapshot script selected.\n", results);
}

int RunPostSnapshotScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.post_snapshot_scripts, s.post_snapshot_scripts_enable, ClientScriptDir(),
                   "[%s], no client post-snapshot script selected.\n", results);
}

int RunServerPreJobScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.svr_pre_job_scripts, s.svr_pre_job_scripts_enable, ServerScriptDir("prepost"),
                   "[%s], no server pre script selected.\n", results);
}

int RunServerPostJobScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    return RunList(__func__, s.svr_post_job_scripts, s.svr_post_job_scripts_enable, ServerScriptDir("prepost"),
                   "[%s], no server post script selected.\n", results);
}

int RunServerShareJobScripts(pst_param pparam, ScriptResults* results) {
    if (!pparam) return -1;
    const st_session& s = pparam->session;
    std::string password(s.sharePasswd, strnlen(s.sharePasswd, sizeof s.sharePasswd));
    // The password reaches the scripts' environment for their run only.
    const std::string& forEnvironment = ShareScriptPassword();
    if (!forEnvironment.empty()) setenv("TROV_SHARE_PWD", forEnvironment.c_str(), 1);
    int rc = RunList(__func__, s.share_job_scripts, s.share_job_scripts_enable, ServerScriptDir("sharerp"), nullptr,
                     results, Start::Direct, password);
    unsetenv("TROV_SHARE_PWD");
    return rc;
}

extern "C" int append_item2jobsrcipt(const char* key, const char* value, const char* jobscript) {
    if (!key || !value || !jobscript) return -1;
    // One line: a break in the key or value would add keys of its own.
    if (strpbrk(key, "\r\n") || strpbrk(value, "\r\n")) {
        ZEL_LOG(0, "%s: key or value holds a line break, not written.\n", __func__);
        return -1;
    }
    if (strlen(jobscript) > kJobScriptPathMax) return -1;
    trov::UniqueFd fd(trov::OpenRegularFile(jobscript, O_WRONLY | O_CREAT | O_APPEND, 0666));
    if (!fd) {
        ZEL_LOG(0, "%s: open(%s) failed: %s.\n", __func__, jobscript, strerror(errno));
        return -1;
    }
    std::string line = std::string(key) + " = " + value + "\n";
    ssize_t size = static_cast<ssize_t>(line.size());
    if (writen(fd.get(), line.data(), size, 0) != size) {
        ZEL_LOG(0, "%s: write(%s) failed: %s.\n", __func__, jobscript, strerror(errno));
        return -1;
    }
    return 0;
}
