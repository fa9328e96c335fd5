// Runs the backup program's volume selection and exclude-files lists with
// a job script, as the job sequence does, and prints what they decided:
//
//     volselect_call MESSAGES.po --jobscript JOB.js
//
// prints "key: value" lines: the result of each step (azure, select,
// exclude-files), the job's volume exclusion list afterwards, the selection
// (device, mount point, type, whether locked), every mounted volume, the
// three flags, the recorded items and the two environment variables. The
// activity log lands in $TARGET_WORK_DIR/logs as the program writes it.
// Exit status 0 when the job script could be read.
#include <stdio.h>
#include <stdlib.h>

#include <list>

#include "excludelist.h"
#include "params.h"
#include "trovbackupvol.h"
#include "volselect.h"
#include "zelmsgres.h"

namespace {

void PrintVolumes(const char* key, const std::list<_MountedDevices>& list, bool withLock) {
    for (const _MountedDevices& dev : list) {
        printf("%s: %s %s %s%s\n", key, dev.deviceName, dev.mountPoint, dev.fsType,
               withLock ? (dev.fd >= 0 ? " locked" : " unlocked") : "");
    }
}

void PrintEnv(const char* name) {
    const char* value = getenv(name);
    if (value) printf("env: %s=%s\n", name, value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MESSAGES.po --jobscript JOB.js\n", argv[0]);
        return 2;
    }
    if (ParseLogResourceFile(argv[1], g_contentmap) != 0) return 2;
    argv[1] = argv[0];
    if (parse_backupvol_param(argc - 1, argv + 1) != 0) return 3;

    st_session& session = g_backupvol_param.session;
    bool bootExist = false, root = false, boot = false;
    const int azure = exclude_azure_temporary_volume(&g_backupvol_param);
    printf("azure: %d\n", azure);
    printf("excludevolumes: %d %s\n", session.exclude_volumes_enable, session.exclude_volumes);
    if (azure == 0) {
        const int select = get_mounted_devices(gDevList, bootExist);
        printf("select: %d\n", select);
        if (select == 0 && session.exclude_files_enable) printf("exclude-files: %d\n", parse_exclude_files(gDevList));
        if (select == 0) check_devices_flag(gDevList, root, boot);
    }
    PrintVolumes("volume", gDevList, true);
    PrintVolumes("all", gAllDevList, false);
    printf("flags: boot_exist=%d root=%d boot=%d\n", bootExist, root, boot);
    for (const auto& [mountPoint, item] : excludeFilesMap) printf("exclude: %s -> %s\n", mountPoint.c_str(), item.c_str());
    PrintEnv("TROV_EXCLUDE_SOURCE_LOCAL");
    PrintEnv("TROV_UNSUPPORTED_BTRFS_RAID");
    return 0;
}
