// Procedure 3: the server's commands, in the background, silently or with
// their output, as the agent's own user or through su or sudo; and the
// agent's own commands.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ea_agent.h"
#include "ea_run.h"
#include "zellog.h"
#include "zelprivexec.h"

// Carries out procedure 3 and the agent's own commands. exec_cmd_svc puts the job id in the
// environment and decides whether the command goes through su or sudo, caching the first elevated
// credentials in these globals. It then takes one of three paths: a forked background child whose
// pid set_global_process_st tracks, a silent run whose status is cut to 0 or 1, or a run that
// returns at most 1,023 characters of output. Once credentials are cached, ExecuteCmdWrapper and
// ExecuteArgvWrapper run the agent's own commands, such as those of the clean-up, with the same
// rights.
char g_cached_rootUser[kCachedCredentialSize] = {};
char g_cached_rootPwd[kCachedCredentialSize] = {};
// Set only by ea_cache_credentials and never cleared here, so credentials named by later requests
// never replace the first ones cached.
int g_cached_nonRootUserFlag = 0;

namespace {

// Background and silent commands run as "<command> >>/dev/null 2>&1",
// composed in a buffer of this size; a longer command is refused.
constexpr size_t kComposedLineSize = 1024;
constexpr size_t kOutputSize = 1024;  // output mode: at most 1,023 characters

const char kTooLong[] = "command is too long!";

bool Empty(const char* s) { return !s || !*s; }
const char* Text(const char* s) { return s ? s : ""; }

void SetResult(ExecCmdres* result, int ret, const std::string& text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(kExecCmdResSize - 1));
    memcpy(result->cmd, text.data(), n);
    result->cmd[n] = '\0';
    result->cmd_len = static_cast<int>(strlen(result->cmd));
    result->cmd_ret = ret;
}

// The command with its output discarded; empty when it does not fit.
std::string Discarding(const char* command) {
    std::string line = std::string(command) + " >>/dev/null 2>&1";
    // Example: the suffix " >>/dev/null 2>&1" has 17 characters, so a command of 1,006 characters
    // gives a line of 1,023 and runs, while 1,007 characters gives 1,024 and is refused.
    if (line.size() >= kComposedLineSize) return {};
    return line;
}

// Runs a command line and waits: elevated with the request's credentials, or
// directly (its input and output on /dev/null).
int RunLine(bool elevated, const ExecCmdargs* args, const std::string& line) {
    if (elevated) return SuperExecuteCmd(args->user, args->pwd, line.c_str(), 1, nullptr, 0);
    return ea_run_code(ea_run_shell(line));
}

int RunInBackground(bool elevated, const ExecCmdargs* args, ExecCmdres* result) {
    static const char* fn = "exec_cmd_svc";
    const std::string line = Discarding(args->cmd);
    if (line.empty()) {
        ZEL_LOG(0, "%s: command of %zu characters refused: it does not fit %zu bytes.\n", fn, strlen(args->cmd),
                kComposedLineSize);
        SetResult(result, 1, kTooLong);
        return -1;
    }
    sigset_t childSignal, old;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    // SIGCHLD stays blocked from before the fork until set_global_process_st has stored the pid.
    // Otherwise a job that ends at once could be reaped by signal_child before it is tracked, and
    // its end would never reach gst_nblk_p.
    sigprocmask(SIG_BLOCK, &childSignal, &old);
    // Flushes stdio buffers so the child does not write out a second copy of the agent's pending
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ZEL_LOG(3, "%s: create child process failed! cmd= %s\n", fn, args->cmd);
        SetResult(result, 1, "create child process failed!");
        return -1;
    }
    if (pid == 0) {
        // Nothing of the agent's protocol streams stays with the job.
        ea_child_defaults();
        sleep(1);
        int rc = RunLine(elevated, args, line);
        ZEL_LOG(3, "%s: after ExecuteCmd(NONBLOCK_MODE): %s ret=%d\n", fn, args->cmd, rc);
        // Only the low 8 bits of the status leave the child, so 256 is seen by the parent as 0 and
        // -1 as 255.
        _exit(rc & 0xff);
    }
    set_global_process_st(args->cmd, pid);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ZEL_LOG(3, "%s: create child process successfully! cmd=%s, child pid=%d\n", fn, args->cmd,
            static_cast<int>(pid));
    SetResult(result, 0, "create child process successfully!");
    return 0;
}

int RunSilently(bool elevated, const ExecCmdargs* args, ExecCmdres* result) {
    // The text "no return" is set first and kept on success; below, any nonzero status, including
    // a negative one from a failed start, is reported as cmd_ret 1.
    SetResult(result, 0, "no return");
    const std::string line = Discarding(args->cmd);
    if (line.empty()) {
        ZEL_LOG(0, "%s: command of %zu characters refused: it does not fit %zu bytes.\n", "exec_cmd_svc",
                strlen(args->cmd), kComposedLineSize);
        SetResult(result, 1, kTooLong);
        return -1;
    }
    int rc = RunLine(elevated, args, line);
    ZEL_LOG(4, "%s, after ExecuteCmd: %s. ret=%d.\n", "exec_cmd_svc", line.c_str(), rc);
    result->cmd_ret = rc != 0 ? 1 : 0;
    return 0;
}

