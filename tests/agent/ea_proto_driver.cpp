// Test driver for the agent's protocol layer: serves requests on standard
// input and output through the real channel, endpoint and codecs, with
// fixed stand-in services whose results follow from their arguments. The
// agent's own loop and services are not involved.
//
// Signals: SIGHUP and SIGTERM stop it (exit status 3 when a wait was cut
// short by them); SIGUSR1 and SIGCHLD only interrupt (installed without
// restart, like the agent's handlers). Standard error gets one line per event
// the tests look at: "receive <rc>", "unknown fn <fn>", "no reply <fn>", and
// "signals <n>" at the end.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ea.h"
#include "exec_proto.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_interrupts = 0;

void OnStop(int) { g_stop = 1; }
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }

bool Stopping() { return g_stop != 0; }

void Install(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(sig, &sa, nullptr);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "hex:..." gives the bytes, "repeat:N:c" N times c, anything else a
// description of the arguments.
std::string CommandOutput(const ExecCmdargs* a) {
    std::string cmd = a->cmd;
    std::string out;
    if (cmd.rfind("hex:", 0) == 0) {
        for (size_t i = 4; i + 1 < cmd.size(); i += 2) {
            out += static_cast<char>(HexValue(cmd[i]) * 16 + HexValue(cmd[i + 1]));
        }
        return out;
    }
    if (cmd.rfind("repeat:", 0) == 0) {
        char c = 'x';
        long n = 0;
        if (sscanf(cmd.c_str(), "repeat:%ld:%c", &n, &c) == 2 && n > 0) out.assign(n, c);
        return out;
    }
    char text[512];
    snprintf(text, sizeof text, "cmd=%s msg=%d block=%d job=%d user=%s pwd=%s sudo=%d", a->cmd,
             a->need_get_return_msg_flag, a->block_flag, a->jobid, a->user, a->pwd, a->sudo_flag);
    return text;
}

void PutText(char* buffer, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

int Ping(PINGargs* a, PINGres* r) {
    PutText(r->msg, kPingMsgSize, a->msg);
    r->msg_len = static_cast<int>(strlen(r->msg)) + 1;
    r->stamp = 1700000000;
    return 0;
}

int JobStatus(JOBSTATUSargs* a, JOB_STATUS* r) {
    r->sts = 5;
    r->typ = 3;
    r->stg = static_cast<UINT32>(a->jobid);
    strcpy(r->vol.name, "/dev/sda1");
    r->vol.tm_usd = 3000000000u;
    r->vol.dt_all = 50;
    r->vol.dt_fin = 524288;
    r->dt_fin = 1ull << 40;
    r->tm_usd = 120;
    const char* log = "Backup of /dev/sda1 started.\n\xc3\xa9t\xe9\n";
    PutText(r->act_log, kActivityLogSize, log);
    r->act_size = static_cast<UINT32>(strlen(log) + 1);
    r->processed_data_w = 4096;
    r->throughput_w = 77;
    r->job_statistic.DedupFlag = 1;
    r->job_statistic.DataIsValid = 1;
    r->job_statistic.TotalDataSize = 5000000000ull;
    r->job_statistic.UniqueDataSize = 3;
    r->job_statistic.CompressedDataSize = 2;
    r->job_statistic.MetaDataSize = 99;
    return 0;
}

int ExecCmd(ExecCmdargs* a, ExecCmdres* r) {
    std::string out = CommandOutput(a);
    memcpy(r->cmd, out.data(), std::min(out.size(), static_cast<size_t>(kExecCmdResSize - 1)));
    r->cmd_len = static_cast<int>(std::min(out.size(), static_cast<size_t>(kExecCmdResSize - 1)));
    r->cmd_ret = a->jobid;
    return 0;
}

int Mount(Mountargs* a, Mountres* r) {
    std::string point = std::string(a->session_location) + "@" + a->mount_point + ";" + a->user +
                        ";" + a->pwd;
    PutText(r->mount_point, kMountPointSize, point);
    r->mount_point_len = static_cast<int>(strlen(r->mount_point));
    r->ret = 0;
    return 0;
}

int AgentLog(void*, AGENTLOGres* r) {
    const char* log = "Job 12 finished.\n";
    PutText(r->pLog, kActivityLogSize, log);
    r->logSize = static_cast<int>(strlen(log) + 1);
    return 0;
}

int JobResult(void*, JOB_RESULT* r) {
    r->processed_data_read = 1ull << 33;
    r->throughput_read = 3000000000u;
    r->processed_data_write = 12345;
    r->throughput_write = 678;
    r->recovery_count = 4;
    r->protected_data = 99;
    // As read from a file: neither text is terminated within its field.
    memset(r->sessionNo, 'S', sizeof r->sessionNo);
    memset(r->sessionGuid, 'G', sizeof r->sessionGuid);
    return 0;
}

int VmDetect(ExecCmdargs* a, VMDetectInfo_t* r) {
    r->vpt_type = 1;
    r->is_local = a->jobid;
    r->socks = static_cast<int>(strlen(a->cmd));
    r->is_oracle_uek = a->sudo_flag;
    return 0;
}

int CheckMachine(ExecCmdargs* a, ExecCmdres* r) {
    std::string out = std::string("checked ") + a->cmd;
    PutText(r->cmd, kExecCmdResSize, out);
    r->cmd_len = static_cast<int>(strlen(r->cmd));
    r->cmd_ret = 0;
    return 0;
}

struct Row {
    jxdr_codec args;
    jxdr_codec result;
    ea_service service;
};

const Row kRows[] = {
    {jxdr_any<jxdr_PINGargs>, jxdr_any<jxdr_PINGres>, ea_svc_any<Ping>},
    {jxdr_any<jxdr_JOBSTATUSargs>, jxdr_any<jxdr_JOBSTATUSres>, ea_svc_any<JobStatus>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_ExecCmdres>, ea_svc_any<ExecCmd>},
    {jxdr_any<jxdr_Mountargs>, jxdr_any<jxdr_Mountres>, ea_svc_any<Mount>},
    {jxdr_Noargs, jxdr_any<jxdr_AGENTLOGres>, ea_svc_any<AgentLog>},
    {jxdr_Noargs, jxdr_any<jxdr_JOBRESULTres>, ea_svc_any<JobResult>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_VMDetectres>, ea_svc_any<VmDetect>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_ExecCmdres>, ea_svc_any<CheckMachine>},
};

int Serve() {
    STDIOChannel channel(stdin, stdout, Stopping);
    ExecProto proto(&channel);
    for (;;) {
        JXDR* request = nullptr;
        int rc = proto.receive(request);
        if (g_stop) {
            jxdr_destroy(request);
            return 3;
        }
        if (rc == -2) return 0;
        if (rc != 0) {
            fprintf(stderr, "receive %d\n", rc);
            continue;
        }
        int fn = jxdr_proc_num(request);
        if (fn < kFirstProc || fn > kLastProc) {
            fprintf(stderr, "unknown fn %d\n", fn);
        } else {
            const Row& row = kRows[fn - 1];
            if (proto.answer(request, row.args, row.result, row.service) == kAnswerBadArguments) {
                fprintf(stderr, "no reply %d\n", fn);
            }
        }
        jxdr_destroy(request);
    }
}

}  // namespace

int main() {
    Install(SIGHUP, OnStop);
    Install(SIGTERM, OnStop);
    Install(SIGUSR1, OnInterrupt);
    Install(SIGCHLD, OnInterrupt);
    int rc = Serve();
    fprintf(stderr, "signals %d\n", static_cast<int>(g_interrupts));
    return rc;
}
