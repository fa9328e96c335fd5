// Hostile destination trees under the job's session files, on this machine
// and on the remote side of remote I/O (our stand-in): a link, a FIFO, a
// device node, a directory, another user's file or a file with a second
// name where the job expects its own node directory, recovery point or
// session file, also on a file system whose rename takes no flags (NFS).
// Nothing behind a link changes, nothing planted is opened for writing;
// what lives on from job to job is set aside and made anew, the recovery
// point of the job is refused. A root-squashing share's owner is the job's
// own for its copy-on-write directory as for its other directories.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "destfiles.h"
#include "hostilenodes.h"
#include "jobfiles_test.h"
#include "sessionfiles.h"
#include "snapshot.h"
#include "standin_fixture.h"
#include "trovbackupvol.h"
#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "zelsvc.h"

namespace test_destination_files {

using ::testing::HasSubstr;
using jobfilestest::EngineConnection;
using jobfilestest::Node;
using trovtest::ReadFile;
using trovtest::TempDir;

namespace {

constexpr uid_t kOther = 4321;
constexpr char kUuid[] = "5f0c2b6e-0000-4000-8000-00000000000a";

// The destination as the job names it, and where that lies for the test
// (the same place, or below the stand-in's remote root).
struct Tree {
    std::string root;
    std::function<std::string(const std::string&)> real;
    std::string Node() const { return root + "/node1"; }
    std::string Point() const { return Node() + "/S0000000001"; }
    std::string Outside() const { return real(root + "/outside"); }
    std::string Victim() const { return Outside() + "/victim"; }
};

// What a row plants and what the job then does.
struct Row {
    const char* name;
    std::function<void(const Tree&)> plant;
    bool serverFile;  // BackupSvr.dat written as a plain file of ours
    bool volumeList;  // BackupVolumeList and PlatformInfo written as plain files of ours
    const char* logSays;
    // Where a FIFO or device node is planted (nothing may open it for
    // writing), or null.
    std::string (*special)(const Tree&) = nullptr;
    bool renameWithoutFlags = false;  // the local file system refuses rename flags, as NFS does
    bool localOnly = false;           // the remote side's calls are those of another row
};

std::string ServerFile(const Tree& t) { return t.Node() + "/BackupSvr.dat"; }
std::string VolumeList(const Tree& t) { return t.Point() + "/BackupVolumeList"; }
std::string PlatformInfo(const Tree& t) { return t.Point() + "/PlatformInfo"; }

void Link(const std::string& target, const std::string& at) { ASSERT_EQ(0, symlink(target.c_str(), at.c_str())); }
void Theirs(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), kOther, kOther)); }

