// End to end, hostile trees around a whole job of the kit's program, as a
// user of a shared destination or of /tmp could leave them: a link in place
// of a file the job writes or of its directories (to a file or a directory
// outside the destination), a FIFO in place of a file, another user's file
// or directory, a link among the recovery points, copy-on-write directories
// the job must not use, a volume lock file planted in /tmp, the work
// directory's "logs" planted in /tmp. Each row checks
// that nothing behind a link changed and that the job's outcome is sound:
// a good job with real files of its own, or a clear refusal with no
// recovery point reported as good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainchecks.h"
#include "jobwitness.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "wholejob.h"
#include "zellock.h"

namespace test_e2e_hostile {

using ::testing::HasSubstr;
using trovtest::BackupvolSandbox;
using trovtest::Quote;
using trovtest::ReadFile;

namespace {

constexpr int kVolumeMib = 40;
constexpr uid_t kOther = 4321;
constexpr char kPoint[] = "S0000000001";

// The scene of a row: a sandbox, one volume, a directory outside the
// destination with a file in it that links may lead to.
struct Scene {
    BackupvolSandbox& box;
    e2e::WholeJob& job;
    e2e::TestVolume& vol;
    std::string Outside() const { return job.Dir() + "/outside"; }
    std::string Victim() const { return Outside() + "/victim"; }
    std::string Node() const { return job.NodeDirectory(); }
    std::map<std::string, std::string> keys;  // more job-script keys of the row's job

