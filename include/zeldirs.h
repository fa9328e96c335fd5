// Directories and environment lookups: the work, bootstrap, client kit,
// engine root, server and temporary directories, the running program's
// directory, the message-resource file; path_join and mkpath.
//
// The work and bootstrap directories end in two slashes ("/tmp//"), so names
// joined to them carry a double slash. Getters without a buffer argument
// return process-wide buffers; most are computed once, at their first call,
// and later changes of the environment are not seen.
#pragma once

#include <stddef.h>

#include <string>

#include "zel_export.h"

ZEL_BEGIN_C

// Joins base, one "/" (unless base ends with one) and sub (when not null)
// into des. Returns des, or null (des untouched) when base is null or empty,
// des is null, len is 0 or the joined text and its terminator do not fit.
ZEL_API const char* path_join(const char* base, const char* sub, char* des, size_t len);
// TARGET_WORK_DIR followed by "//"-style slashes; "/tmp//" when unset or
// empty, and the variable is then set to "/tmp".
ZEL_API const char* GetTargetWorkDir(void);
// The same for TARGET_BOOTSTRAP_DIR.
ZEL_API const char* GetTargetBootstrapDir(void);
// The client kit directory: the work directory joined with
// "linux-trov-client".
ZEL_API const char* GetEnvLdLibraryPath(void);
// The agent program: the bootstrap directory joined with "trov_ea".
ZEL_API const char* GetEATarget(void);
// ZEL_ROOT_PATH when set and not empty, else "/ZEL_ROOT/" (read at every
// call).
ZEL_API const char* GetZelRootDir(void);
// DUDEVOR_HOME followed by one "/", else "/opt/Velmora/trovserver/".
ZEL_API char* GetDUDEVorDir(void);
// SYN_DB_TOOL_DIR, or null.
ZEL_API char* GetSynDBToolDir(void);
// The running program's directory, copied with its terminator into path
// when shorter than path_len; returns the process-wide copy, or null.
ZEL_API char* GetProcessModulePath(char* path, int path_len);
// Creates a directory (mode 0755) and its missing parents, through the
// remote I/O back-end when rpc is set and the back-end is on. 0 on success
// (also when the path exists already), non-zero on failure.
ZEL_API int mkpath(const char* path, int rpc);
ZEL_API int GetNonDedupRpsReadBufferSize(void);
ZEL_API void SetNonDedupRpsReadBufferSize(int size);

ZEL_END_C

// The client temporary directory: TROV_CLN_HOME (cut to 511 characters)
// when set and not empty, else "/tmp/trov"; created when missing. Returns a
// process-wide 512-byte buffer.
ZEL_API char* gettmpdir();
// The message-resource file of a language: <base>/nls/<lang>/linuxtrov.po
// with the server directory as base when server is true, else the client kit
// directory; empty when lang is null or the file is not readable.
ZEL_API std::string GetLogResourceFile(const char* lang, bool server);
// TROV_LANG when set and not empty, else "C".
ZEL_API std::string GetServerLang();
