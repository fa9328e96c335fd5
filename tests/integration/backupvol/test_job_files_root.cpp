// Parts of the job's files and its space monitor that need namespaces of
// their own: PlatformInfo from an instance-metadata server on its
// link-local address, BackupSvr.dat on an S3-backed destination (a tmpfs
// whose attributes the test sets), the volume of the copy-on-write
// directory found through device nodes, and a monitor that cancels the job
// when its tmpfs fills up.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backupvol_env.h"
#include "jobcancel.h"
#include "jobcontext.h"
#include "libzel.h"
#include "sessionfiles.h"
#include "spacemonitor.h"
#include "trovbackupvol.h"
#include "trovnet.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_job_files_root {

using ::testing::HasSubstr;
using trovtest::ReadFile;
using trovtest::RunInNamespaces;
using trovtest::TempDir;

namespace {

// The debug log of a test child, at level 5.
std::string ChildLog(const TempDir& dir) {
    const std::string path = dir / "child.log";
    CloseLogFile();
    ZELInitLogger(path.c_str(), 5);
    return path;
}

std::string Http(int status, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

_MountedDevices Entry(const std::string& device, const std::string& mountPoint, const std::string& type) {
    _MountedDevices v{};
    snprintf(v.deviceName, sizeof v.deviceName, "%s", device.c_str());
    snprintf(v.mountPoint, sizeof v.mountPoint, "%s", mountPoint.c_str());
    snprintf(v.fsType, sizeof v.fsType, "%s", type.c_str());
    return v;
}

// In a mount namespace: a tmpfs of sizeMiB at dir/fs and a block-device node
// dir/fsdev whose device number is the tmpfs's, as a volume's node is its
// file system's.
bool MountTmpfsWithNode(const TempDir& dir, int sizeMiB) {
    const std::string fs = dir / "fs";
    mkdir(fs.c_str(), 0755);
    if (mount("tmpfs", fs.c_str(), "tmpfs", 0, ("size=" + std::to_string(sizeMiB) + "m").c_str()) != 0) return false;
    struct stat st {};
    if (stat(fs.c_str(), &st) != 0) return false;
    return mknod((dir / "fsdev").c_str(), S_IFBLK | 0600, st.st_dev) == 0;
}

}  // namespace

// Every key the metadata server answers goes into PlatformInfo as it came,
// in the fixed order; the others are left out.
TEST(PlatformInfo, GoldenBytesFromTheMetadataServer) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string longValue(5000, 'v');
    const int rc = RunInNamespaces(CLONE_NEWNET, [&]() -> int {
        const std::string log = ChildLog(dir);
        // No server: nothing to write, still a success.
        CHILD_EXPECT(collect_platform_info(dir.path().c_str()) == 0);
        CHILD_EXPECT(ReadFile(dir / "PlatformInfo").empty());
        CHILD_EXPECT(ReadFile(log).find("Failed to get meta data:profile") != std::string::npos);

        CHILD_EXPECT(trovtest::SetUpLoopback({"169.254.169.254/32"}));
        const std::map<std::string, std::string> answers = {
            {"ami-id", Http(200, "ami-0abc123")},
            {"instance-type", Http(404, "no such key")},
            {"security-groups", Http(200, "default\nweb servers")},  // line ends are kept
            {"public-ipv4", Http(200, longValue)},                    // cut to the value buffer
            {"profile", Http(200, "")},
        };
        trovtest::TcpServer metadata("169.254.169.254", 80, [&](int fd, const std::string& request) {
            for (const auto& [key, answer] : answers) {
                if (request.find("GET /latest/meta-data/" + key + " ") != std::string::npos) {
                    trovtest::SendAll(fd, answer);
                }
            }
        });
        CHILD_EXPECT(metadata.ok());
        trovtest::WriteFile(dir / "PlatformInfo", std::string(9000, 'o'), 0600);  // an earlier file is replaced
        CHILD_EXPECT(collect_platform_info(dir.path().c_str()) == 0);
        CHILD_EXPECT(metadata.requests().size() == 5);
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ("ami-id=ami-0abc123\nsecurity-groups=default\nweb servers\npublic-ipv4=" + std::string(4095, 'v') +
                  "\nprofile=\n",
              ReadFile(dir / "PlatformInfo"));
    EXPECT_EQ(-1, collect_platform_info((dir / "missing").c_str()));
}

// On an S3-backed destination the engine gets the server file's time only
// once the file system reports the file stored.
TEST(BackupServerFile, ServerTimeOnAnS3BackedDestination) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    const int rc = RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        const std::string fs = dir / "fs";
        mkdir(fs.c_str(), 0755);
        CHILD_EXPECT(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") == 0);
        const std::string file = fs + "/BackupSvr.dat";
        const std::string trace = dir / "engine.trace";
        setenv("TROV_ZEL_FAULTS", ("trace=" + trace).c_str(), 1);
        ZELHandle handle = nullptr;
        CHILD_EXPECT(ZELConnectEx("", 0, "", "", &handle, nullptr) == 0);
        st_node server{};
        snprintf(server.hostuuid, sizeof server.hostuuid, "server-uuid");
        for (const auto& [status, set] : {std::pair<std::string, bool>{"0", true}, {"1", true}, {"-5", false}}) {
            unlink(trace.c_str());
            trovtest::WriteFile(file, "", 0644);
            CHILD_EXPECT(setxattr(file.c_str(), "user.zov_get_fs_backend", "zov.s3", 6, 0) == 0);
            CHILD_EXPECT(setxattr(file.c_str(), "user.zov_check_file_status", status.data(), status.size(), 0) == 0);
            CHILD_EXPECT(CreateBackupServerInfoFile(fs.c_str(), server) == 0);
            CHILD_EXPECT(ReadFile(file) == "server-uuid");
            const std::string traced = trovtest::Exists(trace) ? ReadFile(trace) : "";
            CHILD_EXPECT((traced.find("ZELSetS3ServerTime") != std::string::npos) == set);
        }
        ZELDisconnect(handle);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// The copy-on-write directory's volume: the first volume, btrfs ones
// skipped, whose device node is the directory's device.
TEST(SpaceMonitorVolume, FoundByTheDeviceOfTheCopyOnWriteDirectory) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    const int rc = RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        const std::string log = ChildLog(dir);
        CHILD_EXPECT(MountTmpfsWithNode(dir, 4));
        const std::string node = dir / "fsdev";
        mkdir((dir / "fs/cow").c_str(), 0755);
        struct Row {
            std::vector<_MountedDevices> volumes;
            std::string cowPath;
            int found;               // index of the volume found, -1 none
            const char* logLine;     // null: none
        };
        const std::vector<Row> rows = {
            {{Entry("/dev/null", "/other", "ext4"), Entry(node, "/mnt/cow", "ext4")}, dir / "fs/cow", 1,
             "find snapshot cache device: "},
            {{Entry(node, "/mnt/cow", "btrfs")}, dir / "fs/cow", -1, nullptr},
            {{Entry(node, "/mnt/first", "xfs"), Entry(node, "/mnt/second", "ext4")}, dir / "fs/cow", 0, nullptr},
            {{Entry("/dev/trov-missing-node", "/x", "ext4"), Entry(node, "/mnt/cow", "ext4")}, dir / "fs/cow", -1,
             "get /dev/trov-missing-node stat error"},
            {{Entry(node, "/mnt/cow", "ext4")}, dir.path(), -1, nullptr},  // not on the tmpfs
            {{Entry(node, "/mnt/cow", "ext4")}, dir / "fs/missing", -1, "get snapshot_cow_path stat error"},
        };
        for (const Row& row : rows) {
            gAllDevList.assign(row.volumes.begin(), row.volumes.end());
            std::string cow = row.cowPath;
            const size_t before = ReadFile(log).size();
            char* found = get_cow_file_exists_volume(cow);
            const std::string logged = ReadFile(log).substr(before);
            if (row.found < 0) {
                CHILD_EXPECT(found == nullptr);
            } else {
                CHILD_EXPECT(found == std::next(gAllDevList.begin(), row.found)->mountPoint);
            }
            if (row.logLine) CHILD_EXPECT(logged.find(row.logLine) != std::string::npos);
        }
        gAllDevList.clear();
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// A job whose copy-on-write directory lies on a small volume that fills up
// while it runs is cancelled; its clean-up stops and joins the monitor.
TEST(SpaceMonitorVolume, AFillingVolumeCancelsTheJob) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    const int rc = RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        const std::string log = ChildLog(dir);
        CHILD_EXPECT(MountTmpfsWithNode(dir, 160));
        gAllDevList.push_back(Entry(dir / "fsdev", dir / "fs", "ext4"));
        {
            // The directory on no volume of the list: no monitor.
            JobContext ctx;
            ctx.snapshot_cow_path = dir.path();
            StartSpaceMonitor(ctx);
            CHILD_EXPECT(!ctx.cleanup.Holds(CleanupStep::SpaceMonitor));
            CHILD_EXPECT(ReadFile(log).find("Space monitor thread is disabled") != std::string::npos);
        }
        JobContext ctx;
        ctx.snapshot_cow_path = dir / "fs";
        StartSpaceMonitor(ctx);
        CHILD_EXPECT(ctx.cleanup.Holds(CleanupStep::SpaceMonitor));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CHILD_EXPECT(!IsJobCancelled());
        CHILD_EXPECT(trovtest::Sh("fallocate -l 70M " + dir.path() + "/fs/fill") == 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!IsJobCancelled() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        CHILD_EXPECT(IsJobCancelled());
        CHILD_EXPECT(ctx.cleanup.Finish(0) == 0);
        CHILD_EXPECT(g_down_space_monitor.load() == 1);
        CHILD_EXPECT(ReadFile(log).find("moutpoint " + dir.path() + "/fs has not enough space, cancel the job") !=
                     std::string::npos);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace test_job_files_root
