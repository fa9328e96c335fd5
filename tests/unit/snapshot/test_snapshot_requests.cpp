// The snapshot client's requests through a recording driver: every request
// of the driver table with its code and record in this build, the life of a
// control record, and the client's answers to the driver's refusals.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fakedriver.h"
#include "fsimpl.h"
#include "snapfixture.h"
#include "snapshot.h"

namespace test_snapshot_requests {

using fakedriver::Fake;
using snapfixture::Sandbox;

namespace {

// True only where pointers are 4 bytes, which the test takes to be the i386 build. The record
// sizes and the pointer's offset in the control parameters depend on it.
constexpr bool kI386 = sizeof(void*) == 4;
// Size of each driver record that holds a pointer (readbuf, ctlparas): 16 bytes with 4-byte
// pointers and 24 with 8-byte ones. Because of this, the request codes that embed the size differ
// between builds as well.
constexpr unsigned kPointerRecord = kI386 ? 16 : 24;

// A driver that answers a take with a snapshot of minor 9 (major 250), a
// 64 KiB unit and 3 bytes of unit bitmap.
void TakeAnswer(int minor_no = 9) {
    // The fake keeps this answer for every later take until it is set again. After one TakeAnswer
    // call, each take that follows gets the same minor.
    Fake().take_answer.trovssbd_major = 250;
    Fake().take_answer.trovssbd_minor = static_cast<uint32_t>(minor_no);
    Fake().take_answer.size4bit = 65536;
    // With a three-byte bitmap, the snapshot's unit bitmap comes back as three 0xFF bytes, as the
    // later checks expect.
    Fake().take_answer.bitmap_len = 3;
}

// Each test hands its body to Run with a Sandbox and expects 0 back, which each body returns after
// its checks.
class SnapshotRequests : public snapfixture::SandboxTest {};

}  // namespace

// Pins the size and field offsets of the driver records and the request codes as compiled in this
// build.
TEST(DriverRecords, LayoutsAndCodesOfThisBuild) {
    EXPECT_EQ(8u, sizeof(devno));
    EXPECT_EQ(52u, sizeof(volinfo));
    EXPECT_EQ(20u, offsetof(volinfo, volume_len));
    EXPECT_EQ(20u, sizeof(resultinfo));
    EXPECT_EQ(kPointerRecord, sizeof(readbuf));
    EXPECT_EQ(kPointerRecord, sizeof(ctlparas));
    EXPECT_EQ(2052u, TROVAGENT_MSG_SIZE);
    // The agent message spans from pid through the end of cache_path, and that span must equal
    // TROVAGENT_MSG_SIZE, 2052 bytes.
    EXPECT_EQ(2052u, offsetof(trovmsgbuf, cache_path) + sizeof(trovmsgbuf::cache_path) - offsetof(trovmsgbuf, pid));
    // The pointer record size goes in the size field at bit 16 of each code, as in the Linux ioctl
    // encoding. On a 64-bit build 24 << 16 is 0x180000, so IOCTL_SET_EXPBITMAP is expected to be
    // 0x4018D706.
    const unsigned long pointer_size = static_cast<unsigned long>(kPointerRecord) << 16;
    EXPECT_EQ(0x4000D706ul | pointer_size, IOCTL_SET_EXPBITMAP);
    EXPECT_EQ(0x4000D707ul | pointer_size, IOCTL_GET_INCRBITMAP);
    // GET_SNAPBITMAP has both direction bits set (0xC...), while the other three have only the
    // write bit (0x4...).
    EXPECT_EQ(0xC000D70Bul | pointer_size, IOCTL_GET_SNAPBITMAP);
    EXPECT_EQ(0x4000D70Ful | pointer_size, IOCTL_SET_CTLPARAS);
}

// Names match regardless of case, and every ext2, ext3 or ext4 name gives the ext kind. Any other
// name, including "vfat", the short "ex" and the empty name, falls back to the reiser kind.
TEST(SnapshotKinds, ByTypeName) {
    struct {
        const char* name;
        int type;
    } const cases[] = {{"ext4", SNAPSHOT_FS_EXT},  {"EXT3", SNAPSHOT_FS_EXT},     {"ext2", SNAPSHOT_FS_EXT},
                       {"xfs", SNAPSHOT_FS_XFS},   {"XFS", SNAPSHOT_FS_XFS},      {"btrfs", SNAPSHOT_FS_BTRFS},
                       {"BTRFS", SNAPSHOT_FS_BTRFS}, {"reiserfs", SNAPSHOT_FS_REISER}, {"vfat", SNAPSHOT_FS_REISER},
                       {"ex", SNAPSHOT_FS_REISER}, {"", SNAPSHOT_FS_REISER}};
    for (const auto& c : cases) {
        const snapshot_fs_kind& kind = snapshot_fs_kind_by_name(c.name);
        EXPECT_EQ(c.type, kind.type) << c.name;
        // Both lookups return a reference into the same table, so the address found by name must
        // equal the address found by type.
        EXPECT_EQ(&kind, &snapshot_fs_kind_by_type(c.type));
    }
    // Each kind carries its own bitmap callbacks; only the ext kind's refetch callback is pinned
    // here.
    EXPECT_EQ(ext_sync_snapshot_bitmap, snapshot_fs_kind_by_type(SNAPSHOT_FS_EXT).sync_snapshot_bitmap);
    EXPECT_EQ(ext_refetch_changed_bitmap, snapshot_fs_kind_by_type(SNAPSHOT_FS_EXT).refetch_changed_bitmap);
    EXPECT_EQ(xfs_sync_snapshot_bitmap, snapshot_fs_kind_by_type(SNAPSHOT_FS_XFS).sync_snapshot_bitmap);
    EXPECT_EQ(btrfs_sync_snapshot_bitmap, snapshot_fs_kind_by_type(SNAPSHOT_FS_BTRFS).sync_snapshot_bitmap);
    EXPECT_EQ(reiser_sync_snapshot_bitmap, snapshot_fs_kind_by_type(SNAPSHOT_FS_REISER).sync_snapshot_bitmap);
}

TEST_F(SnapshotRequests, EveryRequestWithItsCodeAndRecord) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        // A block node with major 8 and minor 17 in the sandbox; these numbers must reach the INIT
        // record, r[1].
        const std::string dev = box.BlockNode("srcdev", 8, 17);
        CHILD_EXPECT(!dev.empty());

