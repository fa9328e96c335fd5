// The snapshot-driver emulation on raw loop devices (the copy path: the
// test directory's file system cannot clone): point-in-time copies, the
// changed-unit bitmap against the base of the last successful release,
// strict mode, the written-unit bitmap, both record layouts and the faults.
#include "emulation_fixture.h"

namespace test_trovctl_emulation {

using namespace emutest;

namespace {

// The unit size the emulation uses when the settings name none: the take below reports size4bit
// 65536.
constexpr size_t kUnit = 65536;
constexpr size_t kSize = 16u << 20;  // 256 units, bitmap of 32 bytes

// The units whose bytes differ between two images of the same length.
Bytes DiffUnits(const Bytes& a, const Bytes& b, size_t unit) {
    // One bit per unit, least significant bit first, with the byte count rounded up: 256 units
    // give 32 bytes and 20 units would give 3. The second image must be at least as long as the
    // first.
    Bytes map((a.size() / unit + 7) / 8, 0);
    // A last unit shorter than `unit` is compared only over its own bytes, through the std::min.
    for (size_t u = 0; u * unit < a.size(); ++u)
        if (memcmp(a.data() + u * unit, b.data() + u * unit, std::min(unit, a.size() - u * unit)) != 0)
            map[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    return map;
}

}  // namespace

// The first take has no base and reports mode 0. A release with result 0 makes that snapshot the
// base, so the next take reports mode -2 and has a changed-unit bitmap.
TEST_F(EmulatedDriver, PointInTimeCopyAndIncrementalBase) {
    SourceLoop source(RandomImage("raw.img", kSize, 1));
    ASSERT_TRUE(source.ok());
    Session driver(source.rdev());
    ASSERT_TRUE(driver.ok());

    volinfo info;
    // A length 512 bytes short is refused with EINVAL and holds nothing, so Check still answers 0.
    EXPECT_EQ(EINVAL, driver.Take(&info, kSize - 512)) << "a wrong length";
    EXPECT_EQ(0, driver.Check());
    ASSERT_EQ(0, driver.Take(&info, kSize));
    EXPECT_EQ(0, info.mode);
    EXPECT_EQ(7u, info.trovssbd_major);
    EXPECT_NE(0u, info.trovssbd_minor);
    EXPECT_EQ(65536u, info.size4bit);
    EXPECT_EQ(32u, info.bitmap_len);
    // Check answers 0 when nothing is held and EEXIST while a snapshot is held and not in use.
    EXPECT_EQ(EEXIST, driver.Check()) << "held and idle";
    const volinfo held = info;
    volinfo again;
    EXPECT_EQ(EEXIST, driver.Take(&again, kSize)) << "one snapshot per device";
    EXPECT_NE(std::string::npos, trovtest::ShOutput(Tool() + " list").find("copy=copy"));
    const std::string snap = SnapshotDevice(held);
    const Bytes atTake = ReadDevice(source.device(), kSize);
    EXPECT_EQ(atTake, ReadDevice(snap, kSize));
    // Three units written at unit 10 change units 10 to 12 after the take.
    ASSERT_TRUE(WriteDevice(source.device(), Random(3 * kUnit, 7), 10 * kUnit));
    EXPECT_EQ(atTake, ReadDevice(snap, kSize)) << "writes after the take do not reach the snapshot";

    Bytes map(32);
    // No release has succeeded yet, so there is no base to compare against.
    EXPECT_EQ(EINVAL, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &map)) << "mode 0: no base";
    volinfo verify{};
    // There is no verify UUID until a release succeeds.
    EXPECT_EQ(ENOENT, driver.Call(IOCTL_GET_VERIFYINFO, &verify));
    // Result 0 marks the job successful. The second argument fills the UUID: bytes 0 and 15 both
    // read back as 0x11, and the trace shows 0x33 as uuid=3333…. The snapshot is gone afterwards,
    // so a second release finds nothing.
    ASSERT_EQ(0, driver.Release(0, 0x11));
    EXPECT_EQ(ENOENT, driver.Release(0, 0x22)) << "released already";
    EXPECT_EQ(0, driver.Check());
    ASSERT_EQ(0, driver.Call(IOCTL_GET_VERIFYINFO, &verify));
    EXPECT_EQ(0x11, verify.uuid[0]);
    EXPECT_EQ(0x11, verify.uuid[15]);

