// Plain command execution: shell commands through system(), captured output,
// and programs started from an argument vector.
#pragma once

#include <stddef.h>

#include "zel_export.h"

ZEL_BEGIN_C

// Runs a shell command; returns its exit code, the signal that ended it, the
// errno of system() when the shell could not start, or -1 for no command.
ZEL_API int ExecuteCmd(const char* cmd);
// ExecuteCmd without its debug-log line.
ZEL_API int ExecuteCmdSilently(const char* cmd);
// Runs a shell command and stores its standard output in buffer; the text is
// always terminated within buffersize. 0, or -1.
ZEL_API int ExecuteCmdWithOutput(const char* cmd, char* buffer, size_t buffersize);
// Runs argv[0] with argv, feeding input to its standard input and capturing
// at most outputsize - 1 bytes of its standard output. Returns its exit code,
// -1 when a signal ended it, 127 when it could not be started, or errno.
ZEL_API int ExecuteProcess(char** argv, const char* input, size_t inputsize, char* output,
                           size_t outputsize);
// Appends one printf-formatted argument to a zero-filled argument vector of
// maxsize slots. 0, or -1 when the vector is full.
ZEL_API int PushArgv(char** argv, size_t maxsize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZEL_API int CleanArgv(char** argv);
ZEL_API int CleanLastArgv(char** argv);

ZEL_END_C
