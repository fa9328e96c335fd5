// The verify writer and the parent recovery point: a full backup, edits, a
// verify image over the full one that holds exactly the windows whose used
// blocks differ; the parent search, the option checks, the connection and
// the image names against the engine stand-in's files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "jobcancel.h"
#include "store/files.h"
#include "store/layout.h"
#include "trovbackupvol.h"
#include "verifybackup.h"
#include "zellock.h"
#include "writerrun.h"
#include "zelunicode.h"
#include "zeluuid.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// The windows (of unit bytes) that hold a used block whose content differs
// between two raw files.
std::set<uint64_t> DifferingWindows(const std::string& a, const std::string& b, const std::vector<BlockRun>& used,
                                    uint32_t blockSize, uint32_t unit) {
    std::set<uint64_t> windows;
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    std::vector<char> x(blockSize), y(blockSize);
    for (const BlockRun& run : used) {
        for (uint64_t blk = run.first; blk < run.first + run.count; ++blk) {
            const off_t at = static_cast<off_t>(blk * blockSize);
            if (pread(fa, x.data(), blockSize, at) != pread(fb, y.data(), blockSize, at) ||
                memcmp(x.data(), y.data(), blockSize) != 0)
                windows.insert(blk * blockSize / unit);
        }
    }
    close(fa);
    close(fb);
    return windows;
}

// The windows an image holds itself.
std::set<uint64_t> WrittenWindows(const std::string& qcow2, uint32_t unit) {
    std::set<uint64_t> windows;
    for (const auto& [start, length] : OwnExtents(qcow2))
        for (uint64_t at = start; at < start + length; at += 65536) windows.insert(at / unit);
    return windows;
}

// Windows that hold a used block.
size_t UsedWindows(const std::vector<BlockRun>& used, uint32_t blockSize, uint32_t unit) {
    std::set<uint64_t> windows;
    for (const BlockRun& run : used)
        for (uint64_t blk = run.first; blk < run.first + run.count; ++blk) windows.insert(blk * blockSize / unit);
    return windows.size();
}

// A verify image of volume over the newest recovery point of session, read
// through a helper; readParent may alter what the parent gives.
struct VerifyRun {
    int result = -1;
    std::string image;
};
VerifyRun Verify(zeltest::Engine& session, const Volume& volume, uint32_t unit, uint8_t sessionSeed,
                 const std::function<int(ZelImageHelper&, UINT8*, UINT32, INT64, UINT32*)>& readParent) {
    VerifyRun run;
    const std::string parent = session.pointDir();
    ZelImageHelper helper(parent.c_str(), nullptr, ZEL_TROV_F);
    EXPECT_TRUE(helper.option_no_change);
    EXPECT_EQ(0, helper.connect());
    std::vector<UINT8> disk = zeltest::Guid(1);
    EXPECT_EQ(1, helper.check_verify(disk.data(), volume.deviceSize));
    EXPECT_EQ(0, helper.open_image(disk.data()));
    EXPECT_EQ(0, session.NewPoint());
    EXPECT_EQ(0, OpenImage(session, volume, 1, sessionSeed, false));
    Counted() = Progress{};
    run.result = WriteVolumeVerify(TargetOf(volume, session.handle(), unit),
                                   [&](UINT8* buf, UINT32 size, INT64 offset, UINT32* got) {
                                       return readParent(helper, buf, size, offset, got);
                                   });
    if (run.result != 0) ZELSetVolumeImageStatus(session.handle(), run.result);
    EXPECT_EQ(0, session.CloseImage());
    EXPECT_EQ(0, helper.close_image());
    if (run.result == 0) {
        EXPECT_EQ(0, session.SavePoint());
    }
    run.image = session.ImagePath(1);
    return run;
}

int PlainRead(ZelImageHelper& helper, UINT8* buf, UINT32 size, INT64 offset, UINT32* got) {
    return helper.read_data(buf, size, offset, got);
}

