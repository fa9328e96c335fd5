// btrfs volumes: handles over the parser with their used-sector bitmaps,
// and probes that ask the btrfs tool about a path.

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "btrfsparse.h"
#include "trovbtrfs.h"
#include "trovcpp/process.h"
#include "trovfs.h"
#include "trovfsbits.h"
#include "zellog.h"

namespace {

// Runs the btrfs tool with the given arguments and the path (after "--", so
// a path that starts with '-' stays a path); its output is discarded. True
// when it exits with status 0.
bool BtrfsCommandSucceeds(std::vector<std::string> argv, const char* path) {
    // The tool name is put in front and the path last, after "--", so argv becomes the full
    // command line. argv is taken by value, so the caller's braced list is never touched.
    argv.insert(argv.begin(), "btrfs");
    argv.emplace_back("--");
    argv.emplace_back(path);
    int rc = trov::RunQuiet(argv);
    // After the insert, argv[1] and argv[2] are the caller's first two arguments. Both callers
    // here pass exactly two, so these indexes exist.
    ZEL_LOG(5, "Execute command [btrfs %s %s %s] result: %d.\n", argv[1].c_str(), argv[2].c_str(),
            path, rc);
    return rc == 0;
}

}  // namespace

extern "C" {

// Answers through the exit status of "btrfs subvolume list -- path": 1 when the tool exits with 0,
// else 0. A null path gives 0 without running anything.
int btrfs_is_path_on_btrfs_filesystem(const char* path) {
    if (!path) return 0;
    if (BtrfsCommandSucceeds({"subvolume", "list"}, path)) {
        ZEL_LOG(4, "%s is on btrfs subvolume.\n", path);
        return 1;
    }
    ZEL_LOG(4, "%s is not on btrfs subvolume.\n", path);
    return 0;
}

// Uses the same probe with "btrfs fi show -- subvolume": 1 only when the tool exits with 0, and 0
// for a null argument.
int btrfs_is_mount_point(const char* subvolume) {
    if (!subvolume) return 0;
    if (BtrfsCommandSucceeds({"fi", "show"}, subvolume)) {
        ZEL_LOG(4, "%s is a btrfs subvolume.\n", subvolume);
        return 1;
    }
    ZEL_LOG(4, "%s is not a btrfs subvolume.\n", subvolume);
    return 0;
}

}  // extern "C"

namespace {

constexpr uint64_t kAlwaysUsedBytes = 0x10000;  // the first 64 KiB of every member

BtrfsParse* Parser(const btrfs_fs* fs) { return static_cast<BtrfsParse*>(fs->priv); }

// Strips trailing newlines and periods so that a message reads as part of a sentence. For example,
// "bad superblock.\n" becomes "bad superblock", and a text of only dots ends empty.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
}

// True when target fits the handle's name field; else logged.
bool NameFits(const char* target, std::string* why) {
    // The test is strictly less than the field size, which leaves one byte for the terminator that
    // strcpy in NewHandle writes.
    if (strlen(target) < sizeof(btrfs_fs::dev_name)) return true;
    ZEL_LOG(0, "device path %s is longer than %zu characters.\n", target, sizeof(btrfs_fs::dev_name) - 1);
    if (why) *why = "device path longer than 127 characters";
    return false;
}

// A zero-filled handle named target (which fits) that owns parser.
btrfs_fs* NewHandle(std::unique_ptr<BtrfsParse> parser, const char* target) {
    // make_unique value-initialises the handle, so bitmap_ptr and the other fields stay zero until
    // trovbtrfs_get_bitmap fills them.
    auto fs = std::make_unique<btrfs_fs>();
    strcpy(fs->dev_name, target);
    // The handle is allocated before the parser is released, so a failing allocation still leaves
    // the parser owned by its unique_ptr. From here the raw priv pointer owns it until
    // btrfs_fs_close wraps it again.
    fs->priv = parser.release();
    return fs.release();
}

