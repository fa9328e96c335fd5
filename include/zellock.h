// Coordination between processes: whole-file record locks, the agent's lock
// file, the per-volume lock files, the single-instance pid file with the
// SIGUSR2 cancel request, and the daemon helpers.
#pragma once

#include <sys/types.h>

#include "zel_export.h"

ZEL_BEGIN_C

// Whole-file fcntl() record locks on an open descriptor (waiting when
// wait_flag is non-zero), through the remote I/O back-end when rpc is set
// and it is switched on. The fcntl() result: 0, or -1 with errno.
ZEL_API int write_lock(int fd, int wait_flag, int rpc);
ZEL_API int read_lock(int fd, int wait_flag, int rpc);
ZEL_API int un_lockfile(int fd, int rpc);
ZEL_API int lockfile(int fd, int wait_flag, int rpc);

// Opens (creating, mode 0666 before the umask) and write-locks a lock file.
// The locked descriptor, -2 when another process holds a lock on it (logged
// unless silent_mode), -1 on failure.
ZEL_API int check_and_lock_file(const char* fileName, int silent_mode);

// Write-locks the lock file of a volume's device ("/tmp/." and the device
// number). The descriptor (keep it open for as long as the lock must hold),
// -2 when another process holds it, -1 on failure. Only the product's root
// programs make these files: anything else at the name (a symbolic link, a
// FIFO, a file of another user, a file with more names) is set aside with a
// debug line and the file made anew, never used or followed.
ZEL_API int lock_volume(const char* volume);
ZEL_API void unlock_volume(int fd);
// A read (lock_type 0) or write lock on a named file, created with 0644.
ZEL_API int kelvoagent_lock(const char* lock_file, int lock_type);
ZEL_API void kelvoagent_unlock(int fd);

// Single instance: write-locks "/var/run/<processID>.pid" (letters and
// digits, at most 63). 0 when the lock was free (kept, with the own pid in
// the file, when createLock is 1; released again otherwise); the pid of the
// process that holds it; -1 empty name, -2 name too long, -3 a character
// other than a letter or digit, -4 the file cannot be opened, -5 the lock
// cannot be tested or its holder cannot be told.
ZEL_API int CheckRunningProcessAndCreateLock(const char* processID, int createLock);
ZEL_API int IsProcessAlreadyRunning(const char* processID);
// Sends SIGUSR2 to the process that holds the pid file. Its pid, 0 when
// nobody holds it, -1 when kill() fails, or the errors above.
ZEL_API int SendCancelRequest(const char* processID);

// Ignores SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGTSTP and SIGHUP.
ZEL_API void MaskSignals4CommandLine(void);
// SIGUSR2 handlers: each sets the flag IsSignalReceived() reports and then
// ignores further SIGUSR2. The TCP handler also kills (SIGKILL) the
// process's direct children; the script handler stops them with SIGTERM.
ZEL_API int InstallSignal4SIGUSR2(void);
ZEL_API int InstallSignalScript4SIGUSR2(void);
ZEL_API int InstallSignalTCP4SIGUSR2(void);
ZEL_API int UninstallSignal4SIGUSR2(void);
ZEL_API int IsSignalReceived(void);

// Daemon helpers. goDaemon returns 0 in the processes that must end, the
// daemon's pid in the daemon, or -errno.
ZEL_API pid_t goDaemon(char* pid_path, unsigned int fd_flgs, int logfd);
// 0 locked (own pid written), 1 held by another process (its pid text, at
// most 15 characters, copied to cur_pid when given), -1 failure.
ZEL_API int lock_pid(char* pid_path, char* cur_pid);
// 1 when another process holds the pid file (its pid text, at most 15
// characters, copied to pid when given), else 0.
ZEL_API int check_lock_pid(char* pid_path, char* pid);
ZEL_API void unlock_pid(char* pid_path);

ZEL_END_C
