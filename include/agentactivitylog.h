// The activity log: the user-facing job messages that the backup server
// collects from the node, one "type code text" line per message, appended
// by the backup program and the user's scripts and consumed by the agent.
// The machine-check output file is read and consumed the same way. Every
// access holds a non-blocking lockf() lock, tried 6 times 1 second apart.
#pragma once

#include "zel_basic_types.h"
#include "zel_export.h"

typedef enum _ActivityLogTypeStruc {
    LOG_TYPE_INFO = 1,
    LOG_TYPE_ERROR = 2,
    LOG_TYPE_WARNING = 3,
} ActivityLogType;

// One parsed activity-log line.
typedef struct _AgentActivityLogStruc {
    UINT32 type;
    UINT32 errorCode;
    char message[1024];
} AgentActivityLog, *PAgentActivityLog;

ZEL_BEGIN_C

// Appends "type code message" (at most 1,122 characters) and a newline.
// 0 written, -1 the file cannot be opened or written, -2 never locked.
ZEL_API int write_activity_log_file2(const char* file, ActivityLogType type, int errorCode,
                                     const char* message);
// Appends text unchanged and a newline; results as above.
ZEL_API int write_activity_log_file(const char* file, const char* text);

// Hands over the log's text in a malloc'ed buffer (*buf, the caller frees
// it; *len its size, the text plus its NUL) and returns the number of text
// bytes. At most 32,767 bytes go at once, cut after the last whole line
// that fits; what is left stays in the file for the next call. A file read
// completely is emptied and removed. 0 for a missing file (buf and len
// untouched); -1 null arguments, an open failure or a file that is not a
// plain regular file; -2 never locked; -errno when the size or the buffer
// cannot be had; -3 a read or write error (the file stays).
ZEL_API int read_activity_log_file(const char* file, char** buf, int* len);
// As read_activity_log_file for the machine-check output, which is taken
// whole; a file of 204,799 bytes or more is refused with -2 and left alone.
ZEL_API int read_checkmachine_file(const char* file, char** buf, int* len);
// Moves the text of one activity log (the scripts' temporary log) to the
// end of another, followed by a newline; the source is removed only after
// the append succeeded. 0 when the source is missing, empty or moved; -1
// null arguments; otherwise the failing read's or append's result.
ZEL_API int update_activity_log_file(const char* from, const char* to);

// Parses activity-log text: the valid "type code message" lines among the
// first size bytes. With records and *count (its capacity) given, fills
// them. Returns the number of valid lines (also stored in *count), -1 when
// the copy cannot be allocated or the records are full.
ZEL_API int read_activity_log(char* text, int size, PAgentActivityLog records, UINT32* count);

// Diagnostic: appends three sample lines to argv[1], reads them back and
// parses them, reporting on standard error.
ZEL_API int test(int argc, char** argv);

ZEL_END_C