// Ceiling division without the overflow that a + b - 1 could cause: DivUp(10, 4) is 2 + 1 = 3, and
// DivUp(8, 4) is 2.
uint64_t DivUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The used-sector bitmap of member `name`: the first 64 KiB and every
// sector that a used range touches.
struct SectorBitmap {
    std::unique_ptr<uint8_t[]> bits;
    // nbits is the sector count rounded down, len is the byte length rounded up, and used is the
    // number of set bits.
    uint64_t nbits = 0;
    uint64_t len = 0;
    uint64_t used = 0;
};

// Sizes come from the superblock. With total_bytes of 1 GiB and sectorsize 4096, nbits is 262144
// and len is 32768 bytes. The first 64 KiB (16 such sectors) are set, then every device extent of
// member name.
SectorBitmap BuildBitmap(BtrfsParse& parser, const char* name) {
    const btrfs_super_block& sb = *parser.get_super_block();
    const uint64_t bs = sb.sectorsize;
    SectorBitmap map;
    map.nbits = sb.total_bytes / bs;
    map.len = DivUp(sb.total_bytes, bs * 8);
    // This is checked before the allocation, so the size_t cast below cannot cut the length.
    if (map.len > SIZE_MAX) btrfs_parse_fail("a bitmap of %llu bytes does not fit in memory\n", (unsigned long long)map.len);
    const device_extent_list& ranges = parser.get_device_extent_list(name);
    map.bits = std::make_unique<uint8_t[]>((size_t)map.len);
    // The min keeps the fixed prefix inside the bitmap on a volume with fewer sectors than 64 KiB
    // needs.
    trovfs::SetBits(map.bits.get(), 0, std::min(DivUp(kAlwaysUsedBytes, bs), map.nbits), true);
    for (const btrfs_stripe_io& r : ranges) {
        // first rounds down and end rounds up, so a partly covered sector counts as used. For
        // example, physical 8192 and size 5000 with 4096-byte sectors give first 2 and end
        // DivUp(13192, 4096) = 4, which marks sectors 2 and 3.
        uint64_t first = r.physical / bs;
        uint64_t end = DivUp(r.physical + r.size, bs);
        // A range reaching past the last whole sector is reported through btrfs_parse_fail before
        // any bit past nbits is set.
        if (end > map.nbits) {
            btrfs_parse_fail("used range %llu+%llu of %s lies beyond the file system's %llu bytes\n",
                             (unsigned long long)r.physical, (unsigned long long)r.size, name,
                             (unsigned long long)sb.total_bytes);
        }
        trovfs::SetBits(map.bits.get(), first, end - first, true);
    }
    // Bits past nbits in the last byte are never set. So the per-byte count equals the used
    // sectors, the 64 KiB prefix included.
    for (uint64_t i = 0; i < map.len; ++i) map.used += (uint64_t)__builtin_popcount(map.bits[i]);
    return map;
}

}  // namespace

// Runs body and turns whatever it throws into false plus a message in why. Disk and parse errors
// give the exception's own text, bad_alloc gives "out of memory", and anything else gives unknown,
// which is also what those last two cases log. Returns true only when body returns normally.
bool trovbtrfs_guard(const std::function<void()>& body, std::string* why, const char* unknown) {
    std::string text;
    try {
        body();
        return true;
    } catch (const FlatDiskIo::disk_io_exception& e) {
        ZEL_LOG(0, "disk_io_exception: %s\n", e.msg.c_str());
        text = e.msg;
    } catch (const BtrfsParse::btrfs_parse_exception& e) {
        ZEL_LOG(0, "btrfs_parse_exception: %s\n", e.msg.c_str());
        text = e.msg;
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "%s", unknown);
        text = "out of memory";
    } catch (...) {
        ZEL_LOG(0, "%s", unknown);
        text = unknown;
    }
    // why is written only on failure, so a caller's earlier text survives a success.
    if (why) *why = Trimmed(text);
    return false;
}