    e2e::JobOutcome Run(JOB_TYPE type = JOBTYPE_BACKUP_FULL) { return job.Run(type, {&vol}, keys); }
};

void Sh(const std::string& command) { ASSERT_EQ(0, trovtest::Sh(command)) << command; }

// Every file below dir with its contents' digest, links as their targets:
// what must not change behind a link.
std::string TreeOf(const std::string& dir) {
    return trovtest::ShOutput("cd " + Quote(dir) + " && find . -printf '%p %y %l %u %m\\n' | sort && find . -type f "
                              "-print0 | sort -z | xargs -0 -r sha256sum");
}

bool PlainFileOfRoot(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// A lock file's name for the volume's device.
std::string LockFileOf(const e2e::TestVolume& vol) {
    struct stat st;
    stat(vol.device().c_str(), &st);
    return "/tmp/." + std::to_string(static_cast<long long>(st.st_rdev));
}

// What a row's job must show.
enum class Outcome {
    Good,     // exit 0, the job's recovery point complete, its files real files of ours
    Refused,  // a failure, nothing reported as good
};

struct Row {
    const char* name;
    std::function<void(Scene&)> plant;  // before the row's job
    Outcome outcome;
    const char* logSays;                // the debug log names the cause
    std::function<void(Scene&, const e2e::JobOutcome&)> then = nullptr;  // more checks, or null
    std::function<e2e::JobOutcome(Scene&)> run = nullptr;               // the row's job, when not a plain full
};

// A good job: the files it writes in the destination are plain files of
// root, with what they must hold.
void ExpectOwnSessionFiles(Scene& s, const std::string& point) {
    const std::string server = s.Node() + "/BackupSvr.dat";
    EXPECT_TRUE(PlainFileOfRoot(server));
    EXPECT_EQ(e2e::WholeJob::kServerUuid, ReadFile(server));
    const std::string list = s.Node() + "/" + point + "/BackupVolumeList";
    EXPECT_TRUE(PlainFileOfRoot(list));
    EXPECT_THAT(ReadFile(list), ::testing::StartsWith("devname=" + s.vol.device() + "|"));
    struct stat st;
    ASSERT_EQ(0, lstat(s.Node().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
    ASSERT_EQ(0, lstat((s.Node() + "/" + point).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
}

// The job while the engine holds its first image write: during() runs then.
e2e::JobOutcome RunWhileHeld(Scene& s, e2e::JobWitness& witness, const std::function<void()>& during) {
    const std::string dir = s.job.Dir() + "/hold";
    Sh("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir));
    witness.EngineFaults("hold_write=1,hold_dir=" + dir);
    e2e::JobOutcome outcome;
    std::thread run([&] { outcome = s.Run(); });
    bool held = false;
    for (int i = 0; i < 2400 && !held; ++i) {
        held = trovtest::Exists(dir + "/held-1");
        if (!held) usleep(50000);
    }
    EXPECT_TRUE(held) << "the engine never held the write";
    if (held) during();
    trovtest::WriteFile(dir + "/release-1", "");
    run.join();
    witness.EngineFaults("");
    return outcome;
}

const Row kRows[] = {
    // ---- the files the job writes ----
    {"ServerFileIsALinkToAFileOutside",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()));
         ASSERT_EQ(0, symlink(s.Victim().c_str(), (s.Node() + "/BackupSvr.dat").c_str()));
     },
     Outcome::Good, "BackupSvr.dat is a symbolic link, not a file of ours: replaced."},
    {"ServerFileIsAFifo",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()));
         ASSERT_EQ(0, mkfifo((s.Node() + "/BackupSvr.dat").c_str(), 0666));
     },
     Outcome::Good, "BackupSvr.dat is a FIFO, not a file of ours: replaced."},
    {"ServerFileOfAnotherUser",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()));
         trovtest::WriteFile(s.Node() + "/BackupSvr.dat", "their text");
         ASSERT_EQ(0, chown((s.Node() + "/BackupSvr.dat").c_str(), kOther, kOther));
     },
     Outcome::Good, "BackupSvr.dat is a file of user 4321, not a file of ours: replaced."},
    {"ServerFileIsASecondNameOfAFileOutside",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()));
         ASSERT_EQ(0, link(s.Victim().c_str(), (s.Node() + "/BackupSvr.dat").c_str()));
     },
     Outcome::Good, "BackupSvr.dat is a file with 2 names, not a file of ours: replaced."},
    {"VolumeListIsALinkToAFileOutside",
     nullptr, Outcome::Good, "BackupVolumeList is a symbolic link, not a file of ours: replaced.", nullptr,
     [](Scene& s) {
         // Planted in the recovery point's directory while the job runs.
         e2e::JobWitness witness(s.job);
         return RunWhileHeld(s, witness, [&] {
             const std::string list = s.Node() + "/" + kPoint + "/BackupVolumeList";
             EXPECT_EQ(0, symlink(s.Victim().c_str(), list.c_str()));
         });
     }},

    // ---- the files of an earlier recovery point the engine reads ----
    {"EarlierRecoveryPointStateIsAFifo", nullptr, Outcome::Refused,
     "S0000000001/zel.rp: a FIFO, not a regular file (code 1007)",
     [](Scene&, const e2e::JobOutcome& out) {
         // The engine answers when the job asks for the earlier recovery
         // points, with the file's fault: the job does not wait on it.
         EXPECT_THAT(out.debugLog,
                     ::testing::ContainsRegex("ZELCheckRecoveryEmpty: [^\n]*S0000000001/zel.rp: a FIFO, not a regular file"));
     },
     [](Scene& s) {
         const e2e::JobOutcome full = s.Run();
         EXPECT_EQ(0, full.status) << e2e::Explain(full);
         const std::string state = s.Node() + "/" + kPoint + "/zel.rp";
         EXPECT_EQ(0, rename(state.c_str(), (s.job.Dir() + "/zel.rp.aside").c_str()));
         EXPECT_EQ(0, mkfifo(state.c_str(), 0644));
         return s.Run(JOBTYPE_BACKUP_INCREMENTAL);
     }},

    // ---- the directories ----
    {"NodeDirectoryIsALinkToADirectoryOutside",
     [](Scene& s) { ASSERT_EQ(0, symlink(s.Outside().c_str(), s.Node().c_str())); }, Outcome::Good,
     "e2enode is a symbolic link, not a directory of ours: set aside.",
     [](Scene& s, const e2e::JobOutcome&) {
         // A whole good job into the node directory made anew, restorable.
         e2e::ExpectRestored(s.job, s.vol, kPoint, s.vol.Manifest());
     }},
    {"NodeDirectoryOfAnotherUser",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()) + " && chmod 0777 " + Quote(s.Node()));
         trovtest::WriteFile(s.Node() + "/theirs", "kept");
         ASSERT_EQ(0, chown(s.Node().c_str(), kOther, kOther));
     },
     Outcome::Good, "e2enode is a directory of user 4321, not a directory of ours: set aside.",
     [](Scene& s, const e2e::JobOutcome&) {
         EXPECT_EQ("kept", trovtest::ShOutput("cat " + Quote(s.job.Destination()) + "/e2enode.aside-*/theirs"));
     }},
    {"NodeDirectoryIsAFifo", [](Scene& s) { ASSERT_EQ(0, mkfifo(s.Node().c_str(), 0666)); }, Outcome::Good,
     "e2enode is a FIFO, not a directory of ours: set aside."},
    {"RecoveryPointNameIsALinkToADirectoryOutside",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.Node()));
         ASSERT_EQ(0, symlink(s.Outside().c_str(), (s.Node() + "/" + kPoint).c_str()));
     },
     Outcome::Good, "finished, return: 0.",
     [](Scene& s, const e2e::JobOutcome& out) {
         // The link is not used: the recovery point is the next one.
         JOB_RESULT record{};
         ASSERT_TRUE(out.Record(record));
         EXPECT_EQ("S0000000002", std::string(record.sessionNo, strnlen(record.sessionNo, sizeof record.sessionNo)));
         ExpectOwnSessionFiles(s, "S0000000002");
         struct stat st;
         EXPECT_EQ(0, lstat((s.Node() + "/" + kPoint).c_str(), &st));
         EXPECT_TRUE(S_ISLNK(st.st_mode));
     }},

    // ---- the copy-on-write directory ----
    {"CopyOnWriteDirectoryIsALink",
     [](Scene& s) {
         Sh("mkdir -p -m 0700 " + Quote(s.job.Dir() + "/cow"));
         ASSERT_EQ(0, symlink((s.job.Dir() + "/cow").c_str(), (s.job.Dir() + "/cowlink").c_str()));
         s.keys["snapshotcowpath"] = s.job.Dir() + "/cowlink";
     },
     Outcome::Refused, "cowlink): a symbolic link.",
     [](Scene& s, const e2e::JobOutcome&) { EXPECT_EQ("", trovtest::ShOutput("ls -A " + Quote(s.job.Dir() + "/cow"))); }},
    {"CopyOnWriteDirectoryOfAnotherUser",
     [](Scene& s) {
         Sh("mkdir -p -m 0700 " + Quote(s.job.Dir() + "/cow"));
         ASSERT_EQ(0, chown((s.job.Dir() + "/cow").c_str(), kOther, kOther));
         s.keys["snapshotcowpath"] = s.job.Dir() + "/cow";
     },
     Outcome::Refused, "cow): owned by user 4321."},
    {"CopyOnWriteDirectoryOpenToOthers",
     [](Scene& s) {
         Sh("mkdir -p " + Quote(s.job.Dir() + "/cow") + " && chmod 0777 " + Quote(s.job.Dir() + "/cow"));
         s.keys["snapshotcowpath"] = s.job.Dir() + "/cow";
     },
     Outcome::Refused, "cow): writable by others."},
    {"DefaultCopyOnWriteDirectoryMadeByAnOrdinaryUser",
     [](Scene& s) {
         Sh("rm -rf /tmp/trov && mkdir -m 0755 /tmp/trov");
         ASSERT_EQ(0, chown("/tmp/trov", kOther, kOther));
         s.box.env()["TROV_CLN_HOME"] = std::nullopt;
     },
     Outcome::Refused, "refusing copy-on-write directory(/tmp/trov): owned by user 4321.",
     [](Scene& s, const e2e::JobOutcome&) {
         EXPECT_EQ("", trovtest::ShOutput("ls -A /tmp/trov"));
         s.box.env()["TROV_CLN_HOME"] = s.box.places().kit();
     }},
    {"CacheFileNameInAStickyDirectoryIsALink",
     [](Scene& s) {
         const std::string cow = s.job.Dir() + "/sticky";
         Sh("mkdir -p " + Quote(cow) + " && chmod 1777 " + Quote(cow));
         struct stat st;
         ASSERT_EQ(0, stat(s.vol.device().c_str(), &st));
         ASSERT_EQ(0, symlink(s.Victim().c_str(), (cow + "/.ss" + std::to_string(st.st_rdev)).c_str()));
         s.keys["snapshotcowpath"] = cow;
     },
     Outcome::Good, "is a symbolic link, not a file of ours: set aside."},

    // ---- /tmp ----
    {"WorkDirectoryLogsInTmpIsALinkToADirectoryOutside",
     [](Scene& s) {
         // No work directory configured: it is /tmp (the kit's message
         // texts there too), where another user made "logs" a link before
         // the job.
         ASSERT_EQ(0, symlink(s.box.places().kit().c_str(), "/tmp/linux-trov-client"));
         ASSERT_EQ(0, symlink(s.Outside().c_str(), "/tmp/logs"));
         s.box.env()["TARGET_WORK_DIR"] = std::nullopt;
     },
     Outcome::Good, "/tmp/logs was a symbolic link, not a directory of ours: set aside.",
     [](Scene& s, const e2e::JobOutcome&) {
         struct stat st;
         ASSERT_EQ(0, lstat("/tmp/logs", &st));
         EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
         // Made under the program's file-creation mask: nobody else can
         // rewrite the job's result or its messages.
         for (const char* file : {"/tmp/logs/linuxtrovjobres", "/tmp/logs/linuxtrovactivity.log"}) {
             EXPECT_TRUE(PlainFileOfRoot(file)) << file;
             EXPECT_EQ(0, lstat(file, &st));
             EXPECT_EQ(0644u, st.st_mode & 07777) << file;
         }
         s.box.env()["TARGET_WORK_DIR"] = s.box.places().work;
     },
     [](Scene& s) {
         e2e::JobOutcome out = s.Run();
         out.jobResult = ReadFile("/tmp/logs/linuxtrovjobres");
         out.activity = e2e::ParseActivity(ReadFile("/tmp/logs/linuxtrovactivity.log"));
         EXPECT_THAT(out.InfoCodes(), ::testing::Contains(12012));
         return out;
     }},
    {"ForeignVolumeLockFile",
     [](Scene& s) {
         trovtest::WriteFile(LockFileOf(s.vol), "");
         ASSERT_EQ(0, chown(LockFileOf(s.vol).c_str(), kOther, kOther));
     },
     Outcome::Good, "is a file of user 4321, not a file of ours: set aside.", nullptr,
     [](Scene& s) {
         e2e::JobWitness witness(s.job);
         return RunWhileHeld(s, witness, [&] {
             // The job holds the lock it made anew: a second root process
             // of the product is still kept out.
             EXPECT_TRUE(PlainFileOfRoot(LockFileOf(s.vol)));
             const std::string device = s.vol.device();
             trovtest::Peer second([&] { return lock_volume(device.c_str()) == -2 ? 'y' : 'n'; });
             EXPECT_EQ('y', second.result()) << "a second process took the volume's lock";
         });
     }},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class E2eHostile : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

