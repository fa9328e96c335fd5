// Releasing the snapshots: at once (a failed start of snapshot-all mode) or
// deferred to the end of the job, with the job's result and each member's
// session GUID, which the driver keeps as the base of the next incremental.
#include <string.h>

#include "volumebackup.h"
#include "zelcmd.h"
#include "zellog.h"

std::vector<release_snapshot_arg_tag> g_release_args;

void backupobj_release_snapshot(volume_backup_obj* obj, int result) {
    if (!obj) return;
    for (const SnapshotCtlPtr& ssctl : obj->ssctl) snapshot_release(ssctl.get(), result, nullptr);
}

void lazy_snapshot_release(const char* devname, const uint8_t* uuid) {
    release_snapshot_arg_tag entry{};
    snprintf(entry.devname, sizeof entry.devname, "%s", devname ? devname : "");
    if (uuid) memcpy(entry.uuid, uuid, sizeof entry.uuid);
    g_release_args.push_back(entry);
}

void backupobj_release_snapshot_lazy(volume_backup_obj* obj) {
    if (!obj) return;
    for (const SnapshotCtlPtr& ssctl : obj->ssctl) lazy_snapshot_release(ssctl->src_devname, ssctl->own_id);
}

int release_all_snapshots(int backup_ret) {
    ExecuteCmdSilently("trovbtrfsutil.sh stop-balance");
    const int result = backup_ret != 0 ? 1 : 0;
    int rc = 0;
    for (const release_snapshot_arg_tag& entry : g_release_args) {
        const int released = snapshot_release(entry.devname, result, entry.uuid);
        if (released != 0) {
            ZEL_LOG(0, "%s: Release snapshot of %s failed: %d.\n", __func__, entry.devname, released);
            rc = released;
        } else {
            ZEL_LOG(3, "%s: Release snapshot of %s successfully.\n", __func__, entry.devname);
        }
    }
    // Each snapshot is released once, whoever calls again.
    g_release_args.clear();
    return rc;
}
