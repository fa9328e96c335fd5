// bvjob: a test driver for the volume backup objects (not part of the
// product). It runs the backup program's start-up and clean-up around a
// short job of its own: the destination as a local directory, the engine
// connection, a new recovery point and its parent, the volumes of the job
// script's "includevolumes" list, the job-level type check, then the volume
// loop of the job driver (objects, snapshot-all, one volume after the
// other, stopping at the first failure), saving the recovery point on
// success (deleting it otherwise) and the deferred release of the
// snapshots with the job's result.
//
//     bvjob --jobscript FILE [--stay-mounted] [--stop-after N]
//
// --stay-mounted: the snapshot of an exclusion can never be unmounted.
// --stop-after N: the loop stops after N volumes as if the next one failed.
//
// BVJOB_ASYNC set in the environment: the job allows the asynchronous
// writer.
//
// On standard output: "jobtype=T", per object "volume MOUNTPOINT type=T",
// per volume done "result MOUNTPOINT R" and its sizes ("sizes"), its entry
// of the volume list ("record": total size, file-system UUID, member list,
// snapshot time) and the job monitor after it ("monitor": phase, status,
// bytes, the phases the progress callback saw and whether the engine
// handle was cached while copying and cleared after), then "release=R",
// "ret=R". The exit status is 0 when the job succeeded, else 1.
#include <errno.h>
#include <mntent.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backuptype.h"
#include "excludefiles.h"
#include "excludelist.h"
#include "jobcancel.h"
#include "jobcontext.h"
#include "jobmonitor.h"
#include "progress.h"
#include "startup.h"
#include "trovbackupvol.h"
#include "verifybackup.h"
#include "volumebackup.h"
#include "zelcmd.h"
#include "zellog.h"
#include "zelmount.h"
#include "zeloptions.h"
#include "zeltext.h"

