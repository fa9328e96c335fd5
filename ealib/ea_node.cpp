// Procedures 1, 4 and 7: ping, mounting a session location, and the
// platform probe.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ea_agent.h"
#include "ea_run.h"
#include "vmdetect.h"
#include "zeldirs.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelprivexec.h"

namespace {

constexpr size_t kMountPointBuffer = 4096;
constexpr size_t kProbeLineMax = 1022;
// What the probe line prints after the agent's probe run: the marker and
// its exit status. Without it the run never reached the probe.
const char kProbeMarker[] = "trov_ea probe status:";

// What a probe run can answer. Anything else came from the shell: 126 or
// 127 when it could not start the agent, 128 plus the signal that ended it.
bool VmProbeStatus(int status) {
    const int hypervisor = status & ~128;  // 128: an Oracle UEK kernel
    return hypervisor == 0 || hypervisor == 1;
}
bool SocketsProbeStatus(int status) {
    return status < 126;
}

size_t CopyCut(char* buffer, const char* text, size_t max) {
    size_t n = strnlen(text ? text : "", max);
    memcpy(buffer, text ? text : "", n);
    buffer[n] = '\0';
    return n;
}

// Runs the agent itself in a probe mode through su or sudo; the probe's
// exit status, or -1 when the run did not get as far as the probe.
int ElevatedProbe(const ExecCmdargs* args, const char* mode, bool (*answers)(int)) {
    static const char* fn = "detect_vm_info_svc";
    const std::string line = ea_shell_quote(GetEATarget()) + " " + mode + " >/dev/null 2>&1; echo \"" + kProbeMarker +
                             " $?\"";
    if (line.size() > kProbeLineMax) {
        ZEL_LOG(0, "%s: the probe command does not fit %zu characters: %s\n", fn, kProbeLineMax, line.c_str());
        return -1;
    }
    char output[256] = {};
    int rc = SuperExecuteCmd(args->user, args->pwd, line.c_str(), 1, output, sizeof output - 1);
    const char* marker = strstr(output, kProbeMarker);
    int status = -1;
    if (rc != 0 || !marker || sscanf(marker + strlen(kProbeMarker), "%d", &status) != 1 || status < 0 ||
        status > 255 || !answers(status)) {
        ZEL_LOG(0, "%s: probe %s through %s failed (%d, status %d).\n", fn, mode, args->user && *args->user ? "su" : "sudo", rc,
                status);
        return -1;
    }
    return status;
}

}  // namespace

int ping_svc(PINGargs* args, PINGres* result) {
    if (!args || !result) return 0;
    size_t n = CopyCut(result->msg, args->msg, kPingMsgSize - 1);
    result->msg_len = static_cast<int>(n) + 1;
    result->stamp = time(nullptr);
    return 0;
}

int mount_svc(Mountargs* args, Mountres* result) {
    if (!args || !result) return 0;
    char point[kMountPointBuffer] = {};
    if (args->mount_point && *args->mount_point) CopyCut(point, args->mount_point, kMountPointBuffer - 1);
    bool realMount = false;
    int rc = MountSessionLocation(args->session_location, args->user, args->pwd, point, realMount, nullptr, false, -1);
    if (rc == 0) {
        result->ret = 0;
        result->mount_point_len = static_cast<int>(CopyCut(result->mount_point, point, kMountPointSize - 1));
    } else {
        result->ret = 1;
        result->mount_point[0] = '\0';
        result->mount_point_len = 0;
    }
    return 0;
}

int detect_vm_info_svc(ExecCmdargs* args, VMDetectInfo_t* result) {
    static const char* fn = "detect_vm_info_svc";
    if (!args || !result) return 0;
    const char* uuid = args->cmd ? args->cmd : "";
    ZEL_LOG(3, "%s: UUID=%s.\n", fn, uuid);
    int running = 0;
    int rc = check_process_running(uuid, &running);
    result->is_local = running;
    ZEL_LOG(3, "%s: check_process_running return: %d.\n", fn, rc);

    bool probed = false;
    if (geteuid() != 0) {
        // As root the probes see the firmware tables; a run that fails is
        // no answer, and the agent probes as itself instead.
        int vm = ElevatedProbe(args, "EA_CMD_DETECT_VM", VmProbeStatus);
        int socks = vm >= 0 ? ElevatedProbe(args, "EA_CMD_GET_SOCKS", SocketsProbeStatus) : -1;
        if (vm >= 0 && socks >= 0) {
            result->vpt_type = vm & ~128;
            result->is_oracle_uek = (vm & 128) ? 1 : 0;
            result->socks = socks;
            probed = true;
        } else {
            ZEL_LOG(0, "%s: the probes as root failed, probing as the agent's own user.\n", fn);
        }
    }
    if (!probed) {
        result->vpt_type = detect_vm_info();
        result->is_oracle_uek = is_oracle_uek();
        result->socks = get_pv_sockets();
    }
    ZEL_LOG(3, "%s: result, local: %d, vm: %d, socks: %d, oracle-uek: %d.\n", fn, result->is_local, result->vpt_type,
            result->socks, result->is_oracle_uek);
    return 0;
}
