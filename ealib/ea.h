// The agent's eight procedures: their numbers, argument and result records,
// and the codecs that move each record into and out of a message's "param".
// Argument records decoded from a request and result records made for a
// reply live in that message's pool and go with it.
#pragma once

#include <time.h>

#include "job.h"
#include "zel_basic_types.h"
#include "jxdr.h"

enum EA_PROC {
    PING = 1,
    JOBSTATUS = 2,
    EXECCMD = 3,
    MOUNT = 4,
    AGENTLOG = 5,
    JOBRESULT = 6,
    VMDETECT = 7,
    CHECKMACHINE = 8,
};
constexpr int kFirstProc = PING;
constexpr int kLastProc = CHECKMACHINE;

// Fixed text buffers of the result records.
constexpr int kPingMsgSize = 1024;
constexpr int kExecCmdResSize = 204800;
constexpr int kMountPointSize = 1024;
constexpr int kActivityLogSize = 32768;

struct PINGargs {
    int msg_len;       // length of msg plus 1
    char* msg;         // "str": the text to echo
    bool discard_msg;  // caller side only: skip reply lines up to the echo
};

struct PINGres {
    time_t stamp;  // "sp": the agent's clock, seconds
    int msg_len;   // length of msg plus 1
    char* msg;     // "str": the echoed text (kPingMsgSize bytes)
};

struct ExecCmdargs {
    int cmd_len;                   // length of cmd plus 1
    char* cmd;                     // "str": command, node UUID or machine-check command
    int need_get_return_msg_flag;  // "msg_mode": run in the foreground, return the output
    int block_flag;                // "block_mode": run in the background
    int jobid;                     // "jobid"
    char* user;                    // "user": user for su; empty: none
    char* pwd;                     // "passwd": password for su or sudo; empty: none
    int sudo_flag;                 // "sudoflag": run through sudo
};

struct ExecCmdres {
    int cmd_ret;  // "ret": the service's result code
    int cmd_len;  // "retmsg_len": length of the returned text
    char* cmd;    // "str": the returned text (kExecCmdResSize bytes)
};

struct Mountargs {
    char* session_location;  // "location"
    char* user;              // "user"
    char* pwd;               // "pwd"
    char* mount_point;       // "point"; empty: the default
};

struct Mountres {
    int ret;              // "ret": 0 mounted, 1 failed
    int mount_point_len;  // "len"
    char* mount_point;    // "str" (kMountPointSize bytes)
};

struct JOBSTATUSargs {
    int jobid;  // "id"
};

struct VMDetectArg {
    char* uuid;  // "uuid"
};

#pragma pack(push, 1)

// Progress of the current disk within a job status.
struct JOB_VOL_STATUS {
    char name[255];  // current disk name
    UINT32 tm_usd;   // job transfer rate, KiB per minute
    UINT32 tm_rem;
    UINT64 dt_all;   // percentage done of the current disk
    UINT64 dt_fin;   // KiB done of the current disk
};

typedef struct _JOB_STATUS {
    UINT32 sts;  // job status
    UINT32 typ;  // job type
    UINT32 stg;  // job phase
    JOB_VOL_STATUS vol;
    UINT32 tm_usd;  // volume-phase processing rate, KiB per minute
    UINT32 tm_rem;
    UINT64 dt_all;
    UINT64 dt_fin;  // KiB processed in the volume phase
    UINT32 enc;
    UINT32 cmp;
    UINT32 lmt;
    UINT32 act_size;  // size of act_log's text plus 1
    char* act_log;    // the activity text (kActivityLogSize bytes)
    UINT64 processed_data_w;
    UINT32 throughput_w;
    JOBSTAT job_statistic;
} JOB_STATUS;

#pragma pack(pop)

static_assert(sizeof(JOB_VOL_STATUS) == 279);
static_assert(sizeof(JOB_STATUS) == 383 + sizeof(char*));
static_assert(offsetof(JOB_STATUS, act_log) == 331);

struct AGENTLOGres {
    int logSize;  // "size": size of the text plus 1
    char* pLog;   // "ActivityLogs" (kActivityLogSize bytes)
};

struct VMDetectInfo_t {
    int vpt_type;       // "type"
    int is_local;       // "local"
    int socks;          // "socks"
    int is_oracle_uek;  // "isuek"
};

// Argument codecs.
int jxdr_PINGargs(JXDR* message, PINGargs*& record);
int jxdr_ExecCmdargs(JXDR* message, ExecCmdargs*& record);
int jxdr_Mountargs(JXDR* message, Mountargs*& record);
int jxdr_JOBSTATUSargs(JXDR* message, JOBSTATUSargs*& record);
int jxdr_VMDetectargs(JXDR* message, VMDetectArg*& record);
// Procedures without arguments: does nothing, the service gets no record.
int jxdr_Noargs(JXDR* message, void*& record);

// Result codecs.
int jxdr_PINGres(JXDR* message, PINGres*& record);
int jxdr_ExecCmdres(JXDR* message, ExecCmdres*& record);
int jxdr_Mountres(JXDR* message, Mountres*& record);
int jxdr_JOBSTATUSres(JXDR* message, JOB_STATUS*& record);
int jxdr_AGENTLOGres(JXDR* message, AGENTLOGres*& record);
int jxdr_JOBRESULTres(JXDR* message, JOB_RESULT*& record);
int jxdr_VMDetectres(JXDR* message, VMDetectInfo_t*& record);
