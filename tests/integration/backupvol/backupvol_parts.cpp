// Test tool: runs one operation of the backup program's parts in a process
// of its own, so that a sandbox test can put it into the client kit (the
// program's own directory counts) and watch what it does to the node.
//   backupvol_parts node-uuid NAME        prints "rc=N uuid=TEXT"
//   backupvol_parts bmr TARGET [JOBSCRIPT] prints "rc=N"
//   backupvol_parts udev [OPER]           prints "rc=N"
//   backupvol_parts oracle TARGET JOBSCRIPT prints "rc=N"
//   backupvol_parts unmount               left-over snapshot mounts; prints "found=N failed=N"
//   backupvol_parts stop-agent            stop_trovagent
//   backupvol_parts endio                 prints "endio=%p"
// Its debug log is "backupvol_parts.log" in the log directory.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "agentdaemon.h"
#include "hostops.h"
#include "trovbackupvol.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelmsgres.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: backupvol_parts node-uuid|bmr|udev|oracle|unmount|stop-agent|endio ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    ZELInitLogger("backupvol_parts.log", 5);
    ParseLogResourceFile(GetLogResourceFile("C", false).c_str(), g_contentmap);
    const std::string op = argv[1];
    const char* a2 = argc > 2 ? argv[2] : nullptr;
    const char* a3 = argc > 3 ? argv[3] : nullptr;
    if (op == "node-uuid") {
        char uuid[256] = {};
        const int rc = get_node_uuid(a2, uuid, sizeof uuid);
        printf("rc=%d uuid=%s\n", rc, uuid);
    } else if (op == "bmr") {
        printf("rc=%d\n", collect_bmr_info(a2, a3));
    } else if (op == "udev") {
        printf("rc=%d\n", udevrules_operation(a2));
    } else if (op == "oracle") {
        printf("rc=%d\n", BackupOracleDB(a2, a3));
    } else if (op == "unmount") {
        std::map<std::string, std::string> devices;
        std::vector<std::string> hidden;
        const int found = CheckMountedSnapshotDevice(TROVBACKUPVOL_SSDB_PREFIX, TROVBACKUPVOL_HIDDEN_MOUNT_DIR,
                                                     devices, hidden);
        const int failed = found > 0 ? UnmountSnapshotDevice(devices, hidden) : 0;
        printf("found=%d failed=%d\n", found, failed);
    } else if (op == "stop-agent") {
        stop_trovagent();
    } else if (op == "endio") {
        printf("endio=%p\n", trov_get_autorecovery_endio());
    } else {
        return Usage();
    }
    return 0;
}