    // Changes at the start, inside, across a unit boundary and at the end.
    ASSERT_TRUE(WriteDevice(source.device(), Random(100, 8), 5 * kUnit + 100));
    // 1024 bytes starting 512 bytes before unit 20 touch units 19 and 20. The write above touches
    // only unit 5, and the one below only unit 255.
    ASSERT_TRUE(WriteDevice(source.device(), Random(2 * 512, 9), 20 * kUnit - 512));
    ASSERT_TRUE(WriteDevice(source.device(), Random(512, 10), kSize - 512));
    ASSERT_EQ(0, driver.Take(&info, kSize));
    // -2 is the mode of a take whose base has the same length.
    EXPECT_EQ(-2, info.mode);
    const Bytes second = ReadDevice(SnapshotDevice(info), kSize);
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &map));
    // The comparison is with atTake, the base, not with the source just before this take. That is
    // why units 10 to 12, written after the first take, are set as well.
    EXPECT_EQ(DiffUnits(atTake, second, kUnit), map) << "the copy path compares every unit";
    for (const char* layout : {"i386", "x86-64"}) {
        // Filled with 0xEE so that any byte the request left unwritten would make it differ from
        // map.
        Bytes other(32, 0xEE);
        EXPECT_EQ(0, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &other, layout)) << layout;
        EXPECT_EQ(map, other) << layout;
    }
    // One byte short of bitmap_len 32.
    Bytes wrong(31);
    EXPECT_EQ(EINVAL, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &wrong));
    EXPECT_EQ(EINVAL, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &map, "native", 8));

    // A failed job keeps the old base and verify UUID.
    ASSERT_EQ(0, driver.Release(1, 0x33));
    ASSERT_EQ(0, driver.Call(IOCTL_GET_VERIFYINFO, &verify));
    EXPECT_EQ(0x11, verify.uuid[0]);
    ASSERT_TRUE(WriteDevice(source.device(), Random(512, 11), 100 * kUnit));
    ASSERT_EQ(0, driver.Take(&info, kSize));
    EXPECT_EQ(-2, info.mode);
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &map));
    // The base is still atTake, so this bitmap holds every change since the first take plus unit
    // 100.
    EXPECT_EQ(DiffUnits(atTake, ReadDevice(SnapshotDevice(info), kSize), kUnit), map);
    EXPECT_TRUE(Bit(map, 5) && Bit(map, 19) && Bit(map, 20) && Bit(map, 100) && Bit(map, 255));
    ASSERT_EQ(0, driver.Release(0, 0x44));

    std::string trace = Trace();
    // The failed release is logged with its code, its device as major:minor, its result and its
    // UUID.
    EXPECT_NE(std::string::npos, trace.find("RELEASE_SNAPSHOT code=0x4014D709 dev=" +
                                            std::to_string(major(source.rdev())) + ":" +
                                            std::to_string(minor(source.rdev())) + " result=1 uuid=333333"));
    EXPECT_NE(std::string::npos, trace.find("base kept => 0"));
    // One request has a different code in each record layout.
    EXPECT_NE(std::string::npos, trace.find("GET_INCRBITMAP code=0x4010D707 layout=i386"));
    EXPECT_NE(std::string::npos, trace.find("GET_INCRBITMAP code=0x4018D707 layout=x86-64"));
    EXPECT_NE(std::string::npos, trace.find("TAKE_SNAPSHOT code=0xC034D705"));
}

TEST_F(EmulatedDriver, StrictModePoisonsExactlyTheUnitsNotNeeded) {
    // With strict=1 a pushed expected bitmap poisons the units it clears. With keep_pushes=1 each
    // push is stored under state/pushes.
    Settings("strict=1\nkeep_pushes=1\n");
    SourceLoop source(RandomImage("raw.img", kSize, 2));
    ASSERT_TRUE(source.ok());
    Session driver(source.rdev());
    ASSERT_TRUE(driver.ok());
    volinfo info;
    ASSERT_EQ(0, driver.Take(&info, kSize, false));
    const std::string snap = SnapshotDevice(info);
    const Bytes atTake = ReadDevice(source.device(), kSize);

    Bytes needed(32, 0xFF);
    // Every third unit from 1 (1, 4, 7 … 253) is cleared as not needed, and all the other bits
    // stay set.
    for (size_t u = 1; u < 256; u += 3) needed[u / 8] &= static_cast<uint8_t>(~(1u << (u % 8)));
    Bytes pushed = needed;
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_SET_EXPBITMAP, &pushed));
    Bytes second = needed;
    second[0] &= 0xFE;  // unit 0 given up as well
    second[0] |= 0x02;  // unit 1 asked for again: its content is gone
    pushed = second;
    // The second push uses the layout that is not this process's own: x86-64 in a 32-bit build and
    // i386 in a 64-bit one.
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_SET_EXPBITMAP, &pushed, sizeof(void*) == 4 ? "x86-64" : "i386"));

    const Bytes now = ReadDevice(snap, kSize);
    ASSERT_EQ(kSize, now.size());
    for (size_t u = 0; u < 256; ++u) {
        Bytes unit(now.begin() + u * kUnit, now.begin() + (u + 1) * kUnit);
        // Unit 1 is asked for again by the second push, but it was cleared in the first and so
        // stays poisoned. Unit 0 was cleared only in the second.
        bool poisoned = !Bit(needed, u) || u == 0;
        if (poisoned) EXPECT_TRUE(IsPoison(unit)) << "unit " << u;
        else EXPECT_TRUE(std::equal(unit.begin(), unit.end(), atTake.begin() + u * kUnit)) << "unit " << u;
    }
    EXPECT_NE(std::string::npos, Trace().find("needed_again_after_poison=1"));
    // The stored push is named by a sequence number and the source's major-minor, and it holds the
    // first push byte for byte.
    const std::string firstPush = trovtest::ReadFile(state + "/pushes/000001-" + std::to_string(major(source.rdev())) +
                                                     "-" + std::to_string(minor(source.rdev())) + ".bitmap");
    EXPECT_EQ(needed, Bytes(firstPush.begin(), firstPush.end())) << "every push is kept";

    // Poison is not a write through the snapshot; writes are, in kept and
    // in poisoned units alike.
    Bytes written(32, 0xEE);
    // written starts as 0xEE, so an all-zero answer shows that poisoning set no bit.
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_GET_SNAPBITMAP, &written));
    EXPECT_EQ(Bytes(32, 0), written);
    // This write falls in unit 2, which was kept; the next falls in unit 4, which was poisoned (1
    // + 3). Bits 2 and 4 make 0x14.
    ASSERT_TRUE(WriteDevice(snap, Random(4096, 3), 2 * kUnit + 8192));
    ASSERT_TRUE(WriteDevice(snap, Random(512, 4), 4 * kUnit));
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_GET_SNAPBITMAP, &written));
    Bytes expected(32, 0);
    expected[0] = (1u << 2) | (1u << 4);
    EXPECT_EQ(expected, written);
    ASSERT_EQ(0, driver.Release(1));
}