TEST_P(E2eHostile, NothingBehindALinkChangesAndTheOutcomeIsSound) {
    const Row& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a.bin", 2 << 20, 1);
        vol.WriteFile("docs/b.txt", 30000, 2);
        vol.Settle();
        Scene s{box, job, vol};
        Sh("mkdir -p " + Quote(s.Outside()));
        trovtest::WriteFile(s.Victim(), "precious data of another place\n");
        if (row.plant) row.plant(s);
        const std::string before = TreeOf(s.Outside());

        const e2e::JobOutcome out = row.run ? row.run(s) : s.Run();
        SCOPED_TRACE(e2e::Explain(out));
        EXPECT_EQ(before, TreeOf(s.Outside())) << "something behind a link changed";
        EXPECT_THAT(out.debugLog, HasSubstr(row.logSays));
        const std::vector<std::string> listed = e2e::ListedRecoveryPoints(job);
        if (row.outcome == Outcome::Good) {
            EXPECT_EQ(0, out.status);
            JOB_RESULT record{};
            ASSERT_TRUE(out.Record(record));
            const std::string point(record.sessionNo, strnlen(record.sessionNo, sizeof record.sessionNo));
            EXPECT_THAT(listed, ::testing::Contains(point + " complete"));
            ExpectOwnSessionFiles(s, point);
        } else {
            EXPECT_NE(0, out.status);
            JOB_RESULT record{};
            EXPECT_FALSE(out.Record(record)) << "a refused job left a job-result record";
            for (const std::string& line : listed) EXPECT_THAT(line, ::testing::Not(HasSubstr("complete")));
            EXPECT_THAT(out.InfoCodes(), ::testing::Not(::testing::Contains(12012)));
        }
        if (row.then) row.then(s, out);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eHostile, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A link among the recovery points, numbered above the real ones and
// leading to a copy of one outside the destination, is no parent: the
// incremental goes on from the real recovery point, and nothing is read
// from or written to the copy.
TEST(E2eHostileParent, ALinkAmongTheRecoveryPointsIsNoParent) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a.bin", 2 << 20, 1);
        vol.Settle();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << e2e::Explain(full);
        const std::string copy = job.Dir() + "/outside-copy";
        Sh("cp -a " + Quote(job.NodeDirectory() + "/" + kPoint) + " " + Quote(copy));
        ASSERT_EQ(0, symlink(copy.c_str(), (job.NodeDirectory() + "/S0000000009").c_str()));
        const std::string before = TreeOf(copy);
        vol.WriteFile("docs/changed.txt", 50000, 3);
        vol.Settle();
        const auto files = vol.Manifest();

        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, inc.status) << e2e::Explain(inc);
        e2e::ExpectGoodJob(inc, 12016, "S0000000002");
        EXPECT_THAT(inc.debugLog, HasSubstr("S0000000009 is no directory of a recovery point, left out."));
        EXPECT_EQ(before, TreeOf(copy));
        // The image's backing file is the real parent's.
        const std::vector<std::string> images = job.Images("S0000000002");
        ASSERT_EQ(1u, images.size());
        EXPECT_THAT(trovtest::ShOutput("qemu-img info " + Quote(images[0])), HasSubstr("../S0000000001/"));
        e2e::ExpectRestored(job, vol, "S0000000002", files);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace

}  // namespace test_e2e_hostile
