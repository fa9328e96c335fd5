// The recovery point and the session files: destination paths and their
// bound, the recovery point's directory and configuration, BackupSvr.dat,
// BackupVolumeList and the registration of a full session, through the
// engine stand-in; the remote I/O stand-in for a destination on the remote
// side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "destpath.h"
#include "hostops.h"
#include "jobfiles_test.h"
#include "sessionfiles.h"
#include "standin_fixture.h"
#include "trovbackupvol.h"
#include "zelsvc.h"

namespace test_session_files {

using ::testing::HasSubstr;
using ::testing::Not;
using jobfilestest::DebugLog;
using jobfilestest::EngineConnection;
using jobfilestest::Node;
using jobfilestest::OctalMode;
using trovtest::ReadFile;
using trovtest::TempDir;

namespace {

// A mask that would let everybody write what the job makes.
class OpenMask {
public:
    // Under mask 0 a created file or directory gets exactly the mode the code requests. A mode
    // checked as 644 or 755 therefore shows the request itself gives others no write.
    OpenMask() : old_(umask(0)) {}
    ~OpenMask() { umask(old_); }

private:
    mode_t old_;
};

// fsUUID receives 16 consecutive bytes from uuidSeed upward. For example, seed 0xa0 gives a0 a1 …
// af, which is the source of the golden fsuuid texts below.
_MountedDevices Volume(const std::string& device, const std::string& mountPoint, const std::string& type,
                       UINT64 size, uint8_t uuidSeed) {
    _MountedDevices v{};
    snprintf(v.deviceName, sizeof v.deviceName, "%s", device.c_str());
    snprintf(v.mountPoint, sizeof v.mountPoint, "%s", mountPoint.c_str());
    snprintf(v.fsType, sizeof v.fsType, "%s", type.c_str());
    v.totalSize = size;
    for (int i = 0; i < 16; ++i) v.fsUUID[i] = static_cast<UINT8>(uuidSeed + i);
    return v;
}

// In a test child: the stand-in's settings and its debug log in place of
// the log the test program had open.
void PrepareRemote(const Standin& standin) {
    CloseLogFile();
    standin.Prepare(3);
}

// The UUID is copied up to the field's size with no terminator added, so 128 characters fill the
// field. An empty string leaves it all zero, which the code reports as no UUID set.
st_node Server(const std::string& uuid) {
    st_node server{};
    memcpy(server.hostuuid, uuid.data(), std::min(uuid.size(), sizeof server.hostuuid));
    return server;
}

}  // namespace

TEST(DestinationPath, JoinedWithSlashesAndRefusedBeyond4095Characters) {
    DebugLog log;
    std::string out = "untouched";
    // Each part is joined with one slash and kept as given, so a root ending in "/" yields
    // "/dest//node".
    EXPECT_EQ(0, ComposeDestinationPath(out, {"/dest", "node", "S0000000001"}));
    EXPECT_EQ("/dest/node/S0000000001", out);
    EXPECT_EQ(0, ComposeDestinationPath(out, {"/dest/", "node"}));  // as given, no slash dropped
    EXPECT_EQ("/dest//node", out);

    struct Row {
        size_t rootLength;
        bool fits;
    };
    // root + "/" + 10 characters
    for (const Row& row : {Row{4084, true}, Row{4085, false}, Row{8000, false}}) {
        // Worked bound: a root of 4084 plus "/" plus 10 characters is 4095, the largest accepted
        // length, while 4085 gives 4096 and is refused. The log states the length as rootLength +
        // 11. Both the string and the char-buffer forms are checked.
        const std::string root(row.rootLength, 'r');
        out = "untouched";
        char buffer[4096];
        // The buffer is prefilled with 'x' so a refused call can be shown to leave even its first
        // byte unwritten.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(row.fits ? 0 : -1, ComposeDestinationPath(out, {root, "0123456789"})) << row.rootLength;
        EXPECT_EQ(row.fits ? 0 : -1, ComposeDestinationPath(buffer, {root, "0123456789"})) << row.rootLength;
        if (row.fits) {
            EXPECT_EQ(4095u, out.size());
            EXPECT_EQ(out, std::string(buffer));
        } else {
            EXPECT_EQ("untouched", out);
            EXPECT_EQ('x', buffer[0]);
            EXPECT_THAT(log.Take(), HasSubstr("Destination path of " + std::to_string(row.rootLength + 11) +
                                              " characters refused (at most 4095)"));
        }
    }
}

// The engine makes the recovery point; the job finds its directory, takes
// the engine's 1001 as success and refuses what the engine refused.
TEST(RecoveryPoint, CreatedUnderTheRootWithItsTimeAndTheEnginesResult) {
    TempDir root;
    const ZELTargetMachineDef node = Node("node1");
    char path[4096] = {};
    {
        EngineConnection engine(root.path());
        ASSERT_TRUE(engine.ok());
        ZELRecoveryPointDef point;
        // The point is prefilled with 0x5a so that the zero jobType and hashLen prove the call
        // clears the whole record, not just the fields it sets.
        memset(&point, 0x5a, sizeof point);
        const UINT32 before = static_cast<UINT32>(time(nullptr));
        EXPECT_EQ(0, create_recovery_point(engine.handle(), node, point, path));
        EXPECT_STREQ("S0000000001", point.recoveryPointName);
        EXPECT_EQ(root / "node1/S0000000001", std::string(path));
        // The unary plus promotes the field to an integer, so gtest compares and prints a number.
        // backupTime is bracketed by clock reads taken before and after the call.
        EXPECT_GE(+point.config.backupTime, before);
        EXPECT_LE(+point.config.backupTime, static_cast<UINT32>(time(nullptr)));
        EXPECT_EQ(0, point.config.jobType);  // the rest of the record cleared
        EXPECT_EQ(0u, +point.config.hashLen);
        EXPECT_EQ("755", OctalMode(path));
    }
    {
        // The engine says the new point starts the newest recovery set.
        trovtest::WriteFile(root / "node1/zel.recoverysets", "S0000000002\n");
        EngineConnection engine(root.path());
        ZELRecoveryPointDef point{};
        // A recovery-set file naming S0000000002 makes the call return ZEL_RC_RECOVERY_SET_CHECK.
        // The path of S0000000002 and a backup time are still filled in.
        EXPECT_EQ(ZEL_RC_RECOVERY_SET_CHECK, create_recovery_point(engine.handle(), node, point, path));
        EXPECT_EQ(root / "node1/S0000000002", std::string(path));
        EXPECT_NE(0u, +point.config.backupTime);
    }
    DebugLog log;
    ZELRecoveryPointDef point{};
    // A null engine handle is reported as ZEL_RC_INVALID_PARAM, and the engine's own error number
    // appears in the log line.
    EXPECT_EQ(ZEL_RC_INVALID_PARAM, create_recovery_point(nullptr, node, point, path));
    EXPECT_THAT(log.Take(), HasSubstr("ZELCreateRecoveryPoint Failed!Error=1002!"));
}

// On a destination of the remote side the directory the engine made
// locally is looked up, and made when missing, over there.
TEST(RecoveryPoint, DirectoryOnTheRemoteSide) {
    struct Row {
        const char* name;
        const char* faults;   // stand-in settings
        bool fileInTheWay;
        int rc;
        const char* logLine;  // null: none expected
    };
    const std::vector<Row> rows = {
        {"made 0755 under mask 0", "", false, 0, nullptr},
        {"a file in the way is refused", "", true, -1, "S0000000001 is a file, not a directory of ours: refused."},
        {"stat fails", "fail_errno=13\nfail_ops=stat", false, -1, "error! errno=13 Permission denied"},
        {"mkdir fails", "fail_errno=28\nfail_ops=mkdir", false, -1, "error! errno=28 No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Standin standin;
        standin.Configure(row.faults);
        TempDir root;
        const std::string remoteDir = standin.Remote(root / "node1/S0000000001");
        // Only the node directory is made on the remote side beforehand, so the recovery point
        // directory itself is what the call must find or create there.
        ASSERT_TRUE(std::filesystem::create_directories(standin.Remote(root / "node1")));
        if (row.fileInTheWay) trovtest::WriteFile(remoteDir, "in the way");
        const int rc = trovtest::RunInChild([&] {
            OpenMask mask;
            PrepareRemote(standin);
            EngineConnection engine(root.path());
            CHILD_EXPECT(engine.ok());
            CHILD_EXPECT(standin.Enable());
            ZELRecoveryPointDef point{};
            char path[4096] = {};
            CHILD_EXPECT(create_recovery_point(engine.handle(), Node("node1"), point, path) == row.rc);
            // (The node directory is looked at on the remote side first.)
            CHILD_EXPECT(root / "node1/S0000000001" == std::string(path) || (row.rc != 0 && !*path));
            return 0;
        });
        EXPECT_EQ(0, rc);
        if (row.rc == 0) {
            // Under mask 0 the mode equals what mkdir was asked for, so 755 shows the request
            // gives others no write.
            EXPECT_EQ("755", OctalMode(remoteDir));
        }
        // A regular file in the way keeps its content, and the journal must show no mkdir of a
        // session directory.
        if (row.fileInTheWay) {
            EXPECT_EQ("in the way", ReadFile(remoteDir));
            EXPECT_THAT(standin.Journal(), Not(HasSubstr("mkdir " + root.path() + "/node1/S")));
        }
        if (row.logLine) {
            EXPECT_THAT(standin.Log(), HasSubstr(row.logLine));
        }
    }
}

TEST(RecoveryPointInfo, FlagsCompressionAlgorithmAndPasswordHash) {
    DebugLog log;
    struct Row {
        bool root, bootExists, bootBacked;
        UINT8 rootFlag, bootExistFlag, bootBackedFlag;
    };
    // The boot-backed flag is set only together with boot-exists. The first two rows pass
    // bootBacked true with no boot volume and expect 0, while the root flag follows root directly.
    for (const Row& row : {Row{false, false, true, 0, 0, 0}, Row{true, false, true, 1, 0, 0},
                           Row{false, true, false, 0, 1, 0}, Row{true, true, true, 1, 1, 1}}) {
        ZELRecoveryPointDef point{};
        ZELOptions options{};
        set_recovery_point_info(point, options, row.root, row.bootExists, row.bootBacked);
        EXPECT_EQ(row.rootFlag, point.config.rootVolBackupFlag);
        EXPECT_EQ(row.bootExistFlag, point.config.bootVolExistFlag);
        EXPECT_EQ(row.bootBackedFlag, point.config.bootVolBackupFlag);
    }

    ZELCompressOptions compress{};
    compress.compressLevel = 6;
    ZELCryptOptions crypt{};
    ZELOptions options{};
    options.pCompressOpt = &compress;
    options.pCryptOpt = &crypt;
    // Empty algorithm and password: the algorithm stays, no hash.
    ZELRecoveryPointDef point{};
    snprintf(point.config.algo, sizeof point.config.algo, "earlier");
    set_recovery_point_info(point, options, false, false, false);
    // compressLevel is copied from the compression options. An empty algorithm leaves the prior
    // "earlier" in place, and an empty password leaves hashLen 0 and all 128 hash bytes zero.
    EXPECT_EQ(6u, +point.config.compressLevel);
    EXPECT_STREQ("earlier", point.config.algo);
    EXPECT_EQ(0u, +point.config.hashLen);
    EXPECT_EQ(std::string(128, '\0'), std::string(reinterpret_cast<const char*>(point.config.hash), 128));

    // An algorithm that fills its field is kept terminated; the password's
    // hash is the engine's.
    memset(crypt.algo, 'A', sizeof crypt.algo);
    memset(crypt.passwd, 'p', sizeof crypt.passwd);  // 128 characters, no terminator
    set_recovery_point_info(point, options, false, false, false);
    // An algorithm filling its whole field comes out cut to 127 characters plus a terminator.
    EXPECT_EQ(std::string(127, 'A'), std::string(point.config.algo));
    char hash[128] = {};
    UINT32 hashLen = sizeof hash;
    // The expected hash comes from the engine on all 128 password bytes. The code must therefore
    // hash the unterminated password by its field length, not up to a terminator.
    ASSERT_EQ(0, ZELGenerateHash(std::string(128, 'p').c_str(), 128, hash, &hashLen));
    EXPECT_EQ(hashLen, +point.config.hashLen);
    EXPECT_GT(hashLen, 0u);
    EXPECT_EQ(0, memcmp(hash, point.config.hash, sizeof hash));

    // The data store is named in the log when both its name and UUID are.
    st_zel rps{};
    options.pRpsInfo = &rps;
    snprintf(rps.data_store.ds_name, sizeof rps.data_store.ds_name, "store1");
    // With only ds_name set nothing is logged. The line appears once the UUID is set too, as
    // store1[ds-uuid].
    set_recovery_point_info(point, options, false, false, false);
    EXPECT_THAT(log.Take(), Not(HasSubstr("Backed up to data store")));
    snprintf(rps.data_store.uuid, sizeof rps.data_store.uuid, "ds-uuid");
    set_recovery_point_info(point, options, false, false, false);
    EXPECT_THAT(log.Take(), HasSubstr("set_recovery_point_info: Backed up to data store store1[ds-uuid]"));
}

// BackupSvr.dat holds exactly the server's UUID text, whatever was there.
TEST(BackupServerFile, ExactlyTheUuidBytesWithModeAndServerTime) {
    OpenMask mask;
    DebugLog log;
    TempDir dir;
    const std::string file = dir / "BackupSvr.dat";
    const std::string trace = dir / "engine.trace";
    EngineConnection engine(dir.path(), nullptr, trace);  // the engine's trace shows the server time
    ASSERT_TRUE(engine.ok());
    struct Row {
        std::string before;  // earlier content (empty: no file)
        std::string uuid;
    };
    const std::string full(128, 'u');  // fills the field without a terminator
    // Three rows: no earlier file, an earlier content longer than the new UUID, and a UUID filling
    // all 128 bytes of the field. The file must hold exactly the UUID bytes each time, with no
    // leftover tail.
    for (const Row& row : {Row{"", "5f0c2b6e-0000-4000-8000-00000000000a"},
                           Row{"a-much-longer-uuid-of-an-earlier-server-0000000000000000", "short"},
                           Row{"x", full}}) {
        // Each row starts with neither the file nor the trace, so the trace checked afterwards
        // comes from this row's call alone.
        unlink(file.c_str());
        unlink(trace.c_str());
        if (!row.before.empty()) trovtest::WriteFile(file, row.before, 0600);
        EXPECT_EQ(0, CreateBackupServerInfoFile(dir.path().c_str(), Server(row.uuid)));
        EXPECT_EQ(row.uuid, ReadFile(file));
        // A new file is made 644, while an existing 0600 file keeps 600, so its mode is left as it
        // was.
        EXPECT_EQ(row.before.empty() ? "644" : "600", OctalMode(file));
        struct stat st {};
        ASSERT_EQ(0, stat(file.c_str(), &st));
        // The server time the engine receives must equal the written file's mtime in seconds.
        EXPECT_THAT(ReadFile(trace), HasSubstr("ZELSetS3ServerTime " + std::to_string(st.st_mtime)));
    }

    // Each call here returns -1. For a 4090-character directory, adding "/BackupSvr.dat" makes
    // 4104 characters, past the 4095 bound.
    EXPECT_EQ(-1, CreateBackupServerInfoFile(nullptr, Server("x")));
    unlink(trace.c_str());
    EXPECT_EQ(-1, CreateBackupServerInfoFile(dir.path().c_str(), Server("")));
    EXPECT_THAT(log.Take(), HasSubstr("CreateBackupServerInfoFile: No backup server uuid is set."));
    EXPECT_EQ(-1, CreateBackupServerInfoFile((dir / "missing").c_str(), Server("abc")));
    EXPECT_THAT(log.Take(), HasSubstr("CreateBackupServerInfoFile: Failed to create file " + dir.path() +
                                      "/missing/BackupSvr.dat(2)."));
    EXPECT_EQ(-1, CreateBackupServerInfoFile(std::string(4090, 'd').c_str(), Server("abc")));
    // The trace was removed before the three failing calls, so none of them passed a server time.
    EXPECT_FALSE(trovtest::Exists(trace));  // no server time after a failure
}

TEST(BackupServerFile, WrittenOnTheRemoteSide) {
    Standin standin;
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(standin.Remote(dir.path())));
    const int rc = trovtest::RunInChild([&] {
        PrepareRemote(standin);
        CHILD_EXPECT(standin.Enable());
        CHILD_EXPECT(CreateBackupServerInfoFile(dir.path().c_str(), Server("remote-uuid")) == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("remote-uuid", ReadFile(standin.Remote(dir / "BackupSvr.dat")));
    EXPECT_FALSE(trovtest::Exists(dir / "BackupSvr.dat"));
}

// One line per selected volume; a duplicate entry takes its size and UUID
// from the entry it duplicates; a second run appends.
TEST(BackupVolumeList, GoldenLinesAppendedWithMode0644) {
    OpenMask mask;
    DebugLog log;
    TempDir dir;
    const std::string file = dir / "BackupVolumeList";
    // gDevList is global input to CreateBackupVolumeListFile. It is cleared first and again at the
    // end so that no other test sees these entries.
    gDevList.clear();
    gDevList.push_back(Volume("/dev/sda1", "/", "ext4", 21474836480ULL, 0x00));
    gDevList.push_back(Volume("/dev/mapper/vg-data", "/srv/data with space", "xfs", 1099511627776ULL, 0xa0));
    gDevList.push_back(Volume("/dev/sda1", "/mnt/again", "ext4", 0, 0xf0));
    // The third entry has size 0 and seed 0xf0, but its duplicate_device points at the first. Its
    // golden line therefore shows the first entry's size 21474836480 and UUID 00010203-….
    gDevList.back().duplicate_device = &gDevList.front();
    const std::string golden =
        "devname=/dev/sda1|mountpoint=/|fstype=ext4|volumesize=21474836480|"
        "fsuuid=00010203-0405-0607-0809-0a0b0c0d0e0f\n"
        "devname=/dev/mapper/vg-data|mountpoint=/srv/data with space|fstype=xfs|volumesize=1099511627776|"
        "fsuuid=a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\n"
        "devname=/dev/sda1|mountpoint=/mnt/again|fstype=ext4|volumesize=21474836480|"
        "fsuuid=00010203-0405-0607-0809-0a0b0c0d0e0f\n";
    EXPECT_EQ(0, CreateBackupVolumeListFile(dir.path().c_str()));
    EXPECT_EQ(golden, ReadFile(file));
    EXPECT_EQ("644", OctalMode(file));
    // A second call appends to the file instead of truncating it, so the file holds the golden
    // text twice.
    EXPECT_EQ(0, CreateBackupVolumeListFile(dir.path().c_str()));
    EXPECT_EQ(golden + golden, ReadFile(file));

    // A line of 4,094 bytes with its line end fits; one more byte does not,
    // and the lines before it stay.
    unlink(file.c_str());
    // The 36 'x' characters have the length of a formatted UUID, so fixed has the size of a real
    // line with an empty mount point. room mount-point characters then make a line of exactly 4094
    // bytes including "\n", and room + 2 makes it two bytes too long.
    const std::string fixed = "devname=/dev/sdb|mountpoint=|fstype=ext4|volumesize=1|fsuuid=" + std::string(36, 'x') + "\n";
    const size_t room = 4094 - fixed.size();
    gDevList.clear();
    gDevList.push_back(Volume("/dev/sdb", std::string(room, 'm'), "ext4", 1, 0));
    gDevList.push_back(Volume("/dev/sdb", std::string(room + 2, 'm'), "ext4", 1, 0));
    EXPECT_EQ(-1, CreateBackupVolumeListFile(dir.path().c_str()));
    const std::string written = ReadFile(file);
    // The first line is written before the second is refused, so the file holds just that line's
    // 4094 bytes.
    EXPECT_EQ(4094u, written.size());
    const std::string logged = log.Take();
    EXPECT_THAT(logged, HasSubstr("Failed to generate BackupVolumeList entry, line buffer too small. devname=/dev/sdb"));
    // The line cut to its buffer: two bytes too long, it loses "e\n".
    EXPECT_THAT(logged, HasSubstr("m|fstype=ext4|volumesize=1|fsuuid=00010203-0405-0607-0809-0a0b0c0d0e0\n"));

    EXPECT_EQ(-1, CreateBackupVolumeListFile((dir / "missing").c_str()));
    EXPECT_THAT(log.Take(), HasSubstr("Failed to create BackupVolumeList, No such file or directory"));
    // A 4090-character directory leaves no room for "/BackupVolumeList" within the path bound, so
    // the call returns -1.
    EXPECT_EQ(-1, CreateBackupVolumeListFile(std::string(4090, 'd').c_str()));
    gDevList.clear();
}

TEST(BackupVolumeList, WrittenOnTheRemoteSideAndItsFailuresReported) {
    struct Row {
        const char* faults;
        int rc;
        const char* logLine;
    };
    // Each row injects one failing operation. A write failure logs only the number, fsync and open
    // add the error text, and a failing stat is reported as a create failure.
    for (const Row& row : {Row{"", 0, nullptr}, Row{"fail_errno=28\nfail_ops=write", -1, "Failed to write BackupVolumeList entry. 28"},
                           Row{"fail_errno=5\nfail_ops=fsync", -1, "Failed to write BackupVolumeList entry. 5[Input/output error]"},
                           Row{"fail_errno=13\nfail_ops=open", -1, "Failed to write BackupVolumeList entry. 13[Permission denied]"},
                           Row{"fail_errno=13\nfail_ops=stat", -1, "Failed to create BackupVolumeList, Permission denied"}}) {
        SCOPED_TRACE(row.faults);
        Standin standin;
        standin.Configure(row.faults);
        TempDir dir;
        ASSERT_TRUE(std::filesystem::create_directories(standin.Remote(dir.path())));
        const int rc = trovtest::RunInChild([&] {
            OpenMask mask;
            PrepareRemote(standin);
            CHILD_EXPECT(standin.Enable());
            // The entry is added inside the child, so the parent's gDevList stays empty between
            // rows.
            gDevList.push_back(Volume("/dev/sda1", "/", "ext4", 4096, 0));
            CHILD_EXPECT(CreateBackupVolumeListFile(dir.path().c_str()) == row.rc);
            return 0;
        });
        EXPECT_EQ(0, rc);
        if (row.rc == 0) {
            EXPECT_EQ("devname=/dev/sda1|mountpoint=/|fstype=ext4|volumesize=4096|fsuuid=00010203-0405-0607-0809-"
                      "0a0b0c0d0e0f\n",
                      ReadFile(standin.Remote(dir / "BackupVolumeList")));
            EXPECT_EQ("644", OctalMode(standin.Remote(dir / "BackupVolumeList")));
        }
        if (row.logLine) {
            EXPECT_THAT(standin.Log(), HasSubstr(row.logLine));
        }
        // In every row, success or failure, nothing appears at the local path.
        EXPECT_FALSE(trovtest::Exists(dir / "BackupVolumeList"));
    }
}

// The session number of the name is registered as a full session of the
// node; names without one register nothing.
TEST(SessionConfiguration, FullSessionRegisteredByTheNumberOfItsName) {
    DebugLog log;
    struct Row {
        const char* name;
        const char* registered;  // the "full" list afterwards; null: no file
    };
    // Accepted names are S plus a positive number, optionally after a prefix and slash:
    // "S2147483647" registers. A zero, a sign, letters, a missing S, no digits and "S9999999999"
    // register nothing.
    const std::vector<Row> rows = {
        {"S0000000012", "12"},      {"ZIzire/S0000000012", "12"}, {"S0000000000", nullptr},
        {"ZIzire/S", nullptr},      {"S", nullptr},               {"Sabc", nullptr},
        {"ZIzire/0000000012", nullptr}, {"S-000000001", nullptr}, {"S9999999999", nullptr},
        {"S2147483647", "2147483647"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        ASSERT_EQ(0, mkdir((root / "node1").c_str(), 0755));
        ZELTargetMachineDef node = Node("node1");
        ZELRecoveryPointDef point{};
        snprintf(point.recoveryPointName, sizeof point.recoveryPointName, "%s", row.name);
        // Registration writes a full=<number> line into zel.sessions.cfg under root/node1 and logs
        // it. A rejected name creates no file and logs the name.
        UpdateSessionCfg(root.path().c_str(), node, point);
        const std::string cfg = root / "node1/zel.sessions.cfg";
        const std::string logged = log.Take();
        if (row.registered) {
            EXPECT_THAT(ReadFile(cfg), HasSubstr(std::string("full=") + row.registered + "\n"));
            EXPECT_THAT(logged, HasSubstr(std::string("UpdateSessionCfg: AddFullSessionToCfg for session ") +
                                          row.registered + " under " + root.path() + "/node1"));
        } else {
            EXPECT_FALSE(trovtest::Exists(cfg));
            EXPECT_THAT(logged, HasSubstr(std::string("UpdateSessionCfg: Failed to get session number from ") +
                                          row.name + "."));
        }
    }
    ZELTargetMachineDef node = Node("node1");
    ZELRecoveryPointDef point{};
    snprintf(point.recoveryPointName, sizeof point.recoveryPointName, "S0000000001");
    // A null root and an empty root both register nothing, and an empty root is logged. A
    // 4090-character root is stopped before registration is attempted.
    UpdateSessionCfg(nullptr, node, point);
    UpdateSessionCfg("", node, point);
    EXPECT_THAT(log.Take(), HasSubstr("UpdateSessionCfg: no destination root."));
    UpdateSessionCfg(std::string(4090, 'r').c_str(), node, point);
    EXPECT_THAT(log.Take(), Not(HasSubstr("AddFullSessionToCfg")));
}

// Nothing the job makes in the destination is writable by others, whatever
// the file-creation mask: the Oracle step's directory either.
TEST(DestinationModes, OracleDirectoryUnderAnOpenMask) {
    TempDir dir;
    // The child holds the open mask and the changed PATH. With PATH pointing at the temp directory
    // the external tool is not found, so both calls fail, but the first has already made
    // ora_backup, whose mode must be 755.
    const int rc = trovtest::RunInChild([&] {
        OpenMask mask;
        setenv("PATH", dir.path().c_str(), 1);  // no RovErazi: the step fails after making its directory
        trovtest::WriteFile(dir / "job.js", "jobtype = 3\n");
        CHILD_EXPECT(BackupOracleDB(dir.path().c_str(), (dir / "job.js").c_str()) == -1);
        CHILD_EXPECT(BackupOracleDB(std::string(4090, 'd').c_str(), (dir / "job.js").c_str()) == -1);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("755", OctalMode(dir / "ora_backup"));
}

}  // namespace test_session_files