        ctlparas paras{};
        paras.queue_depth = 4096;
        paras.pre_queue_depth = 3072;
        paras.throughput = 120;
        // An arbitrary pointer value, checked to arrive unchanged at the record's pointer offset
        // in r[0].
        paras.autorecovery_endio = reinterpret_cast<void*>(0x1234);
        // This is set before snapshot_init, so SET_CTLPARAS (15) is the first request recorded.
        CHILD_EXPECT(set_driver_ctl_paras(&paras) == 0);

        snapshot_ctl* raw = nullptr;
        // snapshot_init sends INIT (2) and then CHECK_SNAPSHOT (4), the next two numbers recorded.
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/src", "ext4", box.cow.c_str()) == 0);
        SnapshotCtlPtr ssctl(raw);
        CHILD_EXPECT(ssctl->ctl_fd > 0);

        uint8_t uuid[16];
        // The fake copies this UUID into its GET_VERIFYINFO answer; checking the last byte shows
        // that all 16 bytes came through.
        memset(Fake().verify_answer.uuid, 0x5A, 16);
        CHILD_EXPECT(get_verify_uuid(ssctl->ctl_fd, uuid) == 0 && uuid[15] == 0x5A);

        TakeAnswer();
        volinfo info{};
        info.volume_len = 3LL << 30;
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == 0);
        // After the take the bitmap is three 0xFF bytes. Setting byte 1 to 0x0F makes the sent
        // buffer {0xFF, 0x0F, 0xFF}, which is checked in r[5].
        ssctl->snap_bitmap[1] = 0x0F;
        CHILD_EXPECT(set_exception_bitmap(ssctl->ctl_fd, ssctl->snap_bitmap, 3) == 0);
        info.mode = -2;
        // This is the fake's answer to GET_INCRBITMAP. get_inc_bitmap returns a heap copy of it,
        // which the caller frees.
        Fake().changed = {0x81, 0, 0};
        uint8_t* changed = get_inc_bitmap(ssctl->ctl_fd, &info);
        CHILD_EXPECT(changed && changed[0] == 0x81);
        free(changed);
        // Static because the callback is a captureless lambda converted to a plain function
        // pointer. It copies the three units that the refetch hands it.
        static std::vector<uint8_t> seen;
        ssctl->refetch_changed_bitmap_cb = [](snapshot_ctl*, uint8_t* units) {
            seen.assign(units, units + 3);
            return 0;
        };
        // This is the answer to GET_SNAPBITMAP, which refetch_changed_bitmap_for_snapshot passes
        // on to the callback.
        Fake().written = {0, 0x40, 0};
        CHILD_EXPECT(refetch_changed_bitmap_for_snapshot(ssctl->ctl_fd, &info, ssctl.get()) == 0);
        CHILD_EXPECT((seen == std::vector<uint8_t>{0, 0x40, 0}));
        GUID id;
        memset(id, 0x33, 16);
        // Releases with result 0 and a GUID of 0x33 bytes. The release record holds the result as
        // an int32 at offset 0 and the GUID in bytes 4 to 19.
        CHILD_EXPECT(snapshot_release(ssctl.get(), 0, id) == 0);
        // With this flag set, snapshot_take sends TAKE_SNAPSHOT_NOFREEZE (14) instead of
        // TAKE_SNAPSHOT (5).
        ssctl->nofreeze_flag = 1;
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == 0);
        volinfo bare{};
        bare.volume_len = 1 << 20;
        // take_snapshot on a bare descriptor sends a plain TAKE_SNAPSHOT carrying the 1 MiB length
        // at offset 20, checked in r[10].
        CHILD_EXPECT(take_snapshot(ssctl->ctl_fd, &bare) == 0);
        CHILD_EXPECT(check_snapshot(ssctl->ctl_fd) == 0);

        const auto& r = Fake().requests;
        // Request numbers in order: control parameters, init, check, verify, take, exception
        // bitmap, incremental bitmap, snapshot bitmap, release, take without freeze, bare take,
        // check.
        const std::vector<unsigned> order = {15, 2, 4, 3, 5, 6, 7, 11, 9, 14, 5, 4};
        CHILD_EXPECT(Fake().Numbers() == order);
        const unsigned long codes[] = {IOCTL_SET_CTLPARAS,   IOCTL_INIT,           IOCTL_CHECK_SNAPSHOT,
                                       IOCTL_GET_VERIFYINFO, IOCTL_TAKE_SNAPSHOT,  IOCTL_SET_EXPBITMAP,
                                       IOCTL_GET_INCRBITMAP, IOCTL_GET_SNAPBITMAP, IOCTL_RELEASE_SNAPSHOT,
                                       IOCTL_TAKE_SNAPSHOT_NOFREEZE, IOCTL_TAKE_SNAPSHOT, IOCTL_CHECK_SNAPSHOT};
        // Each number must also arrive with its full code, which embeds the direction and the
        // record size.
        for (size_t i = 0; i < order.size(); ++i) CHILD_EXPECT(r[i].code == codes[i]);
        // Records: control parameters, device numbers, the take's length,
        // readbufs and the release.
        CHILD_EXPECT(r[0].Field<int32_t>(0) == 4096 && r[0].Field<int32_t>(4) == 3072 && r[0].Field<int32_t>(8) == 120);
        // The pointer follows three int32 fields. It sits at offset 12 with 4-byte pointers, and
        // after alignment padding at 16 with 8-byte ones.
        CHILD_EXPECT(r[0].Field<uintptr_t>(kI386 ? 12 : 16) == 0x1234);
        CHILD_EXPECT(r[1].Field<uint32_t>(0) == 8 && r[1].Field<uint32_t>(4) == 17);
        // The take record carries 0 in its first int32 and the 3 GiB volume_len at offset 20.
        CHILD_EXPECT(r[4].Field<int32_t>(0) == 0 && r[4].Field<int64_t>(20) == (3LL << 30));
        // The readbuf record holds a 64-bit zero at offset 0 and the length 3 at offset 8.
        CHILD_EXPECT(r[5].Field<uint64_t>(0) == 0 && r[5].Field<uint32_t>(8) == 3);
        CHILD_EXPECT((r[5].buffer == std::vector<uint8_t>{0xFF, 0x0F, 0xFF}));
        CHILD_EXPECT(r[6].Field<uint32_t>(8) == 3 && r[7].Field<uint32_t>(8) == 3);
        CHILD_EXPECT(r[8].Field<int32_t>(0) == 0 && r[8].record[4] == 0x33 && r[8].record[19] == 0x33);
        CHILD_EXPECT(r[10].Field<int64_t>(20) == (1 << 20));
        return 0;
    }));
}