namespace {

// What the progress callback saw of the volume being copied: the monitor's
// phases and whether the engine handle was cached for the statistics.
std::set<int> g_progressPhases;
bool g_progressCached = true;
ZELHandle g_jobHandle = nullptr;

void RecordingProgress(JOB_MONITOR* monitor, long long bytes) {
    if (monitor) g_progressPhases.insert(static_cast<int>(monitor->ulJobPhase));
    g_progressCached = g_progressCached && g_cachedZELHandle == g_jobHandle;
    print_progress(monitor, bytes);
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// One volume's outcome on standard output.
void PrintVolume(const volume_backup_obj* obj, int rc) {
    const _MountedDevices* dev = obj->mnt_dev;
    const JOB_MONITOR* m = obj->monitor;
    printf("result %s %d\n", dev->mountPoint, rc);
    printf("sizes %s protected=%llu process=%llu replicate=%llu\n", dev->mountPoint,
           static_cast<unsigned long long>(obj->protected_size),
           static_cast<unsigned long long>(obj->src_vol_process_size),
           static_cast<unsigned long long>(obj->vol_replicate_size));
    printf("record %s total=%llu uuid=%s raid=%s time=%lld\n", dev->mountPoint,
           static_cast<unsigned long long>(dev->totalSize), Hex(dev->fsUUID, sizeof dev->fsUUID).c_str(),
           dev->raidInfo[0] ? dev->raidInfo : "-", static_cast<long long>(dev->snapshot_time));
    std::string phases;
    for (int p : g_progressPhases) phases += (phases.empty() ? "" : ",") + std::to_string(p);
    printf("monitor %s phase=%u status=%u xfer=%llu est=%llu progress=%s cached=%d\n", dev->mountPoint,
           m ? m->ulJobPhase : 0, m ? m->ulJobStatus : 0, m ? static_cast<unsigned long long>(m->ulXferBytesJob) : 0ULL,
           m ? static_cast<unsigned long long>(m->ulEstBytesJob) : 0ULL, phases.empty() ? "-" : phases.c_str(),
           g_progressCached && g_cachedZELHandle == nullptr ? 1 : 0);
    g_progressPhases.clear();
    g_progressCached = true;
}

// The parent recovery point's helper of the job, until the clean-up.
std::unique_ptr<ZelImageHelper> g_helper;

struct DriverOptions {
    bool stayMounted = false;
    int stopAfter = -1;
};

// The args without the driver's own options.
std::vector<char*> ProgramArgs(int argc, char** argv, DriverOptions& options) {
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stay-mounted") == 0) {
            options.stayMounted = true;
        } else if (strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc) {
            options.stopAfter = atoi(argv[++i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    return args;
}

// The mounted volumes named in includevolumes, in mount-table order (the
// test volumes are loop devices, which the product's mount-table reader
// leaves out).
int SelectVolumes() {
    std::vector<std::string> wanted;
    split_string(g_backupvol_param.session.include_volumes, ":", wanted);
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (!table) return -1;
    while (struct mntent* m = getmntent(table)) {
        if (std::find(wanted.begin(), wanted.end(), m->mnt_dir) == wanted.end()) continue;
        struct stat st;
        if (stat(m->mnt_fsname, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        _MountedDevices dev{};
        snprintf(dev.deviceName, sizeof dev.deviceName, "%s", m->mnt_fsname);
        snprintf(dev.mountPoint, sizeof dev.mountPoint, "%s", m->mnt_dir);
        snprintf(dev.fsType, sizeof dev.fsType, "%s", m->mnt_type);
        dev.major = major(st.st_rdev);
        dev.minor = minor(st.st_rdev);
        dev.fd = -1;
        gDevList.push_back(dev);
    }
    endmntent(table);
    return gDevList.empty() ? -2 : 0;
}

int Fail(JobContext& ctx, int rc, const char* what) {
    ZEL_LOG(0, "bvjob: %s failed: %d.\n", what, rc);
    ctx.ret = rc ? rc : -1;
    return ctx.ret;
}

int RunJob(JobContext& ctx, const DriverOptions& options) {
    st_param& param = g_backupvol_param;
    const std::string dest = param.session.session_location;
    if (mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ctx, -1, "destination");
    snprintf(ctx.new_session_location, sizeof ctx.new_session_location, "%s", dest.c_str());

    if (int rc = create_zel_option(ctx.new_session_location, &ctx.opt, &ctx.trov_format_flag))
        return Fail(ctx, rc, "create_zel_option");
    ctx.cleanup.Push(CleanupStep::OptionBlock, [&ctx](int&) { free_zel_option(&ctx.opt); });
    // A recovery-point server destination names its host (the engine
    // stand-in keeps its data under the root all the same).
    const char* host = param.zel.server_info.host_enable ? param.zel.server_info.hostname : nullptr;
    if (int rc = ZELConnectEx(host, 0, nullptr, nullptr, &ctx.handle,
                              EngineOptionBlock(ctx.opt, ctx.trov_format_flag)))
        return Fail(ctx, rc, "ZELConnectEx");
    ctx.cleanup.Push(CleanupStep::EngineConnection, [&ctx](int&) { ZELDisconnect(ctx.handle); });
    if (int rc = ZELSetRootPath(ctx.handle, dest.c_str())) return Fail(ctx, rc, "ZELSetRootPath");
    g_jobHandle = ctx.handle;

    if (int rc = SelectVolumes()) return Fail(ctx, rc, "volume selection");
    if (param.session.exclude_files_enable) parse_exclude_files(gDevList);

    if (int rc = ZELCreateRecoveryPoint(ctx.handle, ctx.node, &ctx.RecoveryPoint))
        return Fail(ctx, rc, "ZELCreateRecoveryPoint");
    // "S..." or, on a server or data store, "ZIzire/S...": the recovery
    // points of the node lie in the directory of the name's first part.
    const std::string name = ctx.RecoveryPoint.recoveryPointName;
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : "/" + name.substr(0, slash);
    const std::string pointName = name.substr(slash == std::string::npos ? 0 : slash + 1);
    snprintf(ctx.session_path, sizeof ctx.session_path, "%s/%s%s", dest.c_str(), ctx.node.nodename, folder.c_str());
    const std::string target = std::string(ctx.session_path) + "/" + pointName;
    snprintf(ctx.target_path, sizeof ctx.target_path, "%s", target.c_str());
    ctx.cleanup.Push(CleanupStep::RecoveryPointOutcome, [&ctx](int& result) {
        if (result != 0) ZELDeleteRecoveryPoint(ctx.handle, ctx.node, &ctx.RecoveryPoint);
    });
    if (int rc = init_recovery_monitor(ctx.handle, gDevList, ctx.RecoveryPoint, 0))
        return Fail(ctx, rc, "init_recovery_monitor");

    const std::string parent = get_last_recovery_path(ctx.session_path, pointName.c_str());
    g_helper = std::make_unique<ZelImageHelper>(parent.c_str(), EngineOptionBlock(ctx.opt, ctx.trov_format_flag),
                                                ctx.opt.formatType);
    g_zel_image_helper = g_helper.get();
    ctx.cleanup.Push(CleanupStep::ParentRecoveryPoint, [](int&) {
        g_zel_image_helper = nullptr;
        g_helper.reset();
    });
    const int connected = g_helper->connect();
    if (connected != 0 && connected != 2) return Fail(ctx, connected, "parent connection");

    ctx.backup_flag = static_cast<JOB_TYPE>(param.config.jobType);
    ctx.exclude_str_changed = !parent.empty() && param.session.exclude_files_enable &&
                              ZELCheckExcludeFiles(parent.c_str(), param.session.exclude_files) != 0;
    const JOB_TYPE requested = ctx.exclude_str_changed ? JOBTYPE_BACKUP_FULL : ctx.backup_flag;
    ctx.snapshot_cow_path = param.config.snapshot_cow_path[0] ? param.config.snapshot_cow_path : "/tmp/trov";
    mkdir(ctx.snapshot_cow_path.c_str(), 0755);
    set_cow_cache_host_devno(ctx.snapshot_cow_path.c_str());
    set_driver_ctl_paras(&ctx.ctlparas);
    if (check_backup_type(ctx.handle, gDevList, requested, &ctx.backup_type, ctx.snapshot_cow_path.c_str()) != 0)
        return Fail(ctx, -1, "check_backup_type");
    printf("jobtype=%d\n", static_cast<int>(ctx.backup_type));

    // The volume loop.
    for (auto it = gDevList.begin(); it != gDevList.end(); ++it) {
        volume_backup_obj* obj = nullptr;
        if (int rc = backupobj_init(it->deviceName, it->mountPoint, it->fsType, ctx.snapshot_cow_path.c_str(),
                                    requested, ctx.handle, &obj))
            return Fail(ctx, rc, "backupobj_init");
        obj->target_path = ctx.target_path;
        obj->mnt_dev = &*it;
        obj->progress_func = RecordingProgress;
        obj->async_write = getenv("BVJOB_ASYNC") != nullptr;
        obj->monitor = pRecoveryPointMonitor ? &pRecoveryPointMonitor->job_monitor : nullptr;
        ctx.vbo_array.push_back(obj);
        printf("volume %s type=%d\n", it->mountPoint, static_cast<int>(obj->backup_type));
    }
    const int count = static_cast<int>(ctx.vbo_array.size());
    int ret = 0;
    if (param.config.snapshot_all_enable) {
        set_pre_post_script_env(&ctx.pre_post_env);
        ret = backupobj_take_snapshot_all(ctx.vbo_array.data(), count);
    }
    for (int i = 0; ret == 0 && i < count; ++i) {
        volume_backup_obj* obj = ctx.vbo_array[i];
        if (i == options.stopAfter) {
            ret = -1;
        } else {
            snprintf(ctx.pre_post_env.targetvolumes, sizeof ctx.pre_post_env.targetvolumes, "%s",
                     obj->mnt_dev->mountPoint);
            set_pre_post_script_env(&ctx.pre_post_env);
            ret = backup_one_vol(obj, ctx.handle);
            PrintVolume(obj, ret);
            if (ret == 0) {
                ctx.job_processed_size += obj->src_vol_process_size;
                ctx.job_protected_size += obj->protected_size;
            }
        }
        // In snapshot-all mode the volumes not reached give their snapshots
        // back at once.
        if (ret != 0 && param.config.snapshot_all_enable) {
            for (int j = i + 1; j < count; ++j) backupobj_release_snapshot(ctx.vbo_array[j], 1);
        }
    }
    for (volume_backup_obj* obj : ctx.vbo_array) backupobj_free(obj);
    ctx.vbo_array.clear();

    if (ret == 0 && ZELCheckJobResult(ctx.handle) != 0) ret = -1;
    if (ret == 0) {
        std::map<std::string, std::string> settings;
        if (param.session.exclude_files_enable) settings["excludefiles"] = param.session.exclude_files;
        ret = ZELSaveRecoveryPoint(ctx.handle, ctx.node, &ctx.RecoveryPoint, gDevList, settings);
        if (ret == 0) ret = ZELCloseRecoveryPoint(ctx.handle);
    }
    ctx.ret = ret;
    if (pRecoveryPointMonitor) pRecoveryPointMonitor->usJobStatus = 1;
    ZEL_LOG(0, "Release snapshots with result %d.\n", ret);
    printf("release=%d\n", release_all_snapshots(ret));
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    DriverOptions options;
    std::vector<char*> args = ProgramArgs(argc, argv, options);
    if (options.stayMounted) {
        ExcludeFilesSeams seams;
        seams.unmount = [](const char*) { return EBUSY; };
        seams.sleep = [](unsigned) {};
        SetExcludeFilesSeams(seams);
    }
    JobContext ctx;
    if (RunStartup(ctx, static_cast<int>(args.size()) - 1, args.data())) RunJob(ctx, options);
    const int ret = ctx.cleanup.Finish(ctx.ret);
    printf("ret=%d\n", ret);
    fflush(stdout);
    return ret == 0 ? 0 : 1;
}
