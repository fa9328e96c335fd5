// Text, date/time, size and console helpers. Functions that return char*
// without taking a buffer return a process-wide static buffer of their own,
// overwritten by the next call.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

#include "zel_basic_types.h"
#include "zel_export.h"
#include "zelcontent.h"

ZEL_BEGIN_C

// Console colours (ANSI escape sequences).
ZEL_API extern char* COLOR_NORMAL;
ZEL_API extern char* COLOR_YELLOW;
ZEL_API extern char* COLOR_GREEN;
ZEL_API extern char* COLOR_RED;

ZEL_API void exstrncpy(char* dest, const char* src, size_t n);
ZEL_API void dup_string(char** dst, const char* src);
ZEL_API char* TrimRightSpaces(char* str);
ZEL_API char* TrimLeftSpaces(char* str);
ZEL_API char* TrimSpaces(char* str);
ZEL_API char* rtrim(char* str);
ZEL_API char* ltrim(char* str);
ZEL_API char* trim(char* str);
ZEL_API int isdigitstring(const char* str);

ZEL_API char* GetLastDate(char delim, int n);
ZEL_API char* GetSysDate(void);
ZEL_API char* GetSysTime(void);
ZEL_API char* ConvertBytesToHumanReadable(UINT64 bytes, ContentDef* unitMap);
ZEL_API char* ChangeSecondsToHumanReadable(time_t seconds);
ZEL_API char* GetElapsedTime(time_t startTime);
ZEL_API char* GetRemainTime(time_t startTime, UINT64 total_bytes, UINT64 procceed_bytes);
ZEL_API char* GetTotalSpeed(time_t startTime, UINT64 bytes);
ZEL_API int msleep(unsigned long milisec);

ZEL_API int GetSelection(const char* title, const char** pszOptions, size_t count);
ZEL_API char* GetPasswdFromTerminal(const char* prompt);
ZEL_API int GetPasswdFromTerminalEx(const char* prompt, char* buffer, size_t bufferSize);
ZEL_API int get_debug_internal_flag(void);

ZEL_END_C

// Splits str at any character of sep (runs count as one, no empty tokens),
// trims each token and appends it to result. 0, -1 for an empty text, or
// errno.
ZEL_API int split_string(const char* str, const char* sep, std::vector<std::string>& result);
// Puts a backslash before each of ( ) " ` $ and the backslash itself.
ZEL_API std::string trim_escape_chars(std::string src);
// Puts a backslash before each character of src that occurs in escape.
ZEL_API std::string format_escape_chars(const std::string& src, const std::string& escape);

// Two process-wide cache slots.
ZEL_API std::string CacheString();
ZEL_API std::string CacheString(const std::string& newStr);
ZEL_API INT32 CacheInt32();
ZEL_API INT32 CacheInt32(INT32 newInt);