TEST_F(SnapshotRequests, LifeOfARecordAndTheReleaseByDeviceName) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("srcdev", 8, 33);
        snapshot_ctl* raw = nullptr;
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/x", "xfs", box.cow.c_str()) == 0);
        SnapshotCtlPtr ssctl(raw);
        // Created: registered, nothing held.
        CHILD_EXPECT(ssctl->type == SNAPSHOT_FS_XFS && ssctl->ctl_fd > 0 && is_snapshot_took(ssctl.get()) == 0);
        CHILD_EXPECT(ssctl->src_devno == makedev(8, 33) && std::string(ssctl->src_devname) == dev);
        // The COW file name joins the COW directory, "/.ss" and the source device number in
        // decimal. With glibc, makedev(8, 33) is 2081, giving ".ss2081".
        CHILD_EXPECT(std::string(ssctl->cow_filename) == box.cow + "/.ss" + std::to_string(makedev(8, 33)));
        CHILD_EXPECT(ssctl->cow_flag == 0 && !ssctl->cow_fibmap && !ssctl->cow_fiemap);

        // Taken: the node is a block device of the driver's numbers, 0600;
        // every unit needed.
        TakeAnswer(12);
        volinfo info{};
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == 0);
        // The node name is "/dev/trovssbd" followed by the minor that the driver answered.
        CHILD_EXPECT(is_snapshot_took(ssctl.get()) == 12 && std::string(ssctl->snap_devname) == "/dev/trovssbd12");
        struct stat st;
        // lstat is used so that a link at the name would not pass as the block device.
        CHILD_EXPECT(lstat("/dev/trovssbd12", &st) == 0 && S_ISBLK(st.st_mode) && (st.st_mode & 07777) == 0600);
        CHILD_EXPECT(st.st_rdev == makedev(250, 12));
        // The unit size and bitmap length come straight from the take answer.
        CHILD_EXPECT(ssctl->snap_size4bit == 65536 && ssctl->snap_bitmap_len == 3);
        CHILD_EXPECT(ssctl->snap_bitmap[0] == 0xFF && ssctl->snap_bitmap[2] == 0xFF);

        // Released: once; the second release makes no request.
        size_t before = Fake().requests.size();
        // Result 1 with no GUID: the record carries 1 at offset 0 and zero bytes where the GUID
        // would be.
        CHILD_EXPECT(snapshot_release(ssctl.get(), 1, nullptr) == 0);
        CHILD_EXPECT(Fake().requests.size() == before + 1 && Fake().requests.back().Field<int32_t>(0) == 1);
        CHILD_EXPECT(Fake().requests.back().record[4] == 0 && Fake().requests.back().record[19] == 0);
        // Once released, the control holds no snapshot. A second release, or a release of a null
        // control, returns 0 without sending a request.
        CHILD_EXPECT(snapshot_release(ssctl.get(), 1, nullptr) == 0 && snapshot_release(static_cast<snapshot_ctl*>(nullptr), 1, nullptr) == 0);
        CHILD_EXPECT(Fake().requests.size() == before + 1 && is_snapshot_took(ssctl.get()) == 0);
        CHILD_EXPECT(is_snapshot_took(nullptr) == 0);

        // Freed: the descriptor closes, a held snapshot would stay held.
        int closes = Fake().closes;
        // Freeing the control closes its descriptor exactly once.
        ssctl.reset();
        CHILD_EXPECT(Fake().closes == closes + 1);

        // By device name: its own descriptor, registered again, no message
        // to the daemon.
        const std::string trace = box.AgentTrace();
        Fake().requests.clear();
        GUID id;
        memset(id, 0x44, 16);
        // Releasing by device name opens its own descriptor, sends INIT (2) and then RELEASE (9),
        // and closes what it opened.
        CHILD_EXPECT(snapshot_release(dev.c_str(), 0, id) == 0);
        CHILD_EXPECT((Fake().Numbers() == std::vector<unsigned>{2, 9}));
        CHILD_EXPECT(Fake().requests[1].record[4] == 0x44 && Fake().opens == Fake().closes);
        CHILD_EXPECT(box.AgentTrace() == trace);
        Fake().fail[TROVCTL_NR_RELEASE_SNAPSHOT] = EBUSY;
        // A busy driver gives -2, which the caller can tell apart from the -1 of other refusals.
        CHILD_EXPECT(snapshot_release(dev.c_str(), 0, id) == -2);
        Fake().fail[TROVCTL_NR_RELEASE_SNAPSHOT] = ENOENT;
        CHILD_EXPECT(snapshot_release(dev.c_str(), 0, id) == -1);
        // If the control device cannot be opened, the release by name returns -1.
        Fake().open_errno = ENOENT;
        CHILD_EXPECT(snapshot_release(dev.c_str(), 0, id) == -1);
        return 0;
    }));
}

