// Running a writer over a test volume.
#include "writerrun.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "activity.h"
#include "trovbackupvol.h"

namespace writertest {

// A function-local static, so one Progress is shared by every writer run in the process; RunWriter
// resets it before each run, so a reading after a run holds only that run's calls and bytes.
Progress& Counted() {
    static Progress progress;
    return progress;
}

// Ignores the monitor; each call counts once and adds its byte count to the shared total.
void CountProgress(JOB_MONITOR*, long long bytes) {
    ++Counted().calls;
    Counted().bytes += static_cast<unsigned long long>(bytes);
}

// The image file stands in as the snapshot device under a fixed mount point; the map only views
// the volume's bitmap, so the volume must outlive the target.
WriterTarget TargetOf(const Volume& volume, ZELHandle handle, uint32_t unit) {
    WriterTarget target;
    target.handle = handle;
    target.mountPoint = "/data";
    target.device = volume.image;
    target.map = volume.Map();
    target.unitSize = unit;
    target.progress = CountProgress;
    return target;
}

int RunWriter(Kind kind, const WriterTarget& target) {
    Counted() = Progress{};
    return kind == Kind::Sync ? WriteVolumeSync(target) : WriteVolumeAsync(target);
}

// Opens a full image with session seed 50 in a fresh point; on failure the writer's code is set on
// the image before CloseImage, the image is always closed, and the point is saved only when the
// writer returned 0.
int WriteFullImage(Kind kind, zeltest::Engine& session, const Volume& volume, uint32_t unit, uint8_t disk) {
    EXPECT_EQ(0, session.NewPoint());
    EXPECT_EQ(0, OpenImage(session, volume, disk, 50, true));
    const int rc = RunWriter(kind, TargetOf(volume, session.handle(), unit));
    if (rc != 0) ZELSetVolumeImageStatus(session.handle(), rc);
    EXPECT_EQ(0, session.CloseImage());
    if (rc == 0) {
        EXPECT_EQ(0, session.SavePoint());
    }
    return rc;
}

// The static TempDir is made once per process because the library keeps the first work directory
// it sees; the logs directory is created under it, and the two message texts let the writers'
// messages be formatted into the log.
ActivityLog::ActivityLog() {
    static trovtest::TempDir workDir;
    setenv("TARGET_WORK_DIR", workDir.path().c_str(), 1);
    trovtest::Sh("mkdir -p " + trovtest::Quote(workDir / "logs"));
    Clear();
    g_contentmap["BACKUP_READ_SNAPSHOT_FAILED_TXT"] = "read of %s failed.";
    g_contentmap["BACKUP_LOCATION_NETWORK_CONNECT_FAILED"] = "connection lost.";
}

// Clears the whole content map, including entries that other code added.
ActivityLog::~ActivityLog() { g_contentmap.clear(); }

std::string ActivityLog::Text() const {
    const std::string path = ActivityLogPath();
    return trovtest::Exists(path) ? trovtest::ReadFile(path) : "";
}

void ActivityLog::Clear() const { unlink(ActivityLogPath().c_str()); }

// Returns what follows the first line that starts with "state=", e.g. "state=done" gives "done";
// empty when no line matches. rfind at position 0 is a prefix test.
std::string ImageState(const std::string& pointDir, const std::string& name) {
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(pointDir + "/" + name + ".image")))
        if (line.rfind("state=", 0) == 0) return line.substr(6);
    return "";
}

}  // namespace writertest