class VerifyWriter : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VerifyWriter, WritesExactlyTheWindowsWhoseUsedBlocksDiffer) {
    const uint32_t unit = GetParam();
    // The windows: the driver's unit rounded up to whole 64 KiB spans.
    const uint32_t windowBytes = std::max(unit, 65536u);
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 16 * kMiB, 31);
    const Volume first = MakeExtVolume(dir / "vol.img", "mkfs.ext4 -b 4096", 64 * kMiB, dir / "tree", remove);
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, WriteFullImage(Kind::Async, session, first, unit, 1));
    const std::string fullRaw = ToRaw(session.ImagePath(1), dir / "full.raw");

    // Edits: files written and removed, data of two files changed in place,
    // and a free block scribbled over (which must not count).
    MakeTree(dir / "more", 2 * kMiB, 41);
    Changed changed = ChangeExtVolume(first,
                                      "mkdir /new\nwrite " + (dir / "more/f1") + " /new/g1\nwrite " +
                                          (dir / "more/f2") + " /new/g2\nrm /c/f7\n",
                                      dir / "ref.raw");
    const Volume& second = changed.volume;
    const std::vector<BlockRun>& used = changed.used;
    const BlockRun& big = *std::max_element(used.begin(), used.end(),
                                            [](const BlockRun& a, const BlockRun& b) { return a.count < b.count; });
    uint64_t freeBlock = 0;
    for (size_t i = 0; i + 1 < used.size() && !freeBlock; ++i)
        if (used[i + 1].first > used[i].first + used[i].count + 2) freeBlock = used[i].first + used[i].count + 1;
    ASSERT_NE(0u, freeBlock);
    Scribble(second.image, {{big.first + big.count / 2, 1}, {big.first + big.count - 1, 1}, {freeBlock, 1}}, 4096, 77);
    const std::string reference = Reference(second.image, used, 4096, dir / "ref.raw");

    const std::set<uint64_t> expected = DifferingWindows(reference, fullRaw, used, 4096, windowBytes);
    ASSERT_FALSE(expected.empty());
    VerifyRun verify = Verify(session, second, unit, 52, PlainRead);
    ASSERT_EQ(0, verify.result);
    std::string out;
    EXPECT_TRUE(QemuCheck(verify.image, &out)) << out;
    EXPECT_EQ(expected, WrittenWindows(verify.image, windowBytes));
    EXPECT_EQ(UsedWindows(used, 4096, windowBytes), static_cast<size_t>(Counted().calls));
    EXPECT_EQ(kNoBlock, FirstDifference(ToRaw(verify.image, dir / "chain.raw"), reference, used, 4096));

    // Nothing changed since: nothing written.
    VerifyRun again = Verify(session, second, unit, 53, PlainRead);
    ASSERT_EQ(0, again.result);
    EXPECT_TRUE(WrittenWindows(again.image, windowBytes).empty());
    EXPECT_EQ(kNoBlock, FirstDifference(ToRaw(again.image, dir / "chain2.raw"), reference, used, 4096));

    // A parent read that comes back short gets its window written.
    const uint64_t window = used.back().first * 4096 / windowBytes;
    VerifyRun shortRead = Verify(session, second, unit, 54, [&](ZelImageHelper& helper, UINT8* buf, UINT32 size,
                                                                INT64 offset, UINT32* got) {
        const int rc = helper.read_data(buf, size, offset, got);
        if (static_cast<uint64_t>(offset) / windowBytes == window) *got -= 4096;
        return rc;
    });
    ASSERT_EQ(0, shortRead.result);
    EXPECT_EQ(std::set<uint64_t>{window}, WrittenWindows(shortRead.image, windowBytes));

    // A parent that cannot be read fails the device with the engine's code.
    VerifyRun failed = Verify(session, second, unit, 55, [](ZelImageHelper& helper, UINT8* buf, UINT32 size,
                                                             INT64 offset, UINT32* got) {
        helper.close_image();
        return helper.read_data(buf, size, offset, got);
    });
    EXPECT_EQ(ZEL_RC_BAD_STATE, failed.result);
}

