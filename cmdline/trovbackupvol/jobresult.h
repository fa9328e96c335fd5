// The job result of a good job: what it read and wrote and how fast, how
// many recovery points the node has, what it protects and which session it
// made. CreateBackupResult writes the summary activity messages, adds the
// session's size to the node's record in the engine (recovery-point-server
// formats 3 and 4) and appends the 105-byte record to the job-result file
// "logs/linuxtrovjobres" under the work directory, whence the agent hands it
// to the backup server.
//
// The job calls it once, after the recovery point was saved and the
// snapshots released, only when the job succeeded, while the job monitor is
// still attached; its result does not change the job's.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "job.h"
#include "libzel.h"

// 0 when the record was appended; -1 without a job monitor, without the
// engine's job statistics (formats 3 and 4) or when appending fails; -2 when
// the engine refuses the node's session size (formats 3 and 4).
int CreateBackupResult(ZELHandleStruct* handle, ZELTargetMachineDef node, UINT64 readBytes, UINT64 protectedBytes,
                       const char* sessionName, const char* sessionGuid);

// What the record and the messages are made from.
struct JobResultFigures {
    int format = 0;             // the option block's output format, 0 without one
    bool compressed = false;    // compression options with a level other than 0
    UINT64 readBytes = 0;       // read from the volumes
    UINT64 protectedBytes = 0;  // protected by the job
    UINT64 writtenBytes = 0;    // the job monitor's processed_data_w
    int elapsedSeconds = 1;     // data processing time, at least 1
    JOBSTAT statistics{};       // the engine's, for formats 3 and 4
    UINT32 recoveryCount = 0;   // recovery points of the node
    std::string sessionName;    // "S" and ten digits, or "ZIzire/S" and ten digits
    std::string sessionGuid;
};

// One summary activity message (information), its values in order.
struct JobSummaryMessage {
    int code = 0;
    const char* key = "";
    std::vector<std::variant<std::string, double>> values;
};

struct JobResultSummary {
    JOB_RESULT record{};
    std::vector<JobSummaryMessage> messages;
};

// The record and the messages of a job with these figures (sizes in the
// messages as texts with the unit names of the message map).
JobResultSummary SummariseJobResult(const JobResultFigures& figures);

// Writes the messages to the activity log (each only when its key has a
// text).
void WriteSummaryMessages(const std::vector<JobSummaryMessage>& messages);