TEST_F(SnapshotRequests, SnapshotsLeftBehindAndRefusals) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("srcdev", 8, 49);
        snapshot_ctl* raw = nullptr;
        // An idle snapshot of an earlier run is released with result 1.
        Fake().fail[TROVCTL_NR_CHECK_SNAPSHOT] = EEXIST;
        // When the check answers EEXIST, init releases the old snapshot (INIT, CHECK, RELEASE) and
        // still succeeds.
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == 0);
        // Freeing adds no request, as the number list that follows shows.
        snapshot_free(raw);
        CHILD_EXPECT((Fake().Numbers() == std::vector<unsigned>{2, 4, 9}));
        CHILD_EXPECT(Fake().requests[2].Field<int32_t>(0) == 1);

        // A busy one: no record, message 2044 with the device.
        Fake().requests.clear();
        Fake().fail[TROVCTL_NR_CHECK_SNAPSHOT] = EBUSY;
        raw = nullptr;
        // EBUSY on the check makes init fail and leaves raw null.
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == -1 && !raw);
        CHILD_EXPECT(box.ActivityLog().find("2 2044 ") == 0);
        CHILD_EXPECT(box.ActivityLog().find(dev) != std::string::npos);
        // The descriptor opened for the check is closed on this failure path too.
        CHILD_EXPECT(Fake().opens == Fake().closes);
        // A left-behind snapshot that cannot be released, or a failing check.
        Fake().fail[TROVCTL_NR_CHECK_SNAPSHOT] = EEXIST;
        Fake().fail[TROVCTL_NR_RELEASE_SNAPSHOT] = EIO;
        // If the old snapshot cannot be released, init fails.
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == -1);
        Fake().fail.erase(TROVCTL_NR_RELEASE_SNAPSHOT);
        Fake().fail[TROVCTL_NR_CHECK_SNAPSHOT] = EIO;
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == -1);
        // check_snapshot refuses both descriptor 0 and -1.
        CHILD_EXPECT(check_snapshot(0) == -1 && check_snapshot(-1) == -1);
        Fake().fail.clear();
        Fake().fail[TROVCTL_NR_INIT] = EEXIST;  // registered before: no failure
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == 0);
        SnapshotCtlPtr ssctl(raw);
        Fake().fail[TROVCTL_NR_INIT] = ENODEV;
        // Any INIT error other than EEXIST makes init fail.
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == -1);
        Fake().fail.clear();
        // A source path that does not exist makes init fail.
        CHILD_EXPECT(snapshot_init(&raw, "/dev/missing", "/mnt/a", "ext4", box.cow.c_str()) == -1);

        // No verify UUID yet: 1 and the buffer untouched; other failures -1.
        uint8_t uuid[16];
        memset(uuid, 0x77, 16);
        Fake().fail[TROVCTL_NR_GET_VERIFYINFO] = ENOENT;
        // ENOENT from the driver returns 1 and leaves the 0x77 bytes in place.
        CHILD_EXPECT(get_verify_uuid(ssctl->ctl_fd, uuid) == 1 && uuid[0] == 0x77 && uuid[15] == 0x77);
        Fake().fail[TROVCTL_NR_GET_VERIFYINFO] = EIO;
        CHILD_EXPECT(get_verify_uuid(ssctl->ctl_fd, uuid) == -1);

        // A take the driver refuses changes nothing; one answered with minor
        // 0 is released with result 1 and costs the descriptor.
        Fake().fail[TROVCTL_NR_TAKE_SNAPSHOT] = EINVAL;
        volinfo info{};
        const int fd = ssctl->ctl_fd;
        // A refused take keeps the descriptor.
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == -1 && ssctl->ctl_fd == fd);
        Fake().fail.clear();
        Fake().requests.clear();
        TakeAnswer(0);
        // Minor 0 counts as a failed take: the client releases it with result 1 and sets ctl_fd to
        // -1.
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == -1 && ssctl->ctl_fd == -1);
        CHILD_EXPECT(is_snapshot_took(ssctl.get()) == 0);
        CHILD_EXPECT((Fake().Numbers() == std::vector<unsigned>{5, 9}) && Fake().requests[1].Field<int32_t>(0) == 1);
        // A null control or a null volinfo both return -1.
        CHILD_EXPECT(snapshot_take(nullptr, &info) == -1 && snapshot_take(ssctl.get(), nullptr) == -1);

        // Control parameters: a refused request is no failure, a missing
        // control device is.
        ctlparas paras{};
        Fake().fail[TROVCTL_NR_SET_CTLPARAS] = EINVAL;
        // set_driver_ctl_paras opens the control device itself. A refusal of the request still
        // returns 0; only a failed open or a null record makes it fail.
        CHILD_EXPECT(set_driver_ctl_paras(&paras) == 0);
        Fake().open_errno = ENOENT;
        CHILD_EXPECT(set_driver_ctl_paras(&paras) == -1 && set_driver_ctl_paras(nullptr) == -1);
        return 0;
    }));
}

