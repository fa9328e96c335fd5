// The agent program behind the protocol: its process-wide state, the
// services of the eight procedures, the tracked background job, the service
// loop and the clean-up of the node.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "ea.h"
#include "exec_proto.h"
#include "trovcpp/wakeup.h"

// Seconds the agent waits for the next request before it stops.
constexpr unsigned kRequestWaitSeconds = 300;

// Stop flag: 0 while serving; 1 SIGHUP, 2 SIGALRM, 3 SIGPIPE.
extern volatile sig_atomic_t _kill_self;
// The waits of the agent include these: the stop latch, signalled whenever
// _kill_self is set, and the children's ends, signalled by signal_child.
// Whatever the agent waits for (the next request, the clean-up's pauses, the
// job monitor), a stop ends the wait however late it comes.
trov::Wakeup& ea_stop_wakeup();
trov::Wakeup& ea_child_wakeup();
// Sets _kill_self and wakes the waits (async-signal-safe).
void ea_request_stop(int flag);
// 1 once cleanup_target has started.
extern int _cleaning_flag;
// The agent's lock file: its descriptor while held, -1 when it could not be
// opened or locked, -2 when another process holds it.
extern int ea_lock_status;
// The process that started the agent.
extern const pid_t ea_start_parent;

// The tracked background job (the backup or bare-metal-recovery program).
struct st_no_block_process {
    volatile pid_t pid;                  // 0: none tracked
    volatile sig_atomic_t finished_flag;  // 0 running, 1 ended, 2 end reported
    volatile sig_atomic_t ret_status;     // exit code or signal; raw wait status while none is tracked
};
extern st_no_block_process gst_nblk_p;

// 0 before the first background command, then 1 when the last one named
// the backup program, else 2.
extern int g_cached_prog_type_flag;
// Credentials cached from the first command that ran through su or sudo.
constexpr int kCachedCredentialSize = 128;
extern char g_cached_rootUser[kCachedCredentialSize];
extern char g_cached_rootPwd[kCachedCredentialSize];
extern int g_cached_nonRootUserFlag;

extern const char* const backup_program_flag;   // "trovbackupvol"
extern const char* const restore_program_flag;  // "trovbmr"

// Start-up, loop and exit decision; 0, or -1 when a handler cannot be
// installed.
int svc_main(ExecProto* proto);
// Cancels the tracked job, uninstalls the driver, stops the agent daemon,
// removes the client kit and the agent, kills the parent and exits with 1.
// Returns only when it is already running.
void cleanup_target();
// Runs a constant shell command for the agent's own purposes, through su or
// sudo once credentials are cached. The command's status.
int ExecuteCmdWrapper(const char* command, int silent);
// The same for a program and its arguments, which are never re-split.
int ExecuteArgvWrapper(const std::vector<std::string>& argv, int silent);
// Pid of the first running process whose name contains name; 0 none, -1
// when the process table cannot be read.
int query_process_pid(const char* name);

void signal_hup(int);
void signal_alarm(int);
void signal_pipe(int);

// Procedure 3 and the tracked job.
int exec_cmd_svc(ExecCmdargs* args, ExecCmdres* result);
void set_global_process_st(const char* command, int pid);
void signal_child(int);
int query_global_process_exist();
int query_global_process_return_status();
// 0 the agent is root; 1 the account or sudo has root rights; 7002, 7003,
// 7012, 7013 or -1 otherwise.
int check_root_account(const char* user, const char* password);

// Work the SIGCHLD handler leaves to the loop: logging the children it
// reaped and "driverinstall -u" after a failed tracked backup.
bool ea_child_events_pending();
void ea_handle_child_events();

// Procedures 2, 5 and 6.
int get_job_status_svc(JOBSTATUSargs* args, JOB_STATUS* status);
int get_agent_activity_log_svc(char* none, AGENTLOGres* log);
int get_job_result_svc(char* none, JOB_RESULT* result);

// Procedures 1, 4, 7 and 8.
int ping_svc(PINGargs* args, PINGres* result);
int mount_svc(Mountargs* args, Mountres* result);
int detect_vm_info_svc(ExecCmdargs* args, VMDetectInfo_t* result);
int check_machine(ExecCmdargs* args, ExecCmdres* result);

// True when commands run through su or sudo with the request's
// credentials: the agent is not root and the request names a user, a
// password or sudo.
bool ea_runs_elevated(const char* user, const char* password, int sudoFlag);
// Caches the credentials of the first elevated command.
void ea_cache_credentials(const char* user, const char* password);