INSTANTIATE_TEST_SUITE_P(Units, VerifyWriter, ::testing::Values(4096u, 16384u, 65536u, 1u << 20),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

TEST(VerifyWriter, BlocksAheadOfTheBitmapAreWrittenWhole) {
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 4 * kMiB, 5);
    const Volume volume = MakeExtVolume(dir / "vol.img", "mkfs.ext4 -b 1024", 32 * kMiB, dir / "tree", remove);
    ASSERT_EQ(1u, volume.start);
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, WriteFullImage(Kind::Sync, session, volume, 65536, 1));
    VerifyRun verify = Verify(session, volume, 65536, 52, PlainRead);
    ASSERT_EQ(0, verify.result);
    EXPECT_EQ(std::set<uint64_t>{0}, WrittenWindows(verify.image, 65536));
    const std::vector<BlockRun> used = DumpeUsedRuns(volume.image);
    const std::string reference = Reference(volume.image, used, 1024, dir / "ref.raw");
    EXPECT_TRUE(QemuSame(ToRaw(verify.image, dir / "chain.raw"), reference));
}

void CancelByFlag(JOB_MONITOR*, long long) { SetJobCancelledFlag(); }
void CancelBySignal(JOB_MONITOR*, long long) { kill(getpid(), SIGUSR2); }

TEST(VerifyWriter, CancelStopsAtTheNextWindow) {
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 4 * kMiB, 9);
    const Volume volume = MakeExtVolume(dir / "vol.img", "mkfs.ext4 -b 4096", 32 * kMiB, dir / "tree", remove);
    int n = 0;
    for (progress_func_t cancel : {CancelByFlag, CancelBySignal}) {
        const std::string dest = dir / ("dest" + std::to_string(n++));
        trovtest::Sh("mkdir -p " + Quote(dest));
        zeltest::Engine session(dest);
        ASSERT_EQ(0, WriteFullImage(Kind::Sync, session, volume, 65536, 1));
        EXPECT_EQ(0, trovtest::RunInChild([&] {
            InstallSignal4SIGUSR2();
            const std::string parent = session.pointDir();
            ZelImageHelper helper(parent.c_str(), nullptr, ZEL_TROV_F);
            CHILD_EXPECT(helper.connect() == 0);
            std::vector<UINT8> disk = zeltest::Guid(1);
            CHILD_EXPECT(helper.open_image(disk.data()) == 0);
            CHILD_EXPECT(session.NewPoint() == 0);
            CHILD_EXPECT(OpenImage(session, volume, 1, 60, false) == 0);
            WriterTarget target = TargetOf(volume, session.handle(), 65536);
            int windows = 0;
            static int* count = nullptr;
            static progress_func_t then = nullptr;
            count = &windows;
            then = cancel;
            target.progress = [](JOB_MONITOR* monitor, long long bytes) {
                ++*count;
                then(monitor, bytes);
            };
            const int rc = WriteVolumeVerify(target, [&](UINT8* buf, UINT32 size, INT64 offset, UINT32* got) {
                return helper.read_data(buf, size, offset, got);
            });
            CHILD_EXPECT(rc == -1);
            CHILD_EXPECT(windows == 1);
            CHILD_EXPECT(IsJobCancelled() == 1);
            return 0;
        }));
    }
}

TEST(VerifyWriter, XorBuffer) {
    std::vector<UINT8> a(4096, 7), b(4096, 7);
    EXPECT_EQ(0, xor_buffer(a.data(), b.data(), 4096));
    b[4095] = 8;
    EXPECT_EQ(-1, xor_buffer(a.data(), b.data(), 4096));
    EXPECT_EQ(0, xor_buffer(a.data(), b.data(), 4092));
}

// A recovery point directory as the engine leaves it: closed with its
// configuration record, or open (a job killed while writing it).
void MakePoint(const std::string& dir, zelstore::PointState state) {
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
    zelstore::PointInfo info;
    info.state = state;
    info.name = zelstore::BaseName(dir);
    ASSERT_EQ(0, zelstore::WritePointInfo(dir, info));
    if (state == zelstore::PointState::Closed) {
        const std::string config(sizeof(ZELRecoveryPointConfigDef), '\0');
        ASSERT_EQ(0, zelstore::WriteFileAtomic(zelstore::JoinPath(dir, zelstore::kConfigFile), config));
    }
}