TEST_F(SnapshotRequests, SnapshotNodeIsMadeForTheDriversNumbersOnly) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("srcdev", 8, 65);
        // Whatever lies at the node's name is replaced: a link, a file,
        // another device, a node of the right numbers open to everyone.
        const std::string node = "/dev/trovssbd21";
        // Kind 0 plants a link to this file. The file must still read "keep" after the take, so
        // the take never writes through the link.
        const std::string target = box.dir + "/target";
        trovtest::WriteFile(target, "keep");
        // Kind 0 plants a symlink, 1 a regular file, 2 a block node with other numbers, and 3 the
        // right numbers with mode 0666.
        auto plant = [&](int kind) {
            unlink(node.c_str());
            if (kind == 0) return symlink(target.c_str(), node.c_str()) == 0;
            if (kind == 1) return trovtest::WriteFile(node, "x"), true;
            if (kind == 2) return mknod(node.c_str(), S_IFBLK | 0600, makedev(8, 1)) == 0;
            return mknod(node.c_str(), S_IFBLK | 0666, makedev(250, 21)) == 0;
        };
        for (int kind = 0; kind < 4; ++kind) {
            CHILD_EXPECT(plant(kind));
            snapshot_ctl* raw = nullptr;
            CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == 0);
            SnapshotCtlPtr ssctl(raw);
            TakeAnswer(21);
            volinfo info{};
            CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == 0);
            struct stat st;
            // After each take the name holds a block node of 250:21 with mode 0600, whatever was
            // planted there.
            CHILD_EXPECT(lstat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(250, 21));
            CHILD_EXPECT((st.st_mode & 07777) == 0600);
            CHILD_EXPECT(trovtest::ReadFile(target) == "keep");
        }
        // The bare-descriptor take makes the node too.
        unlink(node.c_str());
        snapshot_ctl* raw = nullptr;
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == 0);
        SnapshotCtlPtr ssctl(raw);
        volinfo info{};
        // The minor-21 answer set in the loop still holds, so the bare take makes /dev/trovssbd21
        // again.
        CHILD_EXPECT(take_snapshot(ssctl->ctl_fd, &info) == 0 && access(node.c_str(), F_OK) == 0);
        TakeAnswer(0);
        // Unlike snapshot_take, the bare take returns 0 for an answer of minor 0.
        CHILD_EXPECT(take_snapshot(ssctl->ctl_fd, &info) == 0);
        return 0;
    }));
}

}  // namespace test_snapshot_requests