// The name is checked first, so no parsing is done for a handle that could not hold it. paths
// lists every member device handed to the parser. target is the member whose sectors
// trovbtrfs_get_bitmap later covers, because its name is what BuildBitmap passes to
// get_device_extent_list.
btrfs_fs* trovbtrfs_open(const std::vector<std::string>& paths, const char* target, std::string* why) {
    if (!NameFits(target, why)) return nullptr;
    std::string unknown = std::string("Unknow exception while parsing btrfs volume: ") + target + ".\n";
    std::unique_ptr<BtrfsParse> parser;
    // The parser is built inside the guard. On failure it stays null and nothing is left
    // allocated.
    if (!trovbtrfs_guard([&] { parser = std::make_unique<BtrfsParse>(paths); }, why, unknown.c_str())) return nullptr;
    return NewHandle(std::move(parser), target);
}

// Makes a second handle for target. Its parser is built with BtrfsParse's copy constructor from
// share's parser, so share itself is not changed and the volume is not parsed again.
btrfs_fs* trovbtrfs_clone(const btrfs_fs* share, const char* target, std::string* why) {
    if (!share || !share->priv) {
        if (why) *why = "no handle to copy";
        return nullptr;
    }
    if (!NameFits(target, why)) return nullptr;
    std::unique_ptr<BtrfsParse> parser;
    auto copy = [&] { parser = std::make_unique<BtrfsParse>(*Parser(share)); };
    if (!trovbtrfs_guard(copy, why, "Unknow exception while copying a btrfs volume.\n")) return nullptr;
    return NewHandle(std::move(parser), target);
}

// The new bitmap is built into a local first. On failure the handle keeps whatever bitmap it
// already had, and -1 is returned.
int trovbtrfs_get_bitmap(btrfs_fs* fs, std::string* why) {
    if (!fs || !fs->priv) {
        if (why) *why = "no handle";
        return -1;
    }
    SectorBitmap map;
    auto build = [&] { map = BuildBitmap(*Parser(fs), fs->dev_name); };
    if (!trovbtrfs_guard(build, why, "Unknow exception while parsing btrfs volume.\n")) return -1;
    // Takes over the previous bitmap so that it is freed when the function returns, after the new
    // one is already in place.
    std::unique_ptr<uint8_t[]> old(fs->bitmap_ptr);
    const btrfs_super_block& sb = *Parser(fs)->get_super_block();
    fs->bitmap_ptr = map.bits.release();
    // Bit 0 stands for sector 0 of the member, so block numbers given to btrfs_test_bitmap_block
    // are sector numbers in units of blocksize.
    fs->bitmap_start = 0;
    fs->bitmap_end = map.nbits - 1;
    fs->bitmap_len = map.len;
    fs->blocksize = sb.sectorsize;
    ZEL_LOG(3, "Capacity:%llu, blocksize:%u, bitmap start:%llu, bitmap end=%llu, bitmap len:%llu, used_block:%llu\n",
            (unsigned long long)sb.total_bytes, sb.sectorsize, (unsigned long long)fs->bitmap_start,
            (unsigned long long)fs->bitmap_end, (unsigned long long)fs->bitmap_len, (unsigned long long)map.used);
    return 0;
}

