// Hostile destination trees under the job's session files, on this machine
// and on the remote side of remote I/O (our stand-in): a link, a FIFO, a
// directory, another user's file or a file with a second name where the job
// expects its own node directory, recovery point or session file. Nothing
// behind a link changes; what lives on from job to job is set aside and
// made anew, the recovery point of the job is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "destfiles.h"
#include "jobfiles_test.h"
#include "sessionfiles.h"
#include "standin_fixture.h"
#include "trovbackupvol.h"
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
    bool volumeList;  // BackupVolumeList written as a plain file of ours
    const char* logSays;
};

void Link(const std::string& target, const std::string& at) { ASSERT_EQ(0, symlink(target.c_str(), at.c_str())); }
void Theirs(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), kOther, kOther)); }

const Row kRows[] = {
    {"ServerFileIsALink", [](const Tree& t) { Link(t.Victim(), t.real(t.Node() + "/BackupSvr.dat")); }, true, true,
     "BackupSvr.dat is a symbolic link, not a file of ours: replaced."},
    {"ServerFileIsAFifo", [](const Tree& t) { ASSERT_EQ(0, mkfifo(t.real(t.Node() + "/BackupSvr.dat").c_str(), 0666)); },
     true, true, "BackupSvr.dat is a FIFO, not a file of ours: replaced."},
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
};

// Runs the job's steps over the tree in a child (the remote I/O back-end on
// when standin is given): the node directory as the job makes it ready, the
// server file, the volume list. "server list" results, 0 or -1 each.
std::string RunSteps(const Tree& t, const Standin& standin, bool remote) {
    const std::string results = standin.Dir() / "results";
    unlink(results.c_str());
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        CloseLogFile();
        standin.Prepare(3);
        if (remote) CHILD_EXPECT(standin.Enable());
        SetDestinationRoot(t.root.c_str());
        DestinationDir node;
        CHILD_EXPECT(node.Open(t.Node(), true) == 0);
        st_node server{};
        snprintf(server.hostuuid, sizeof server.hostuuid, "%s", kUuid);
        const int serverRc = CreateBackupServerInfoFile(t.Node().c_str(), server);
        _MountedDevices volume{};
        snprintf(volume.deviceName, sizeof volume.deviceName, "/dev/sda1");
        snprintf(volume.mountPoint, sizeof volume.mountPoint, "/");
        snprintf(volume.fsType, sizeof volume.fsType, "ext4");
        gDevList.assign(1, volume);
        const int listRc = CreateBackupVolumeListFile(t.Point().c_str());
        trovtest::WriteFile(results, std::to_string(serverRc) + " " + std::to_string(listRc));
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

    EXPECT_EQ(std::string(row.serverFile ? "0" : "-1") + " " + (row.volumeList ? "0" : "-1"), RunSteps(t, standin, remote))
        << standin.Log();
    EXPECT_THAT(standin.Log(), HasSubstr(row.logSays));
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
    }
    // No temporary file is left beside the job's files.
    EXPECT_EQ("", trovtest::ShOutput("find '" + t.real(t.root) + "' -name '*.new-*'"));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileDestination, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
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

}  // namespace

}  // namespace test_destination_files
