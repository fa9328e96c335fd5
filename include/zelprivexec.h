// Running commands with root rights through `su` or `sudo` on a
// pseudo-terminal: the password prompt is answered with the caller's
// password, the child is waited for with an optional time-out, and every
// outcome maps to a result code (negative: the runner failed; otherwise the
// command's exit status, 1 when the account must change its password, 127
// when the program or `sudo` is missing).
#pragma once

#include "zel_export.h"

ZEL_BEGIN_C

// Through `su` with a non-empty user, else through `sudo`; no time-out.
ZEL_API int SuperExecuteCmd(const char* user, const char* pwd, const char* cmd, int block, char* output,
                            int outputSize);
// `su user -mc cmd` ("id" without cmd); mytimeout in seconds, below 1 = none.
ZEL_API int SuperExecuteCmdEx(const char* user, const char* pwd, const char* cmd, int block, int mytimeout,
                              char* output, int outputSize);
// `sudo -E ... sh -c cmd`, or `sudo -v` without cmd.
ZEL_API int SudoExecuteCmdEx(const char* pwd, const char* cmd, int block, int mytimeout, char* output,
                             int outputSize);
// Runs argv on a pseudo-terminal, answering up to four password prompts.
ZEL_API int ExecuteCmdInteractively(char** argv, const char* pwd, int block, int mytimeout, char* output,
                                    int outputSize);
// `sh -c cmd` on a pseudo-terminal that keeps answering with pwd.
ZEL_API int ExecuteCmdEx(const char* pwd, const char* cmd, int block, int mytimeout, char* output,
                         int outputSize);
ZEL_API int ExecuteCmdInteractivelyEx(char** argv, const char* pwd, int mytimeout);
ZEL_API int ExecuteCmdInteractivelyEx2(char** argv, const char* pwd, int block, int mytimeout, char* output,
                                       int outputSize);
// Drops one leading "Warning:" or "Error:" line and trims; 0, or -1.
ZEL_API int ProcessSudoOutput(char* output, int outputSize);
// Splits "user<TAB>rootuser" and "password<NL>rootpassword"; 0, or -1.
ZEL_API int ParseSpecialUserAccount(const char* user, const char* pwd, char* nonRootUser, int nonRootUserSize,
                                    char* nonRootPwd, int nonRootPwdSize, char* rootUser, int rootUserSize,
                                    char* rootPwd, int rootPwdSize);

ZEL_END_C

// Whether the account can become root: through `su user` ("id -u") with a
// user, else through `sudo -v`; uid is the id gained. 0, or a runner result.
ZEL_API int CheckRootUser(const char* user, const char* pwd, int& uid);

// Internal: replaces the 30- and 60-second waits for terminal output (tests);
// 0 restores them.
void SetPtyOutputWait(int seconds);