const Row kRows[] = {
    {"ServerFileIsALink", [](const Tree& t) { Link(t.Victim(), t.real(t.Node() + "/BackupSvr.dat")); }, true, true,
     "BackupSvr.dat is a symbolic link, not a file of ours: replaced."},
    {"ServerFileIsAFifo", [](const Tree& t) { ASSERT_EQ(0, mkfifo(t.real(ServerFile(t)).c_str(), 0666)); }, true, true,
     "BackupSvr.dat is a FIFO, not a file of ours: replaced.", ServerFile},
    {"ServerFileIsADeviceNode", [](const Tree& t) { ASSERT_TRUE(trovtest::MakeCharDevice(t.real(ServerFile(t)))); },
     true, true, "BackupSvr.dat is a device node, not a file of ours: replaced.", ServerFile},
    {"VolumeListIsADeviceNode", [](const Tree& t) { ASSERT_TRUE(trovtest::MakeCharDevice(t.real(VolumeList(t)))); },
     true, true, "BackupVolumeList is a device node, not a file of ours: replaced.", VolumeList},
    {"PlatformInfoIsADeviceNode", [](const Tree& t) { ASSERT_TRUE(trovtest::MakeCharDevice(t.real(PlatformInfo(t)))); },
     true, true, "PlatformInfo is a device node, not a file of ours: replaced.", PlatformInfo, false, true},
    {"PlatformInfoIsAFifo", [](const Tree& t) { ASSERT_EQ(0, mkfifo(t.real(PlatformInfo(t)).c_str(), 0666)); }, true,
     true, "PlatformInfo is a FIFO, not a file of ours: replaced.", PlatformInfo, false, true},
    {"ServerFileOfAnotherUser",
     [](const Tree& t) {
         trovtest::WriteFile(t.real(t.Node() + "/BackupSvr.dat"), "theirs, much longer than a UUID ............");
         Theirs(t.real(t.Node() + "/BackupSvr.dat"));
     },
     true, true, "BackupSvr.dat is a file of user 4321, not a file of ours: replaced."},
    {"ServerFileIsASecondName",
     [](const Tree& t) { ASSERT_EQ(0, link(t.Victim().c_str(), t.real(t.Node() + "/BackupSvr.dat").c_str())); }, true,
     true, "BackupSvr.dat is a file with 2 names, not a file of ours: replaced."},
    {"ServerFileIsADirectory",
     [](const Tree& t) { ASSERT_EQ(0, mkdir(t.real(t.Node() + "/BackupSvr.dat").c_str(), 0755)); }, true, true,
     "BackupSvr.dat is a directory, not a file of ours: replaced."},
    {"ServerFileIsADirectoryWhereRenameTakesNoFlags",
     [](const Tree& t) { ASSERT_EQ(0, mkdir(t.real(t.Node() + "/BackupSvr.dat").c_str(), 0755)); }, true, true,
     "BackupSvr.dat is a directory, not a file of ours: replaced.", nullptr, true, true},
    {"VolumeListIsALink", [](const Tree& t) { Link(t.Victim(), t.real(t.Point() + "/BackupVolumeList")); }, true, true,
     "BackupVolumeList is a symbolic link, not a file of ours: replaced."},
    {"VolumeListOfAnotherUser",
     [](const Tree& t) {
         trovtest::WriteFile(t.real(t.Point() + "/BackupVolumeList"), "devname=/dev/forged|mountpoint=/\n");
         Theirs(t.real(t.Point() + "/BackupVolumeList"));
     },
     true, true, "BackupVolumeList is a file of user 4321, not a file of ours: replaced."},
    {"RecoveryPointIsALink",
     [](const Tree& t) {
         ASSERT_EQ(0, rmdir(t.real(t.Point()).c_str()));
         Link(t.Outside(), t.real(t.Point()));
     },
     true, false, "S0000000001 is a symbolic link, not a directory of ours: refused."},
    {"RecoveryPointOfAnotherUser", [](const Tree& t) { Theirs(t.real(t.Point())); }, true, false,
     "S0000000001 is a directory of user 4321, not a directory of ours: refused."},
    {"NodeDirectoryIsALink",
     [](const Tree& t) {
         ASSERT_EQ(0, trovtest::Sh("rm -rf '" + t.real(t.Node()) + "'"));
         ASSERT_EQ(0, mkdir((t.Outside() + "/S0000000001").c_str(), 0755));
         Link(t.Outside(), t.real(t.Node()));
     },
     true, false, "node1 is a symbolic link, not a directory of ours: set aside."},
    {"NodeDirectoryOfAnotherUserWhereRenameTakesNoFlags",
     [](const Tree& t) {
         trovtest::WriteFile(t.real(t.Node() + "/theirs"), "kept");
         Theirs(t.real(t.Node()));
     },
     true, false, "node1 is a directory of user 4321, not a directory of ours: set aside.", nullptr, true, true},
};

// Runs the job's steps over the tree in a child (the remote I/O back-end on
// when standin is given): the node directory as the job makes it ready, the
// server file, the platform information (no metadata server: in a network
// namespace of its own), the volume list. "server platform list" results,
// 0 or -1 each.
std::string RunSteps(const Tree& t, const Standin& standin, bool remote, bool renameWithoutFlags) {
    const std::string results = standin.Dir() / "results";
    unlink(results.c_str());
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        CHILD_EXPECT(unshare(CLONE_NEWNET) == 0);
        CloseLogFile();
        standin.Prepare(3);
        if (remote) CHILD_EXPECT(standin.Enable());
        trov::PlayRenameWithoutFlags(renameWithoutFlags);
        SetDestinationRoot(t.root.c_str());
        DestinationDir node;
        CHILD_EXPECT(node.Open(t.Node(), true) == 0);
        st_node server{};
        snprintf(server.hostuuid, sizeof server.hostuuid, "%s", kUuid);
        const int serverRc = CreateBackupServerInfoFile(t.Node().c_str(), server);
        const int platformRc = collect_platform_info(t.Point().c_str());
        _MountedDevices volume{};
        snprintf(volume.deviceName, sizeof volume.deviceName, "/dev/sda1");
        snprintf(volume.mountPoint, sizeof volume.mountPoint, "/");
        snprintf(volume.fsType, sizeof volume.fsType, "ext4");
        gDevList.assign(1, volume);
        const int listRc = CreateBackupVolumeListFile(t.Point().c_str());
        trovtest::WriteFile(results,
                            std::to_string(serverRc) + " " + std::to_string(platformRc) + " " + std::to_string(listRc));
        return 0;
    }));
    return ReadFile(results);
}

