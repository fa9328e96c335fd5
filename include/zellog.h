// The debug log: one process-wide text file per process, opened at the first
// line that passes the threshold (see util/zellog.cpp for the rules).
#pragma once

#include <stddef.h>
#include <wchar.h>

#include "zel_export.h"

ZEL_BEGIN_C

ZEL_API void ZELInitLogger(const char* logFile, const int logLevel);
ZEL_API int ZELLogFunction(int level, const char* filename, int lineNo, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
ZEL_API int ZELLogFunctionW(int level, const char* filename, int lineNo, const wchar_t* fmt, ...);
ZEL_API void ZELHexLog(char* pszDataBuf, size_t len);
ZEL_API char* ZELGetLogPath(void);
ZEL_API char* ZELGetLogFileName(void);
ZEL_API void CloseLogFile(void);
ZEL_API int ZELLimitLogLines(const char* log, int linesLeft);
ZEL_API int LimitFileLines(const char* file, int linesLeft);
ZEL_API int GetFileLines(const char* path);
ZEL_API int ZELLimitJobLogCount(const char* logDirPath, const char* logPattern, int countLeft);
ZEL_API void display_plus_log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
ZEL_API void display_plus_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Internal to the library (and the agent's copy of it).
void SetLogBaseDir(const char* baseDir);
void SetLogFileName(const char* filename);
void SetDebugLogLevel(const int level);
int GetDebugLogLevel(void);
int GetProcessPath(char* path, int path_len);
int OpenLogFile(void);

ZEL_END_C

// Every module logs through this: level, then a printf format ending in "\n".
#define ZEL_LOG(level, ...) ZELLogFunction((level), __FILE__, __LINE__, __VA_ARGS__)
