// trov_ea, the remote execution agent: probe modes, directory options, then
// the service loop over standard input and output.
//
//   trov_ea EA_CMD_DETECT_VM     exit status 1 on a virtual machine, else 0,
//                                plus 128 on an Oracle UEK kernel
//   trov_ea EA_CMD_GET_SOCKS     exit status: the number of CPU sockets
//   trov_ea [--zelrootdir DIR] [--targetworkdir DIR]
//                                serve the backup server's requests

#include <stdlib.h>
#include <string.h>

#include "ea_agent.h"
#include "util.h"
#include "vmdetect.h"
#include "zeldirs.h"
#include "zellog.h"

namespace {

constexpr int kPathSize = 4096;

bool StopRequested() {
    return _kill_self != 0 || ea_child_events_pending();
}

void ApplyOption(const char* name, const char* value) {
    if (strcmp(name, "--zelrootdir") == 0) setenv("ZEL_ROOT_PATH", value, 1);
    else if (strcmp(name, "--targetworkdir") == 0) setenv("TARGET_WORK_DIR", value, 1);
}

}  // namespace

int main(int argc, char** argv) {
    char dir[kPathSize] = {};
    const char* own = GetProcessModulePath(dir, sizeof dir);
    setenv("TARGET_BOOTSTRAP_DIR", own ? own : "", 1);

    if (argc == 2 && (strcmp(argv[1], "EA_CMD_DETECT_VM") == 0 || strcmp(argv[1], "EA_CMD_GET_SOCKS") == 0)) {
        // A probe leaves no debug log behind.
        ZELInitLogger("/dev/null", 0);
        if (strcmp(argv[1], "EA_CMD_GET_SOCKS") == 0) return get_pv_sockets();
        return detect_vm_info() + (is_oracle_uek() ? 128 : 0);
    }
    if (argc == 3 || argc == 5) {
        ApplyOption(argv[1], argv[2]);
        if (argc == 5) ApplyOption(argv[3], argv[4]);
    }

    dlog("=====Exec Agent Start=====");
    // Both live until the process ends.
    static STDIOChannel channel(stdin, stdout, StopRequested);
    channel.set_wakeups(&ea_stop_wakeup(), &ea_child_wakeup());
    static ExecProto proto(&channel);
    int rc = svc_main(&proto);
    dlog("=====Exec Agent Stop=====");
    return rc;
}