TEST(ParentRecoveryPoint, NewestOtherCompleteRecoveryPoint) {
    TempDir dir;
    for (const char* name : {"S0000000003", "S0000000007", "S0000000005", "S0000000008"})
        MakePoint(dir / name, zelstore::PointState::Closed);
    for (const char* name : {"S123", "T0000000009", "S00000000099", "zel.recoverysets"})
        ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / name)));
    EXPECT_EQ(dir / "S0000000007", get_last_recovery_path(dir.path().c_str(), "S0000000008"));
    EXPECT_EQ(dir / "S0000000008", get_last_recovery_path(dir.path().c_str(), "S0000000001"));
    // Recovery points that killed jobs left open (and one saved but never
    // closed) sort last but are passed over: never the parent, and never
    // hiding the complete one before them.
    MakePoint(dir / "S0000000009", zelstore::PointState::Open);
    MakePoint(dir / "S0000000010", zelstore::PointState::Saved);
    EXPECT_EQ(dir / "S0000000008", get_last_recovery_path(dir.path().c_str(), "S0000000011"));
    EXPECT_EQ(dir / "S0000000008", get_last_recovery_path(dir.path().c_str(), "S0000000001"));
    TempDir alone;
    MakePoint(alone / "S0000000001", zelstore::PointState::Closed);
    EXPECT_EQ("", get_last_recovery_path(alone.path().c_str(), "S0000000001"));
    MakePoint(alone / "S0000000002", zelstore::PointState::Open);
    EXPECT_EQ("", get_last_recovery_path(alone.path().c_str(), "S0000000001"));
    EXPECT_EQ("", get_last_recovery_path((dir / "missing").c_str(), "S0000000001"));
}

// A recovery point of one small image of disk 1, written with options and
// saved with config.
std::string MakeParent(const std::string& dest, PZELOptions options, const ZELRecoveryPointConfigDef& config,
                       std::string* imageFile = nullptr) {
    trovtest::Sh("mkdir -p " + Quote(dest));
    zeltest::Engine session(dest, options);
    Volume volume;
    volume.image = dest + "/../none";
    volume.blockSize = 4096;
    volume.blocks = 256;
    volume.deviceSize = 1 << 20;
    volume.bitmap.assign(32, 0);
    EXPECT_EQ(0, session.NewPoint());
    session.point().config = config;
    EXPECT_EQ(0, OpenImage(session, volume, 1, 2, true));
    EXPECT_EQ(0, session.CloseImage());
    EXPECT_EQ(0, session.SavePoint());
    if (imageFile) *imageFile = session.ImagePath(1);
    return session.pointDir();
}

std::string HashOf(const char* password) {
    char hash[128] = {};
    UINT32 length = sizeof hash;
    EXPECT_EQ(0, ZELGenerateHash(password, static_cast<int>(strlen(password)), hash, &length));
    return hash;
}

struct OptionCase {
    const char* name;
    // The parent's configuration.
    UINT32 parentLevel;
    const char* parentPassword;  // null: none
    const char* parentAlgo;
    // The job's options.
    bool block;
    int level;           // -1: no compression options
    const char* password;  // null: no crypt options
    const char* algo;
    int expected;
};