bool PlainFileOfOurs(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

class HostileDestination : public ::testing::TestWithParam<std::tuple<Row, bool>> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root to plant other users' files";
    }
};

TEST_P(HostileDestination, NothingBehindALinkChangesAndTheJobsFilesAreItsOwn) {
    const auto& [row, remote] = GetParam();
    Standin standin;
    TempDir local;
    Tree t;
    t.root = local / "dest";
    if (remote) {
        t.real = [&standin](const std::string& p) { return standin.Remote(p); };
    } else {
        t.real = [](const std::string& p) { return p; };
    }
    ASSERT_EQ(0, trovtest::Sh("mkdir -p '" + t.real(t.Point()) + "' '" + t.Outside() + "'"));
    trovtest::WriteFile(t.Victim(), "precious");
    row.plant(t);
    // A planted FIFO has a reader (a write-open would not fail), a planted
    // node a watch: nothing may open either for writing.
    const std::string special = row.special ? t.real(row.special(t)) : std::string();
    struct stat planted {};
    trov::UniqueFd reader, plantedEntry;
    std::unique_ptr<trovtest::WriteOpenWatch> watch;
    if (row.special) {
        ASSERT_EQ(0, lstat(special.c_str(), &planted));
        if (S_ISFIFO(planted.st_mode)) reader.reset(open(special.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        plantedEntry.reset(open(special.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        watch = std::make_unique<trovtest::WriteOpenWatch>(special);
        ASSERT_TRUE(plantedEntry && watch->ok() && (reader || !S_ISFIFO(planted.st_mode)));
    }

    const std::string result = row.serverFile ? "0" : "-1";
    const std::string inPoint = row.volumeList ? "0" : "-1";
    EXPECT_EQ(result + " " + inPoint + " " + inPoint, RunSteps(t, standin, remote, row.renameWithoutFlags))
        << standin.Log();
    EXPECT_THAT(standin.Log(), HasSubstr(row.logSays));
    if (row.special) {
        EXPECT_FALSE(watch->OpenedForWriting()) << special << " was opened for writing";
        struct stat after {};
        ASSERT_EQ(0, fstat(plantedEntry.get(), &after));
        EXPECT_EQ(planted.st_mode, after.st_mode);
        EXPECT_EQ(planted.st_rdev, after.st_rdev);
    }
    // Nothing behind a link changed, nothing was made there.
    EXPECT_EQ("precious", ReadFile(t.Victim()));
    const std::string outside = trovtest::ShOutput("cd '" + t.Outside() + "' && find . | sort | tr '\\n' ' '");
    const bool pointPlanted = std::string(row.name) == "NodeDirectoryIsALink";
    EXPECT_EQ(pointPlanted ? ". ./S0000000001 ./victim " : ". ./victim ", outside);
    // The node directory is ours whatever was there.
    struct stat st;
    ASSERT_EQ(0, lstat(t.real(t.Node()).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (row.serverFile) {
        EXPECT_TRUE(PlainFileOfOurs(t.real(t.Node() + "/BackupSvr.dat")));
        EXPECT_EQ(kUuid, ReadFile(t.real(t.Node() + "/BackupSvr.dat")));
    }
    if (row.volumeList) {
        EXPECT_TRUE(PlainFileOfOurs(t.real(t.Point() + "/BackupVolumeList")));
        EXPECT_THAT(ReadFile(t.real(t.Point() + "/BackupVolumeList")), ::testing::StartsWith("devname=/dev/sda1|"));
        EXPECT_EQ(1u, trovtest::SplitLines(ReadFile(t.real(t.Point() + "/BackupVolumeList"))).size());
        EXPECT_TRUE(PlainFileOfOurs(t.real(PlatformInfo(t))));
        EXPECT_EQ("", ReadFile(t.real(PlatformInfo(t))));
    }
    if (std::string(row.name) == "NodeDirectoryOfAnotherUserWhereRenameTakesNoFlags") {
        EXPECT_EQ("kept", trovtest::ShOutput("cat '" + t.real(t.root) + "'/node1.aside-*/theirs"));
    }
    // No temporary file is left beside the job's files.
    EXPECT_EQ("", trovtest::ShOutput("find '" + t.real(t.root) + "' -name '*.new-*'"));
}

// Each row on this machine, and on the remote side unless it is local only.
std::vector<std::tuple<Row, bool>> Cases() {
    std::vector<std::tuple<Row, bool>> cases;
    for (const Row& row : kRows) {
        cases.emplace_back(row, false);
        if (!row.localOnly) cases.emplace_back(row, true);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileDestination, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<std::tuple<Row, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Remote" : "Local");
                         });

// A node directory of another user (planted before the first job) is set
// aside with what it holds; a link there is removed before the engine makes
// the recovery point, so the engine's directories are never made through it.
TEST(HostileNodeDirectory, SetAsideBeforeTheEngineMakesTheRecoveryPoint) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root to plant other users' files";
    TempDir root;
    ASSERT_EQ(0, mkdir((root / "outside").c_str(), 0755));
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "another user's directory");
        ASSERT_EQ(0, trovtest::Sh("rm -rf '" + root / "node1" + "'*"));
        if (link) {
            ASSERT_EQ(0, symlink((root / "outside").c_str(), (root / "node1").c_str()));
        } else {
            ASSERT_EQ(0, mkdir((root / "node1").c_str(), 0777));
            trovtest::WriteFile(root / "node1/theirs", "kept");
            ASSERT_EQ(0, chown((root / "node1").c_str(), kOther, kOther));
        }
        EngineConnection engine(root.path());
        ASSERT_TRUE(engine.ok());
        ZELRecoveryPointDef point{};
        char path[4096] = {};
        EXPECT_EQ(0, create_recovery_point(engine.handle(), Node("node1"), point, path));
        EXPECT_EQ(root / "node1/S0000000001", std::string(path));
        struct stat st;
        ASSERT_EQ(0, lstat((root / "node1").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
        EXPECT_EQ("", trovtest::ShOutput("ls -A '" + root / "outside" + "'"));
        if (!link) {
            EXPECT_EQ("kept", trovtest::ShOutput("cat '" + root.path() + "'/node1.aside-*/theirs"));
        }
        ZELDeleteRecoveryPoint(engine.handle(), Node("node1"), &point);
    }
}

// On a share that maps root to an unprivileged user (played by making
// files as that user without root's rights), the directories the job makes
// belong to that user. The recovery point's directory, where a btrfs
// source's copy-on-write cache files go, is then taken as the job's own
// there as everywhere else on the destination; the same user's directory
// outside the destination, and another user's inside it, are still refused.
TEST(SquashedDestination, TheRecoveryPointIsACopyOnWriteDirectoryOfTheJobs) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root to play a squashed share";
    constexpr uid_t kSquashed = 65534;
    TempDir root;
    const std::string dest = root / "dest";
    const std::string outside = root / "outside";
    const std::string theirs = dest + "/theirs";
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, chown(dest.c_str(), kSquashed, kSquashed));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, chmod(outside.c_str(), 0777));
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), kOther, kOther));
    const std::string log = root / "debug.log";
    const std::string point = dest + "/node1/S0000000001";
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        CloseLogFile();
        ZELInitLogger(log.c_str(), 5);
        ZEL_LOG(3, "squashed share test\n");  // the log is open before the switch
        CHILD_EXPECT(trovtest::PlaySquashedShare(kSquashed, kSquashed));
        SetDestinationRoot(dest.c_str());
        DestinationDir made;
        CHILD_EXPECT(made.Open(point, true) == 0);
        struct stat st;
        CHILD_EXPECT(lstat(point.c_str(), &st) == 0 && st.st_uid == kSquashed);
        CHILD_EXPECT(check_cow_directory(point.c_str()) == 0);
        CHILD_EXPECT(mkdir((outside + "/cow").c_str(), 0755) == 0);
        CHILD_EXPECT(check_cow_directory((outside + "/cow").c_str()) == -1);
        CHILD_EXPECT(check_cow_directory(theirs.c_str()) == -1);
        return 0;
    }));
    EXPECT_THAT(ReadFile(log), HasSubstr("/outside/cow): owned by user 65534."));
    EXPECT_THAT(ReadFile(log), HasSubstr("/theirs): owned by user 4321."));
    EXPECT_THAT(ReadFile(log), ::testing::Not(HasSubstr("S0000000001): owned by")));
}

}  // namespace

}  // namespace test_destination_files