int RunWithOutput(bool elevated, const ExecCmdargs* args, ExecCmdres* result) {
    static const char* fn = "exec_cmd_svc";
    if (elevated) {
        char buf[kOutputSize] = {};
        // The elevated path returns 0 whatever SuperExecuteCmd reports; its status travels only in
        // cmd_ret, and the text is whatever it wrote into buf.
        int rc = SuperExecuteCmd(args->user, args->pwd, args->cmd, 1, buf, kOutputSize - 1);
        SetResult(result, rc, buf);
        return 0;
    }
    std::string output;
    EaRunOptions how;
    how.capture = &output;
    how.maxCapture = kOutputSize - 1;
    EaRunResult run = ea_run_shell(args->cmd, how);
    if (!run.started) {
        ZEL_LOG(0, "%s: popen Error! errno=%d, errmsg=%s\n", fn, run.error, strerror(run.error));
        SetResult(result, 1, "popen error!");
        return -1;
    }
    // The command's own status, whether it printed anything or not.
    const int rc = ea_run_code(run);
    SetResult(result, rc, output);
    if (output.empty()) ZEL_LOG(4, "%s: no output, status %d.\n", fn, rc);
    else ZEL_LOG(4, "%s: buf size=%d, buf=%s\n", fn, result->cmd_len, result->cmd);
    return 0;
}

}  // namespace

bool ea_runs_elevated(const char* user, const char* password, int sudoFlag) {
    // Even when a request names a user, password or sudo, an agent running as root runs the
    // command directly.
    if (geteuid() == 0) return false;
    return !Empty(user) || !Empty(password) || sudoFlag != 0;
}

void ea_cache_credentials(const char* user, const char* password) {
    static const char* fn = "exec_cmd_svc";
    // Only the first elevated request is cached; later calls return at once.
    if (g_cached_nonRootUserFlag) return;
    if (!Empty(user)) {
        snprintf(g_cached_rootUser, sizeof g_cached_rootUser, "%s", user);
        ZEL_LOG(3, "%s: Cached non root user su user.\n", fn);
    } else {
        ZEL_LOG(3, "%s: Cached sudo user information.\n", fn);
    }
    if (!Empty(password)) {
        snprintf(g_cached_rootPwd, sizeof g_cached_rootPwd, "%s", password);
        ZEL_LOG(3, "%s: Cached non root user su pwd.\n", fn);
    } else {
        ZEL_LOG(3, "%s: No sudo pwd information.\n", fn);
    }
    g_cached_nonRootUserFlag = 1;
}

int exec_cmd_svc(ExecCmdargs* args, ExecCmdres* result) {
    static const char* fn = "exec_cmd_svc";
    if (!args || !result) return -1;
    const std::string jobId = std::to_string(args->jobid);
    // Each command run afterwards, including a forked background job, inherits jobID in its
    // environment.
    setenv("jobID", jobId.c_str(), 1);
    ZEL_LOG(3, "%s: Current JOB ID is: %s\n", fn, jobId.c_str());
    ZEL_LOG(3, "%s: cmd=%s, msg_mode=%d, block_mode=%d, sudo_flag=%d, user=%s, pwd=%d.\n", fn, Text(args->cmd),
            args->need_get_return_msg_flag, args->block_flag, args->sudo_flag, Text(args->user),
            static_cast<int>(strlen(Text(args->pwd))));

    const bool elevated = ea_runs_elevated(args->user, args->pwd, args->sudo_flag);
    if (elevated) ea_cache_credentials(args->user, args->pwd);
    else if (geteuid() != 0) ZEL_LOG(3, "%s: Execute command with current nonroot user.\n", fn);

    // block_flag wins over need_get_return_msg_flag: a background command never returns output.
    if (args->block_flag) return RunInBackground(elevated, args, result);
    if (!args->need_get_return_msg_flag) return RunSilently(elevated, args, result);
    return RunWithOutput(elevated, args, result);
}

int check_root_account(const char* user, const char* password) {
    static const char* fn = "check_root_account";
    if (geteuid() == 0) return 0;
    int uid = -1;
    int rc = CheckRootUser(user, password, uid);
    if (rc != 0) {
        ZEL_LOG(0, "%s: failed to CheckRootUser %d.\n", fn, rc);
        const bool noUser = Empty(user);
        // Example: CheckRootUser returns 125 or 1; the result is 7013 when no user is named and
        // 7003 when one is. With 127 it is 7012 without a user and -1 with one.
        if (rc == 125 || rc == 1) return noUser ? 7013 : 7003;
        if (rc == 127) return noUser ? 7012 : -1;
        return -1;
    }
    // The account checks out: uid 0 means it has root rights (1), while a positive uid means it is
    // an ordinary user (7002).
    if (uid == 0) return 1;
    if (uid > 0) return 7002;
    return -1;
}

int ExecuteCmdWrapper(const char* command, int silent) {
    if (!command) return -1;
    int rc;
    if (g_cached_nonRootUserFlag) {
        // No output buffer is passed, so only the status comes back from the elevated run.
        rc = SuperExecuteCmd(g_cached_rootUser, g_cached_rootPwd, command, 1, nullptr, 0);
    } else {
        rc = ea_run_code(ea_run_shell(command));
    }
    if (!silent) ZEL_LOG(3, "Execute command [%s] result: %d.\n", command, rc);
    return rc;
}

int ExecuteArgvWrapper(const std::vector<std::string>& argv, int silent) {
    if (argv.empty()) return -1;
    // Under su or sudo the arguments are joined by ea_shell_line into the single command line that
    // SuperExecuteCmd takes; as root they are run by ea_run without a shell.
    if (g_cached_nonRootUserFlag) return ExecuteCmdWrapper(ea_shell_line(argv).c_str(), silent);
    int rc = ea_run_code(ea_run(argv));
    if (!silent) ZEL_LOG(3, "Execute command [%s] result: %d.\n", ea_shell_line(argv).c_str(), rc);
    return rc;
}