TEST(ParentRecoveryPoint, CheckOptionAndConnect) {
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    const OptionCase cases[] = {
        {"nothing on either side", 0, nullptr, "", false, -1, nullptr, "", 0},
        {"empty block", 0, nullptr, "", true, -1, nullptr, "", 0},
        {"compression level 0 counts as none", 0, nullptr, "", true, 0, nullptr, "", 0},
        {"compression added", 0, nullptr, "", true, 3, nullptr, "", -1},
        {"same compression", 3, nullptr, "", true, 3, nullptr, "", 0},
        {"other compression", 3, nullptr, "", true, 4, nullptr, "", -1},
        {"compression removed", 3, nullptr, "", false, -1, nullptr, "", -1},
        {"same password and algorithm", 0, "secret", "AES256", true, -1, "secret", "AES256", 0},
        {"other password", 0, "secret", "AES256", true, -1, "other", "AES256", -1},
        {"other algorithm", 0, "secret", "AES256", true, -1, "secret", "AES128", -1},
        {"password removed", 0, "secret", "AES256", false, -1, nullptr, "", -1},
        {"empty password", 0, "secret", "AES256", true, -1, "", "AES256", -1},
        {"password added", 0, nullptr, "", true, -1, "secret", "AES256", -1},
    };
    TempDir dir;
    int n = 0;
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZELRecoveryPointConfigDef config{};
        config.compressLevel = c.parentLevel;
        ZELCryptOptions parentCrypt{};
        ZELCompressOptions parentCompress{};
        ZELOptions parentOptions{};
        parentOptions.formatType = ZEL_TROV_F;
        if (c.parentPassword) {
            const std::string hash = HashOf(c.parentPassword);
            config.hashLen = static_cast<UINT32>(hash.size());
            memcpy(config.hash, hash.data(), hash.size());
            snprintf(config.algo, sizeof config.algo, "%s", c.parentAlgo);
            snprintf(parentCrypt.passwd, sizeof parentCrypt.passwd, "%s", c.parentPassword);
            snprintf(parentCrypt.algo, sizeof parentCrypt.algo, "%s", c.parentAlgo);
            parentOptions.pCryptOpt = &parentCrypt;
        }
        if (c.parentLevel) {
            parentCompress.compressLevel = c.parentLevel;
            parentOptions.pCompressOpt = &parentCompress;
        }
        const bool parentBlock = c.parentPassword || c.parentLevel;
        const std::string dest = dir / ("dest" + std::to_string(n++));
        const std::string parent = MakeParent(dest, parentBlock ? &parentOptions : nullptr, config);

        ZELCryptOptions crypt{};
        ZELCompressOptions compress{};
        ZELOptions options{};
        options.formatType = ZEL_TROV_F;
        if (c.password) {
            snprintf(crypt.passwd, sizeof crypt.passwd, "%s", c.password);
            snprintf(crypt.algo, sizeof crypt.algo, "%s", c.algo);
            options.pCryptOpt = &crypt;
        }
        if (c.level >= 0) {
            compress.compressLevel = static_cast<UINT32>(c.level);
            options.pCompressOpt = &compress;
        }
        PZELOptions given = c.block ? &options : nullptr;
        EXPECT_EQ(c.expected, check_option(given, parent.c_str()));

        snprintf(g_backupvol_param.session.encrypt_passwd, sizeof g_backupvol_param.session.encrypt_passwd, "%s",
                 c.password ? c.password : "");
        ZelImageHelper helper(parent.c_str(), given, ZEL_TROV_F);
        EXPECT_EQ(c.expected == 0, helper.option_no_change);
        std::vector<UINT8> disk = zeltest::Guid(1);
        if (c.expected == 0) {
            EXPECT_EQ(0, helper.connect());
            EXPECT_TRUE(helper.is_connected());
            EXPECT_EQ(1, helper.check_verify(disk.data(), 1 << 20));
            if (given) {
                EXPECT_EQ(1, options.backupFlag);
            }
        } else {
            EXPECT_EQ(2, helper.connect());
            EXPECT_EQ(0, helper.check_verify(disk.data(), 1 << 20));
            EXPECT_EQ(0, options.backupFlag);
        }
    }
    EXPECT_EQ(-1, check_option(nullptr, ""));
    EXPECT_EQ(-1, check_option(nullptr, nullptr));
    EXPECT_EQ(-1, check_option(nullptr, (dir / "missing").c_str()));
    ZelImageHelper none("", nullptr, ZEL_TROV_F);
    EXPECT_FALSE(none.option_no_change);
    EXPECT_EQ(2, none.connect());
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
}

