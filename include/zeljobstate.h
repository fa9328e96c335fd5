// Small pieces of job state that outlive a process or pass between
// processes: the job-result file, the running-job test, the last engine
// error, session numbers, the remembered data-store UUID, folder sizes.
#pragma once

#include "job.h"
#include "zel_basic_types.h"
#include "zel_export.h"

ZEL_BEGIN_C

// Appends one 105-byte record to the job-result file (created with 0666).
// 0, or -1 (also when the file is not a plain regular file of one name).
ZEL_API int create_job_result(const char* file, JOB_RESULT* jobRes);
// Reads the first record of the job-result file into jobRes, then empties
// and removes the file. 0 (also for a missing file, jobRes untouched), or
// -1 when the file cannot be opened, is not a plain regular file of one
// name, or holds less than one record.
ZEL_API int read_job_result(const char* file, JOB_RESULT* jobRes);

// *run = 1 when a process other than the backup program has a command line
// naming a job script and, after it, jobuuid; else 0. Always 0.
ZEL_API int check_process_running(const char* jobuuid, int* run);

ZEL_API int getZELLastError(void);
ZEL_API void setZELLastError(int err);

// The number of the right-most "S<digits>" in a session path; 0 for none.
ZEL_API int GetSessionNo(const char* file_prefix);

// The data store last backed up to, from "/var/lib/trov_cache/backup.bat".
// 0 with the UUID in buffer (all zero when none is recorded), or -1.
ZEL_API int GetPreviousDataStoreUUID(char* buffer, int bufSize);
// Records the data store's UUID there. 0, or -1.
ZEL_API int UpdataDataStoreUUID(const char* buffer);

// Bytes used below path ("du -s --block-size=1"), asked of the remote I/O
// server when rpc is set. 0 on any failure.
ZEL_API INT64 GetFolderSize(const char* path, int rpc);

ZEL_END_C
