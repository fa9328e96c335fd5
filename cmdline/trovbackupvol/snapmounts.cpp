// Unmounting the snapshot mounts that an earlier run left behind.
#include "activity.h"
#include "command.h"
#include "hostops.h"
#include "zellog.h"

int UnmountSnapshotDevice(std::map<std::string, std::string>& mountedSnapshotDevs,
                          std::vector<std::string>& mountedHiddenVols) {
    for (const std::string& mountPoint : mountedHiddenVols) RunProgram({"umount", mountPoint});

    int failures = 0;
    // Descending byte order: a mount point below another comes first.
    for (auto entry = mountedSnapshotDevs.rbegin(); entry != mountedSnapshotDevs.rend(); ++entry) {
        const std::string& mountPoint = entry->first;
        if (RunProgram({"umount", mountPoint}) != 0) {
            WriteActivityMessage(LOG_TYPE_ERROR, 2032, "UMOUNT_SNAPSHOT_DEVICE_FAIL_TXT", mountPoint);
            ZEL_LOG(0, "%s: unmount snapshot volume(%s) failed.\n", __func__, mountPoint.c_str());
            ++failures;
        }
        RunProgram({"umount", entry->second});
    }
    return failures;
}