TEST(ParentRecoveryPoint, ConnectFailureAndImageChecks) {
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    TempDir dir;
    ZELRecoveryPointConfigDef config{};
    const std::string hash = HashOf("secret");
    config.hashLen = static_cast<UINT32>(hash.size());
    memcpy(config.hash, hash.data(), hash.size());
    snprintf(config.algo, sizeof config.algo, "AES256");
    ZELCryptOptions crypt{};
    snprintf(crypt.passwd, sizeof crypt.passwd, "secret");
    snprintf(crypt.algo, sizeof crypt.algo, "AES256");
    ZELOptions options{};
    options.formatType = ZEL_TROV_F;
    options.pCryptOpt = &crypt;
    const std::string parent = MakeParent(dir / "dest", &options, config);

    // The options match, but the session password the engine is given does not.
    snprintf(g_backupvol_param.session.encrypt_passwd, sizeof g_backupvol_param.session.encrypt_passwd, "wrong");
    ZelImageHelper wrong(parent.c_str(), &options, ZEL_TROV_F);
    EXPECT_TRUE(wrong.option_no_change);
    const int rc = wrong.connect();
    EXPECT_NE(0, rc);
    EXPECT_NE(2, rc);
    EXPECT_FALSE(wrong.is_connected());

    snprintf(g_backupvol_param.session.encrypt_passwd, sizeof g_backupvol_param.session.encrypt_passwd, "secret");
    ZelImageHelper helper(parent.c_str(), &options, ZEL_TROV_F);
    ASSERT_EQ(0, helper.connect());
    std::vector<UINT8> disk = zeltest::Guid(1), other = zeltest::Guid(2);
    EXPECT_EQ(1, helper.check_verify(disk.data(), 1 << 20));
    EXPECT_EQ(0, helper.check_verify(disk.data(), (1 << 20) + 4096));  // another size
    EXPECT_EQ(0, helper.check_verify(other.data(), 1 << 20));          // another disk
    EXPECT_EQ(-1, helper.open_image(other.data()));
    ASSERT_EQ(0, helper.open_image(disk.data()));
    std::vector<UINT8> buf(65536, 0xAA);
    UINT32 got = 0;
    EXPECT_EQ(0, helper.read_data(buf.data(), 65536, INT64{(1 << 20) - 4096}, &got));
    EXPECT_EQ(4096u, got);  // the image ends inside the read
    INT64 offset = 0;
    EXPECT_EQ(0, helper.read_data(buf.data(), 4096, UINT64{3}, &offset, &got));
    EXPECT_EQ(12288, offset);
    EXPECT_EQ(0, helper.test_block(0));
    EXPECT_EQ(0, helper.close_image());
    EXPECT_EQ(0, helper.close_image());
    EXPECT_EQ(-1, helper.read_data(buf.data(), 4096, INT64{0}, &got));
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
}

TEST(ParentRecoveryPoint, ImageNamesMatchTheEngine) {
    TempDir dir;
    const std::vector<UINT8> disk = zeltest::Guid(1);
    char text[64] = {};
    ASSERT_EQ(0, strGUID(disk.data(), text, sizeof text));
    struct Case {
        int format;
        bool block;  // the block is handed to the engine
    } cases[] = {{ZEL_TROV_F, false}, {ZEL_TROV_F, true}, {ZEL_SLICE_F, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        ZELOptions options{};
        options.formatType = static_cast<ZEL_OUT_FORMAT>(c.format);
        ZELCompressOptions compress{};
        compress.compressLevel = 1;
        if (c.block) options.pCompressOpt = &compress;
        ZELRecoveryPointConfigDef config{};
        config.compressLevel = c.block ? 1 : 0;
        const std::string parent =
            MakeParent(dir / ("dest" + std::to_string(n++)), c.block ? &options : nullptr, config);
        const std::string name = ParentImageName(disk.data(), c.format);
        EXPECT_EQ(c.format == ZEL_SLICE_F ? 10u : 36u, name.size()) << name;
        EXPECT_TRUE(trovtest::Exists(parent + "/" + name + ".qcow2")) << parent << " " << name;
        // With the block or without it, the helper finds the image by the
        // job's format.
        ZelImageHelper helper(parent.c_str(), c.block ? &options : nullptr, c.format);
        ASSERT_EQ(0, helper.connect());
        EXPECT_EQ(1, helper.check_verify(const_cast<UINT8*>(disk.data()), 1 << 20));
        EXPECT_EQ(0, helper.open_image(const_cast<UINT8*>(disk.data())));
        helper.close_image();
    }
    EXPECT_EQ(std::string(text), ParentImageName(disk.data(), ZEL_DEFAULT_F));
    unsigned crc = 0;
    generate_crc(disk.data(), 16, &crc);
    char digits[16];
    snprintf(digits, sizeof digits, "%010u", crc);
    for (int format : {ZEL_RPS_F, ZEL_DEDUP_F, ZEL_SLICE_F}) EXPECT_EQ(digits, ParentImageName(disk.data(), format));
}

}  // namespace
