// Rewriting one key of a job script, and lookups in job scripts and in the
// server's settings file.
#pragma once

#include "zel_export.h"

ZEL_BEGIN_C

// Adds key = value to the job script at path, replacing the first value of
// the key and every spelling of it in other letter case, and rewrites the whole script (keys in byte order, then
// repeated keys; layout, blank lines and the end marker are not kept). The
// rewrite goes through a temporary file renamed over the script, which keeps
// its mode. 0, or -1 when the script cannot be read or rewritten (it is then
// unchanged) or when key or value cannot be stored in a script line.
ZEL_API int add_item2jobsrcipt(const char* key, const char* value, const char* path);

// The value of "taregetworkdir" in the job script, or null when it is
// missing, empty or the script cannot be read. The text is overwritten by
// the next call.
ZEL_API const char* GetWorkDirFromJobscript(const char* path);

// Builds a database connection string ("host='h' port='p' ..." from the
// server directory's configfiles/server.cfg) into conn_string. 0; -1 no
// server directory, -2 null conn_string, -3 file not readable, -4 size too
// small (conn_string unchanged).
ZEL_API int get_postgresql_conn_string(char* conn_string, int size);

ZEL_END_C
