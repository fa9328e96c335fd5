// The copy-on-write space monitor.
#include "spacemonitor.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "activity.h"
#include "jobcancel.h"
#include "jobcontext.h"
#include "trovbackupvol.h"
#include "zellog.h"

namespace {

constexpr int kStatfsAttempts = 10;
// Below this the job is cancelled.
constexpr UINT64 kStopThreshold = 100ULL << 20;
constexpr UINT64 kMax = std::numeric_limits<UINT64>::max();
// One sleep lasts at most this long (seconds; about 68 years).
constexpr UINT64 kLongestSleep = std::numeric_limits<int32_t>::max();

// How often the monitor looks: every `interval` seconds while the free
// space lies from `level` up to ten times `level`; one decade lower or
// higher divides or multiplies both by ten (the interval at least 1 s).
struct Scale {
    UINT64 interval = 300;
    UINT64 level = 30ULL << 30;

    void AdjustTo(UINT64 freeSpace) {
        for (;;) {
            // The level stays above 0, so that a later rise can lift it.
            if (freeSpace < level && level >= 10) {
                level /= 10;
                interval = std::max<UINT64>(interval / 10, 1);
            } else if (level <= kMax / 10 && freeSpace > level * 10) {
                level *= 10;
                interval = interval <= kMax / 10 ? interval * 10 : kMax;
            } else {
                return;
            }
        }
    }
};

int MeasureFreeSpace(SpaceMonitorSystem& system, const char* mountPoint, UINT64& available) {
    for (int attempt = 0; attempt < kStatfsAttempts; ++attempt) {
        struct statfs st;
        if (system.Statfs(mountPoint, &st) == 0) {
            available = static_cast<UINT64>(st.f_bsize) * static_cast<UINT64>(st.f_bavail);
            return 0;
        }
    }
    ZEL_LOG(0, "system busy, get device: %s statfs error\n", mountPoint);
    return -1;
}

// What the copy of the current volume still needs at the rate the free
// space has been shrinking since the start, from the job monitor; false
// while nothing tells (no monitor, nothing copied, the estimate reached).
struct Projection {
    UINT64 speed = 0;      // bytes per second
    double remaining = 0;  // seconds
    double need = 0;       // bytes
    std::string volume;    // mount point of the volume being copied
};

bool Project(UINT64 consumed, time_t now, Projection& p) {
    const RECOVERYPOINT_MONITOR* monitor = pRecoveryPointMonitor;
    if (!monitor) return false;
    UINT64 elapsed = static_cast<UINT32>(monitor->ullProcessDataElapsedTime);
    if (elapsed == 0) elapsed = 1;
    JOB_MONITOR volume;
    memcpy(&volume, &monitor->job_monitor, sizeof volume);
    p.speed = consumed / elapsed;
    const double estimate = static_cast<double>(volume.ulEstBytesDisk);
    const double transferred = static_cast<double>(volume.ulXferBytesDisk);
    if (transferred == 0 || estimate / transferred <= 1.0) return false;
    const double since = static_cast<double>(static_cast<long long>(now) - static_cast<long long>(volume.ulBackupStartTime));
    p.remaining = since * (estimate / transferred - 1.0);
    p.need = static_cast<double>(p.speed) * p.remaining;
    p.volume.assign(volume.wszDiskName, strnlen(volume.wszDiskName, sizeof volume.wszDiskName));
    return true;
}

bool Stopping() { return g_down_space_monitor.load(std::memory_order_acquire) != 0; }

}  // namespace

int SpaceMonitorSystem::Statfs(const char* path, struct statfs* st) { return statfs(path, st); }
void SpaceMonitorSystem::Sleep(UINT64 seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(std::min<UINT64>(seconds, kLongestSleep)));
}
time_t SpaceMonitorSystem::Now() { return time(nullptr); }
void SpaceMonitorSystem::CancelJob() { SetJobCancelledFlag(); }

char* get_cow_file_exists_volume(std::string& cowPath) {
    struct stat cow;
    if (stat(cowPath.c_str(), &cow) != 0) {
        ZEL_LOG(0, "get snapshot_cow_path stat error\n");
        return nullptr;
    }
    for (_MountedDevices& volume : gAllDevList) {
        if (strcmp(volume.fsType, "btrfs") == 0) continue;
        struct stat device;
        if (stat(volume.deviceName, &device) != 0) {
            ZEL_LOG(0, "get %s stat error\n", volume.deviceName);
            return nullptr;
        }
        if (device.st_rdev == cow.st_dev) {
            ZEL_LOG(3, "find snapshot cache device: %s, mountpoint is %s\n", volume.deviceName, volume.mountPoint);
            return volume.mountPoint;
        }
    }
    return nullptr;
}

int get_dev_available_space(char* mountPoint, UINT64& available) {
    SpaceMonitorSystem system;
    return MeasureFreeSpace(system, mountPoint, available);
}

int estimate_cow_size_ontime(const char* mountPoint, SpaceMonitorSystem& system) {
    UINT64 reference = 0;
    if (MeasureFreeSpace(system, mountPoint, reference) != 0) return -1;
    UINT64 available = reference;
    Scale scale;
    bool warned = false;
    while (!Stopping()) {
        scale.AdjustTo(available);
        if (MeasureFreeSpace(system, mountPoint, available) != 0) return -1;
        if (available < kStopThreshold) {
            ZEL_LOG(0, "moutpoint %s has not enough space, cancel the job, please add more available space\n",
                    mountPoint);
            system.CancelJob();
            return -2;
        }
        Projection p;
        if (available < reference && Project(reference - available, system.Now(), p)) {
            if (static_cast<double>(available) <= p.need) {
                if (!warned) {
                    ZEL_LOG(3, "mountpoint %s has %llu available, but still need %lf(speed:%llu,time:%lf).\n",
                            mountPoint, static_cast<unsigned long long>(available), p.need,
                            static_cast<unsigned long long>(p.speed), p.remaining);
                    WriteActivityMessage(LOG_TYPE_WARNING, 12051, "BACKUP_VOLUME_SIZE_MAY_NOT_ENOUGH", mountPoint,
                                         p.volume);
                    warned = true;
                }
            } else {
                warned = false;
            }
        }
        system.Sleep(scale.interval);
    }
    return 0;
}

void SpaceMonitorThread::System::Sleep(UINT64 seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, std::chrono::seconds(std::min<UINT64>(seconds, kLongestSleep)), [this] { return stop_; });
}

void SpaceMonitorThread::System::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    woken_.notify_all();
}

bool SpaceMonitorThread::Start(const char* mountPoint) {
    if (thread_.joinable() || !mountPoint) return false;
    try {
        thread_ = std::thread([this, mountPoint] { result_ = estimate_cow_size_ontime(mountPoint, system_); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int SpaceMonitorThread::Stop() {
    g_down_space_monitor.store(1, std::memory_order_release);
    system_.Wake();
    if (thread_.joinable()) thread_.join();
    return result_;
}

void StartSpaceMonitor(JobContext& ctx) {
    const char* mountPoint = get_cow_file_exists_volume(ctx.snapshot_cow_path);
    if (!mountPoint) {
        ZEL_LOG(3, "Space monitor thread is disabled\n");
        return;
    }
    auto monitor = std::make_shared<SpaceMonitorThread>();
    if (!monitor->Start(mountPoint)) {
        ZEL_LOG(0, "create space monitor thread error, continue...\n");
        return;
    }
    ctx.cleanup.Push(CleanupStep::SpaceMonitor, [monitor](int&) { monitor->Stop(); });
}