extern "C" {

btrfs_fs* btrfs_fs_open(const char* devname) {
    if (!devname) return nullptr;
    // A single device serves as both the only member and the target.
    return trovbtrfs_open({devname}, devname, nullptr);
}

btrfs_fs* btrfs_fs_open_raid(btrfs_dev_info* raid_info, int devnum, const char* target_dev) {
    if (!raid_info || devnum < 1 || !target_dev) return nullptr;
    std::vector<std::string> paths;
    for (int i = 0; i < devnum; ++i) {
        const char* path = raid_info[i].path;
        // The path field is a fixed array. Without a terminator inside it, reading it as a C
        // string would run past its end.
        if (!memchr(path, 0, sizeof raid_info[i].path)) {
            ZEL_LOG(0, "btrfs_fs_open_raid: member %d has no terminated path.\n", i);
            return nullptr;
        }
        ZEL_LOG(3, "%s %s\n", "btrfs_fs_open_raid", path);
        paths.emplace_back(path);
    }
    return trovbtrfs_open(paths, target_dev, nullptr);
}

// Destruction runs in reverse order of declaration: parser, then bitmap, then the handle itself,
// so fs stays valid while its fields are read. A null bitmap_ptr or priv deletes nothing. Returns
// 0 in every case.
int btrfs_fs_close(btrfs_fs* fs) {
    if (!fs) return 0;
    std::unique_ptr<btrfs_fs> handle(fs);
    std::unique_ptr<uint8_t[]> bitmap(fs->bitmap_ptr);
    std::unique_ptr<BtrfsParse> parser(Parser(fs));
    return 0;
}

int btrfs_fs_get_bitmap(btrfs_fs* fs) { return trovbtrfs_get_bitmap(fs, nullptr); }

int btrfs_test_bitmap_block(btrfs_fs* fs, uint64_t blkno, int length) {
    if (!fs || !fs->bitmap_ptr) {
        ZEL_LOG(0, "%s: fs bitmap not initialized.\n", "btrfs_test_bitmap_block");
        return -1;
    }
    // Returns -1 only when there is no bitmap. A non-positive length or a block outside start..end
    // gives 0.
    if (length <= 0 || blkno < fs->bitmap_start || blkno > fs->bitmap_end) return 0;
    // limit is the number of bits the bitmap holds, and it is passed to CountRun as its bound.
    const uint64_t limit = fs->bitmap_end - fs->bitmap_start + 1;
    return (int)trovfs::CountRun(fs->bitmap_ptr, blkno - fs->bitmap_start, limit, (uint64_t)length, true);
}

}  // extern "C"

// C++ overload of the C entry point. share is a handle from an earlier open, cloned here for
// another member, target_dev.
btrfs_fs* btrfs_fs_open_raid(void* share, const char* target_dev) {
    if (!share || !target_dev) return nullptr;
    return trovbtrfs_clone(static_cast<const btrfs_fs*>(share), target_dev, nullptr);
}

// Maps a logical range to physical ranges on one member device and appends them to ranges.
bool trovbtrfs_map_to_member(const btrfs_fs* fs, const char* member, uint64_t logical, uint64_t length,
                             std::vector<btrfs_stripe_io>& ranges, std::string* why) {
    if (!fs || !fs->priv || !member) {
        if (why) *why = "no handle";
        return false;
    }
    const BtrfsParse& parser = *Parser(fs);
    const BtrfsDevice* found = nullptr;
    // The loop has no break, so if names repeat, the last matching device listed wins.
    for (const auto& dev : parser.get_device_list())
        if (dev->name_ == member) found = dev.get();
    if (!found) {
        if (why) *why = std::string(member) + " is not a member of the volume";
        return false;
    }
    // Results go into a local vector and are appended only after the whole range has mapped, so on
    // failure ranges is left as it was.
    std::vector<btrfs_stripe_io> mapped;
    auto map = [&] {
        while (length > 0) {
            btrfs_multi_bio pieces;
            // map_logical may cover less than asked, and the loop advances by what was covered.
            // For example, 3 MiB covered 1 MiB per call takes three passes. The min keeps length
            // from wrapping below zero.
            uint64_t n = std::min(parser.map_logical(logical, length, pieces), length);
            // pieces holds stripes for every device, and only those with the member's devid are
            // kept.
            for (const btrfs_stripe_io& r : pieces)
                if (r.devid == found->devid_) mapped.push_back(r);
            logical += n;
            length -= n;
        }
    };
    if (!trovbtrfs_guard(map, why, "Unknow exception while mapping a btrfs address.\n")) return false;
    ranges.insert(ranges.end(), mapped.begin(), mapped.end());
    return true;
}
