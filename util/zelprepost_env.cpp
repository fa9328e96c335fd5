// The environment of the user's scripts, filled from the parameter record,
// and the answer line they leave.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "prepost_internal.h"
#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelprepost.h"

namespace {

constexpr size_t kAnswerMax = 65536;

// Copies a record field into another, cut to the smaller capacity.
template <size_t N, size_t M>
void CopyField(char (&dst)[N], const char (&src)[M]) {
    // strnlen stops at the end of the source array, so a source with no terminator is read only
    // within its M bytes. The count is then cut to leave room for the terminator: with N = 8 and
    // source "abcdefghij", "abcdefg" and a NUL are stored.
    size_t n = strnlen(src, M);
    if (n > N - 1) n = N - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

template <size_t N>
std::string Text(const char (&field)[N]) {
    // The string runs to the first NUL, or over the whole array if there is none. An all-empty
    // field gives an empty string, which Export skips unless the variable is always set.
    return std::string(field, strnlen(field, N));
}

// The fields both script environments take from the parameter record,
// after zeroing the whole record.
template <typename Env>
void PushCommon(const st_param& param, Env& env) {
    // Zeroing first leaves every field that is not copied below as an empty string or zero. This
    // covers fields whose enable flag is off, and fields the caller fills in later.
    memset(&env, 0, sizeof env);
    const st_session& session = param.session;
    env.jobid = session.jobid;
    // The job type is narrowed to char for convertJobType2String. A code missing from its table
    // still sets TROV_JOBTYPE, but as an empty value, because that variable is always set.
    env.jobtype = static_cast<char>(param.config.jobType);
    // Each optional field is copied only when its enable flag is set. Otherwise it stays empty,
    // and Export leaves the matching variable as it was.
    if (session.jobname_enable) CopyField(env.jobname, session.jobname);
    if (session.uuid_enable) CopyField(env.jobuuid, session.uuid);
    if (session.session_location_enable) CopyField(env.session_location, session.session_location);
    if (session.recovery_point_enable) CopyField(env.recovery_point, session.recovery_point);
}

struct Variable {
    const char* name;
    std::string value;
    // An always-set variable with an empty value overwrites any earlier value with the empty
    // string.
    bool always;  // set even when empty
};

// Sets the variables in order; a variable whose value is empty and that is
// not always set stays as it was. 0, or -1 at the first failure.
int Export(const std::vector<Variable>& variables) {
    for (const Variable& v : variables) {
        // A skipped variable keeps whatever value the process environment already holds, including
        // one set by an earlier call.
        if (!v.always && v.value.empty()) continue;
        // Overwrite is 1, so an existing value is replaced. When a failure returns early, the
        // variables set before it stay set.
        if (setenv(v.name, v.value.c_str(), 1) != 0) {
            ZEL_LOG(0, "%s: failed to set %s: %d.\n", __func__, v.name, errno);
            return -1;
        }
    }
    return 0;
}

// Any nonzero result, negative ones included, reads as "fail".
std::string Result(int jobresult) { return jobresult == 0 ? "success" : "fail"; }

std::string FetchAnswer(const char* name) {
    std::string file = ScriptOutputFile(name);
    std::string line;
    // When no path can be built, nothing is read and nothing is removed.
    if (file.empty()) return line;
    // The work directory may be /tmp: no links, plain files only.
    trov::UniqueFd fd(trov::OpenRegularFile(file.c_str(), O_RDONLY));
    if (fd) {
        char buf[4096];
        bool done = false;
        // The bound is checked before each read of up to 4096 bytes. The line can therefore pass
        // kAnswerMax by less than one read: 65535 bytes plus a full chunk gives 69631.
        while (!done && line.size() < kAnswerMax) {
            ssize_t n = read(fd.get(), buf, sizeof buf);
            // A read cut off by a signal is retried rather than taken as the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Only the first newline counts. Its chunk is cut there and the loop stops, so the
            // text after it is dropped and the newline itself is not returned.
            const char* newline = static_cast<const char*>(memchr(buf, '\n', n));
            if (newline) {
                n = newline - buf;
                done = true;
            }
            line.append(buf, n);
        }
    }
    // The file is removed even when it could not be opened or read, so a later fetch of the same
    // name in this process does not find it.
    unlink(file.c_str());
    return line;
}

}  // namespace

// One process-wide string. set_share_script_env stores the password in it, and
// RunServerShareJobScripts reads it to set TROV_SHARE_PWD only around the share scripts' run.
std::string& ShareScriptPassword() {
    static std::string password;
    return password;
}

std::string ScriptOutputFile(const char* name) {
    char joined[4096];
    // When the join fails, an empty path is returned. The always-set output variable is then
    // exported empty, and the fetch reads nothing.
    if (!path_join(GetTargetWorkDir(), name, joined, sizeof joined)) return std::string();
    // The process id is appended, so name "out" with pid 4242 gives "<work dir>/out.4242". The
    // answer must therefore be fetched by the same process that exported the path.
    return std::string(joined) + "." + std::to_string(getpid());
}

std::string convertJobType2String(char jobtype) {
    switch (jobtype) {
        case 0: return "unknown";
        case 1: return "backup";
        case 2: return "restore";
        case 3: return "backup.full";
        case 4: return "backup.incremental";
        case 5: return "backup.verify";
        case 21: return "restore.bmr";
        case 22: return "restore.volume";
        case 23: return "restore.file";
        case 24: return "restore.vm";
        case 27: return "share.recoverypoint";
        // Unlisted codes, such as 6 or 25, give an empty string.
        default: return std::string();
    }
}

// Reads the file whose path set_pre_post_script_env exported as TROV_PREPOST_OUTPUT, since both
// build it from the same name and process id.
std::string FetchPrePostScriptResult() { return FetchAnswer(kPrePostOutput); }

std::string FetchShareScriptResult() { return FetchAnswer(kShareOutput); }

extern "C" {

int push_basic_args2pre_post_env(pst_param pparam, pre_post_script_env* env) {
    if (!pparam || !env) return -1;
    PushCommon(*pparam, *env);
    // The hostname field is copied when either the host or the MAC flag is set.
    if (pparam->target.host_enable || pparam->target.mac_enable) CopyField(env->targetnode, pparam->target.hostname);
    if (pparam->config.job_batch_id_enable) CopyField(env->jobbatchid, pparam->config.job_batch_id);
    return 0;
}

int push_basic_args2share_env(pst_param pparam, share_script_env* env) {
    if (!pparam || !env) return -1;
    PushCommon(*pparam, *env);
    const st_session& session = pparam->session;
    // The user and password have no enable flags; each is copied when its first character is not
    // NUL.
    if (session.shareUser[0]) CopyField(env->share_username, session.shareUser);
    if (session.sharePasswd[0]) CopyField(env->share_pwd, session.sharePasswd);
    if (session.shareOption_enable) CopyField(env->share_option, session.shareOption);
    return 0;
}

int set_pre_post_script_env(pre_post_script_env* env) {
    if (!env) return -1;
    // Variables are set in list order. On the first setenv failure the rest are not set, and -1 is
    // returned.
    return Export({
        {"TROV_JOBID", std::to_string(static_cast<long long>(env->jobid)), true},
        {"TROV_JOBTYPE", convertJobType2String(env->jobtype), true},
        {"TROV_JOBRESULT", Result(env->jobresult), true},
        {"TROV_JOBERRCODE", std::to_string(env->joberrcode), true},
        {"TROV_JOBNAME", Text(env->jobname), false},
        {"TROV_JOBUUID", Text(env->jobuuid), false},
        {"TROV_TARGETNODE", Text(env->targetnode), false},
        {"TROV_TARGETVOLUME", Text(env->targetvolumes), false},
        {"TROV_SESSIONLOCATION", Text(env->session_location), false},
        {"TROV_RECOVERYPOINT", Text(env->recovery_point), false},
        {"TROV_JOBSTAGE", Text(env->jobstage), false},
        {"TROV_RPSSCHEDULETYPE", Text(env->rps_schedule_type), false},
        {"TROV_JOBBATCHID", Text(env->jobbatchid), false},
        {"TROV_PREPOST_OUTPUT", ScriptOutputFile(kPrePostOutput), true},
    });
}

int set_share_script_env(share_script_env* env) {
    if (!env) return -1;
    // Every later child of the process would see the password in its
    // environment: keep it for the share scripts' own run.
    ShareScriptPassword() = Text(env->share_pwd);
    // Removing an earlier value keeps the password out of every child started before the share
    // scripts run.
    unsetenv("TROV_SHARE_PWD");
    return Export({
        {"TROV_JOBID", std::to_string(static_cast<long long>(env->jobid)), true},
        {"TROV_JOBTYPE", convertJobType2String(env->jobtype), true},
        {"TROV_JOBRESULT", Result(env->jobresult), true},
        {"TROV_JOBNAME", Text(env->jobname), false},
        {"TROV_JOBUUID", Text(env->jobuuid), false},
        {"TROV_SESSIONLOCATION", Text(env->session_location), false},
        {"TROV_RECOVERYPOINT", Text(env->recovery_point), false},
        {"TROV_JOBSTAGE", Text(env->jobstage), false},
        {"TROV_RPSSCHEDULETYPE", Text(env->rps_schedule_type), false},
        {"TROV_SHARE_PATH", Text(env->share_path), false},
        {"TROV_SHARE_USER", Text(env->share_username), false},
        {"TROV_SHARE_OPTION", Text(env->share_option), false},
        {"TROV_SHARE_OUTPUT", ScriptOutputFile(kShareOutput), true},
    });
}

// The two paths are set only when non-empty. On a failure, setenv's own return value is passed
// back, and the second path is left unset when the first fails.
int set_activitylog_env(PActivityLogInfoForExternal info) {
    if (!info) return -1;
    const struct {
        const char* name;
        std::string value;
    } variables[] = {
        {"TROV_RESOURCE_FILE", Text(info->resourceFilePath)},
        {"TROV_ACTIVITY_LOG_FILE", Text(info->activityLogPath)},
    };
    for (const auto& v : variables) {
        if (v.value.empty()) continue;
        int rc = setenv(v.name, v.value.c_str(), 1);
        if (rc != 0) {
            ZEL_LOG(0, "%s: failed to set activity log resource file.\n", __func__);
            return rc;
        }
    }
    return 0;
}

}  // extern "C"