TEST_F(EmulatedDriver, FaultSwitchesAndUnitSize) {
    SourceLoop source(RandomImage("raw.img", 3 * 1048576 + 4096, 5));
    ASSERT_TRUE(source.ok());
    const int64_t size = 3 * 1048576 + 4096;
    Session driver(source.rdev());
    ASSERT_TRUE(driver.ok());
    volinfo info;

    // Settings chooses the unit size, and Faults makes the next requests fail or misreport as it
    // says.
    Settings("size4bit=1048576\n");
    Faults("take_errno=ENOSPC\n");
    EXPECT_EQ(ENOSPC, driver.Take(&info, size));
    EXPECT_EQ(0, driver.Check()) << "a refused take holds nothing";
    // The take succeeds but reports minor 0.
    Faults("take_minor0=1\n");
    ASSERT_EQ(0, driver.Take(&info, size));
    EXPECT_EQ(0u, info.trovssbd_minor);
    EXPECT_EQ(1048576u, info.size4bit);
    // 3 MiB + 4 KiB in 1 MiB units is 4 units after rounding up, which fit in one byte.
    EXPECT_EQ(1u, info.bitmap_len) << "4 units";
    EXPECT_EQ(EEXIST, driver.Check()) << "made, and held until released";
    EXPECT_EQ(0, driver.Release(1));
    Faults("");
    ASSERT_EQ(0, driver.Take(&info, size));
    // A busy release leaves the snapshot held, so the same release succeeds once the fault is
    // cleared. It also makes a base of this length.
    Faults("release_busy=1\n");
    EXPECT_EQ(EBUSY, driver.Release(0, 0x55));
    Faults("");
    EXPECT_EQ(0, driver.Release(0, 0x55));
    // A base exists, yet the take reports mode 0 while this fault is set.
    Faults("no_incremental=1\n");
    ASSERT_EQ(0, driver.Take(&info, size));
    EXPECT_EQ(0, info.mode);
    ASSERT_EQ(0, driver.Release(1));
    Faults("");
    Settings("size4bit=8192\n");
    EXPECT_EQ(EINVAL, driver.Take(&info, size)) << "not a unit the driver knows";
    Settings("size4bit=4096\n");
    ASSERT_EQ(0, driver.Take(&info, size)) << "units below 64 KiB are offered";
    EXPECT_EQ(4096u, info.size4bit);
    // 3 MiB + 4 KiB is 768 full 4 KiB units plus one, and 769 bits need 97 bytes.
    EXPECT_EQ(97u, info.bitmap_len) << "769 units of 4 KiB";
    ASSERT_EQ(0, driver.Release(1));
    Settings("");
    ASSERT_EQ(0, driver.Take(&info, size));
    EXPECT_EQ(-2, info.mode) << "a base of the same length";
    // 48 full 64 KiB units plus the 4 KiB tail make 49 units, which need 7 bytes.
    EXPECT_EQ(7u, info.bitmap_len) << "49 units of 64 KiB";

    // The tool lists and drops the held snapshot.
    EXPECT_NE(std::string::npos, trovtest::ShOutput(Tool() + " list").find("mode=-2 copy=copy"));
    // reset drops the held snapshot, so the list is empty and Check answers 0.
    EXPECT_EQ(0, trovtest::Sh(Tool() + " reset " + source.device() + " >/dev/null"));
    EXPECT_EQ("", trovtest::ShOutput(Tool() + " list"));
    EXPECT_EQ(0, driver.Check());
    // A fault given with @major:minor is stored as written and shown by status.
    EXPECT_EQ(0, trovtest::Sh(Tool() + " fault take_errno@1:2=EIO >/dev/null"));
    EXPECT_NE(std::string::npos, trovtest::ShOutput(Tool() + " status").find("take_errno@1:2=EIO"));
}

}  // namespace test_trovctl_emulation
