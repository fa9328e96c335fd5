// The btrfs parser: reads the metadata of one btrfs volume (one or more
// member devices) with plain reads and yields, for every member device, the
// byte ranges on it that hold used data: the superblock copies, every tree
// block and every data extent, mapped from logical addresses to device
// offsets through the chunk map.
//
// Failures are exceptions (BtrfsParse::btrfs_parse_exception for metadata
// that cannot be trusted, FlatDiskIo::disk_io_exception for failed device
// calls); the facade in trovbtrfslib catches them. The on-disk structures
// are read in place (packed, little-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#pragma pack(push, 1)

struct btrfs_dev_item {
    uint64_t devid;        // 0
    uint64_t total_bytes;  // 8
    uint64_t bytes_used;   // 16
    uint32_t io_align;     // 24
    uint32_t io_width;     // 28
    uint32_t sector_size;  // 32
    uint64_t type;         // 36
    uint64_t generation;   // 44
    uint64_t start_offset; // 52
    uint32_t dev_group;    // 60
    uint8_t seek_speed;    // 64
    uint8_t bandwidth;     // 65
    uint8_t uuid[16];      // 66
    uint8_t fsid[16];      // 82
};

// The part of the superblock the parser reads (2,859 bytes at 65,536).
struct btrfs_super_block {
    uint8_t csum[32];                // 0
    uint8_t fsid[16];                // 32
    uint64_t bytenr;                 // 48
    uint64_t flags;                  // 56
    uint64_t magic;                  // 64
    uint64_t generation;             // 72
    uint64_t root;                   // 80
    uint64_t chunk_root;             // 88
    uint64_t log_root;               // 96
    uint64_t log_root_transid;       // 104
    uint64_t total_bytes;            // 112
    uint64_t bytes_used;             // 120
    uint64_t root_dir_objectid;      // 128
    uint64_t num_devices;            // 136
    uint32_t sectorsize;             // 144
    uint32_t nodesize;               // 148
    uint32_t leafsize;               // 152
    uint32_t stripesize;             // 156
    uint32_t sys_chunk_array_size;   // 160
    uint64_t chunk_root_generation;  // 164
    uint64_t compat_flags;           // 172
    uint64_t compat_ro_flags;        // 180
    uint64_t incompat_flags;         // 188
    uint16_t csum_type;              // 196
    uint8_t root_level;              // 198
    uint8_t chunk_root_level;        // 199
    uint8_t log_root_level;          // 200
    btrfs_dev_item dev_item;         // 201
    char label[256];                 // 299
    uint64_t cache_generation;       // 555
    uint64_t uuid_tree_generation;   // 563
    uint8_t metadata_uuid[16];       // 571: tree blocks carry it under the METADATA_UUID flag
    uint8_t reserved[224];           // 587
    uint8_t sys_chunk_array[2048];   // 811
};

struct btrfs_disk_key {
    uint64_t objectid;  // 0
    uint8_t type;       // 8
    uint64_t offset;    // 9
};

struct btrfs_stripe {
    uint64_t devid;        // 0
    uint64_t offset;       // 8: byte offset on that device
    uint8_t dev_uuid[16];  // 16
};

// A chunk item; num_stripes stripes follow.
struct btrfs_chunk {
    uint64_t length;       // 0
    uint64_t owner;        // 8
    uint64_t stripe_len;   // 16
    uint64_t type;         // 24
    uint32_t io_align;     // 32
    uint32_t io_width;     // 36
    uint32_t sector_size;  // 40
    uint16_t num_stripes;  // 44
    uint16_t sub_stripes;  // 46
    btrfs_stripe stripe[]; // 48
};

struct btrfs_header {
    uint8_t csum[32];             // 0
    uint8_t fsid[16];             // 32
    uint64_t bytenr;              // 48
    uint64_t flags;               // 56
    uint8_t chunk_tree_uuid[16];  // 64
    uint64_t generation;          // 80
    uint64_t owner;               // 88
    uint32_t nritems;             // 96
    uint8_t level;                // 100: 0 = leaf
};

struct btrfs_key_ptr {
    btrfs_disk_key key;   // 0
    uint64_t blockptr;    // 17
    uint64_t generation;  // 25
};

struct btrfs_item {
    btrfs_disk_key key;  // 0
    uint32_t offset;     // 17: data at byte 101 + offset of the leaf
    uint32_t size;       // 21
};

struct btrfs_root_item {
    uint8_t inode_item[160];      // 0
    uint64_t generation;          // 160
    uint64_t root_dirid;          // 168
    uint64_t bytenr;              // 176: the tree's root node
    uint64_t byte_limit;          // 184
    uint64_t bytes_used;          // 192
    uint64_t last_snapshot;       // 200
    uint64_t flags;               // 208
    uint32_t refs;                // 216
    btrfs_disk_key drop_progress; // 220
    uint8_t drop_level;           // 237
    uint8_t level;                // 238: level of the root node
    uint8_t notused[136];         // 239
    uint64_t reserved[8];         // 375
};

struct btrfs_extent_item {
    uint64_t refs;        // 0
    uint64_t generation;  // 8
    uint64_t flags;       // 16: 0x2 tree block
};

struct btrfs_tree_block_info {
    btrfs_disk_key key;  // 0
    uint8_t level;       // 17
};

#pragma pack(pop)

static_assert(sizeof(btrfs_dev_item) == 98, "device item is 98 bytes");
static_assert(offsetof(btrfs_dev_item, uuid) == 66, "device item layout");
static_assert(sizeof(btrfs_super_block) == 2859, "superblock part read is 2,859 bytes");
static_assert(offsetof(btrfs_super_block, magic) == 64, "superblock layout");
static_assert(offsetof(btrfs_super_block, sectorsize) == 144, "superblock layout");
static_assert(offsetof(btrfs_super_block, incompat_flags) == 188, "superblock layout");
static_assert(offsetof(btrfs_super_block, dev_item) == 201, "superblock layout");
static_assert(offsetof(btrfs_super_block, label) == 299, "superblock layout");
static_assert(offsetof(btrfs_super_block, metadata_uuid) == 571, "superblock layout");
static_assert(offsetof(btrfs_super_block, sys_chunk_array) == 811, "superblock layout");
static_assert(sizeof(btrfs_disk_key) == 17, "key is 17 bytes");
static_assert(sizeof(btrfs_stripe) == 32, "stripe is 32 bytes");
static_assert(sizeof(btrfs_chunk) == 48, "chunk is 48 bytes before its stripes");
static_assert(offsetof(btrfs_chunk, num_stripes) == 44, "chunk layout");
static_assert(sizeof(btrfs_header) == 101, "node header is 101 bytes");
static_assert(sizeof(btrfs_key_ptr) == 33, "key pointer is 33 bytes");
static_assert(sizeof(btrfs_item) == 25, "item is 25 bytes");
static_assert(sizeof(btrfs_root_item) == 439, "root item is 439 bytes");
static_assert(offsetof(btrfs_root_item, bytenr) == 176, "root item layout");
static_assert(offsetof(btrfs_root_item, level) == 238, "root item layout");
static_assert(sizeof(btrfs_extent_item) + sizeof(btrfs_tree_block_info) == 42, "tree block level at byte 41");

namespace btrfs {

constexpr uint64_t kSuperOffset = 65536;
constexpr uint64_t kSuperMagic = 0x4D5F53665248425FULL;  // "_BHRfS_M"
constexpr uint64_t kSuperCopyBytes = 4096;
constexpr int kSuperCopies = 3;
constexpr uint32_t kSysChunkArrayMax = 2048;
constexpr uint8_t kMaxLevel = 7;
// The one stripe length chunks have, and the bound on a chunk's length
// (its stripe units must count in 32 bits).
constexpr uint64_t kStripeLen = 65536;
constexpr uint64_t kMaxChunkLength = 0xffffffffULL * kStripeLen;

constexpr uint8_t kRootItemKey = 132;
constexpr uint8_t kExtentItemKey = 168;
constexpr uint8_t kMetadataItemKey = 169;
constexpr uint8_t kChunkItemKey = 228;
constexpr uint64_t kExtentTreeObjectId = 2;
constexpr uint64_t kExtentFlagTreeBlock = 0x2;

// Chunk type bits.
constexpr uint64_t kTypeData = 0x1;
constexpr uint64_t kTypeSystem = 0x2;
constexpr uint64_t kTypeMetadata = 0x4;
constexpr uint64_t kRaid0 = 0x8;
constexpr uint64_t kRaid1 = 0x10;
constexpr uint64_t kDup = 0x20;
constexpr uint64_t kRaid10 = 0x40;
constexpr uint64_t kRaid5 = 0x80;
constexpr uint64_t kRaid6 = 0x100;
constexpr uint64_t kRaid1C3 = 0x200;
constexpr uint64_t kRaid1C4 = 0x400;
constexpr uint64_t kBlockGroupMask = kTypeData | kTypeSystem | kTypeMetadata;
constexpr uint64_t kProfileMask = 0x7f8;
constexpr uint64_t kRefusedProfileMask = kRaid10 | kRaid5 | kRaid6;
constexpr uint64_t kKnownTypeMask = kBlockGroupMask | kProfileMask;

// Incompat flags the parser must know about.
constexpr uint64_t kIncompatMixedGroups = 0x4;
constexpr uint64_t kIncompatMetadataUuid = 0x400;
constexpr uint64_t kIncompatZoned = 0x1000;
constexpr uint64_t kIncompatExtentTreeV2 = 0x2000;
constexpr uint64_t kIncompatRaidStripeTree = 0x4000;
// Everything up to simple quotas but the three above: none of these changes
// where used blocks are recorded.
constexpr uint64_t kIncompatHonoured = 0x0fff | 0x10000;

}  // namespace btrfs

// Builds the message (printf format, at most 1,023 characters) and throws
// BtrfsParse::btrfs_parse_exception with it.
[[noreturn]] void btrfs_parse_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for FlatDiskIo::disk_io_exception.
[[noreturn]] void btrfs_disk_io_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One byte range on one device. Ordered by physical alone: the sets of one
// device never hold two ranges that overlap or touch.
struct btrfs_stripe_io {
    uint64_t physical = 0;
    uint64_t size = 0;
    uint64_t devid = 0;
    btrfs_stripe_io() = default;
    btrfs_stripe_io(uint64_t physical_, uint64_t size_, uint64_t devid_)
        : physical(physical_), size(size_), devid(devid_) {}
    bool operator<(const btrfs_stripe_io& o) const { return physical < o.physical; }
};

using btrfs_multi_bio = std::vector<btrfs_stripe_io>;
using device_extent_list = std::set<btrfs_stripe_io>;
using volume_extent_list = std::map<uint64_t, device_extent_list>;

// Adds s to its device's set as a union with what is there (overlapping and
// touching ranges become one); returns the number of bytes newly covered.
uint64_t add_stripe_to(volume_extent_list& extents, const btrfs_stripe_io& s);

// A whole block device or image, opened for reading.
class FlatDiskIo {
public:
    struct disk_io_exception {
        std::string msg;
    };

    FlatDiskIo(const char* path, int flags);
    ~FlatDiskIo();
    FlatDiskIo(const FlatDiskIo&) = delete;
    FlatDiskIo& operator=(const FlatDiskIo&) = delete;

    // Reads exactly size bytes at offset.
    void read(void* buffer, size_t size, off_t offset);
    void close();
    // Drops the device's pages from the page cache, so reads come from the
    // device itself.
    void dropcache();
    // Asks the kernel to start reading a range that will be needed soon.
    void prefetch(uint64_t offset, uint64_t size);
    uint64_t capacity() const { return capacity_; }

private:
    std::string name_;
    int fd_ = -1;
    uint64_t capacity_ = 0;
};

// One member device: the path exactly as given, its device id and size as
// its own superblock records them, and the open device (absent in a copy).
class BtrfsDevice {
public:
    BtrfsDevice(const char* path, const btrfs_dev_item& item, std::unique_ptr<FlatDiskIo> diskio);
    BtrfsDevice(const BtrfsDevice& other);
    BtrfsDevice& operator=(const BtrfsDevice&) = delete;

    std::string name_;
    std::unique_ptr<FlatDiskIo> diskio_;
    uint64_t devid_;
    uint64_t total_bytes_;  // the member's size in the file system
};

// The chunk map: logical start -> chunk item (a checked copy). Chunk items
// are checked against the volume's sector size and whether its chunks may
// hold data and metadata together (the mixed-groups feature).
class BtrfsChunkMap {
public:
    BtrfsChunkMap(uint32_t sectorsize, bool mixed) : sectorsize_(sectorsize), mixed_(mixed) {}
    // Checks the chunk item of avail bytes at data and enters it for start,
    // replacing an entry with the same start.
    void insert(uint64_t start, const uint8_t* data, size_t avail);
    // The chunk holding logical, or null; its start through start.
    const btrfs_chunk* search(uint64_t logical, uint64_t* start) const;
    // Appends the device ranges of the first piece of [logical, logical +
    // bytes) to out, one per copy, and returns the piece's length.
    uint64_t map(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const;
    // Appends the device ranges that hold [logical, logical + bytes), which
    // must lie in one chunk: for each stripe the range touches, the one
    // device range its share fills (a stripe's share of a logical range is
    // contiguous on its device), so at most one range per stripe, however
    // long the range is. Throws for RAID5 and RAID6 chunks, whose parity
    // lies between the data.
    void map_extent(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const;
    // Throws when two chunks overlap.
    void check_disjoint() const;
    // Throws unless every stripe of every chunk lies on a device of
    // devices (device id -> its size in the file system) and within it.
    void check_on_devices(const std::map<uint64_t, uint64_t>& devices) const;
    // Type (low 32 bits) of the first chunk with a refused profile, or 0.
    int first_refused_type() const;
    bool empty() const { return chunks_.empty(); }
    size_t size() const { return chunks_.size(); }

private:
    void check(uint64_t start, const uint8_t* data, size_t avail) const;
    // The chunk holding logical (its start through start); throws when none does.
    const btrfs_chunk& holding(uint64_t logical, uint64_t* start) const;

    uint32_t sectorsize_;
    bool mixed_;
    std::map<uint64_t, std::vector<uint8_t>> chunks_;
};

class BtrfsParse {
public:
    struct btrfs_parse_exception {
        std::string msg;
    };
    // Called for every item of a leaf with the item's data (inside the
    // node); a non-zero result ends the walk of that leaf.
    using ItemCallback = int (*)(btrfs_item* item, uint8_t* data, BtrfsParse* parser);

    // Scans every path, keeps the newest superblock, checks the member
    // count and builds the chunk map. The extent tree is read later.
    explicit BtrfsParse(std::vector<std::string> paths);
    // A copy for another member of the same volume: superblock, chunk map,
    // extent sets and device records, but no open device. Needs the extent
    // sets.
    BtrfsParse(const BtrfsParse& other);
    BtrfsParse& operator=(const BtrfsParse&) = delete;
    ~BtrfsParse();

    // The used ranges of the member opened under exactly this path.
    const device_extent_list& get_device_extent_list(const char* path);
    // Walks the extent tree once (for all members) and keeps the result.
    const volume_extent_list& get_volume_extent_list();
    btrfs_super_block* get_super_block() { return &sb_; }
    // Type bits (low 32) of the first chunk, by logical start, with a
    // RAID10, RAID5 or RAID6 profile; 0 when there is none.
    int is_supported_raid_type() const;
    // Reads the superblock bytes at 65,536 of path, unchecked; 0 or -1.
    static int read_dev_first_super_block(const char* path, btrfs_super_block& sb);
    const std::vector<std::unique_ptr<BtrfsDevice>>& get_device_list() const { return dev_list_; }

    // Depth-first walk of the tree whose root node of the given level lies
    // at logical.
    void parse_tree(uint64_t logical, uint64_t size, ItemCallback callback, uint8_t level);
    void parse_sys_chunk_array();
    const btrfs_chunk* search_chunk(uint64_t logical, uint64_t* start) const;
    uint64_t map_logical(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const;
    void scan_one_device(const char* path);
    void del_devices();
    BtrfsDevice* get_device(uint64_t devid) const;
    void read_data_from_disk(uint8_t* buffer, uint64_t logical, uint64_t bytes);

    static int parse_chunk_item_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser);
    static int parse_extent_item_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser);
    static int parse_extent_list_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser);
    void add_tree_block(uint64_t logical, uint8_t level);
    void add_extent(uint64_t logical, uint64_t size);
    void add_stripe(const btrfs_stripe_io& s);

private:
    void check_super_block(const btrfs_super_block& sb, const char* path) const;
    void check_members() const;
    void walk_node(uint64_t logical, uint8_t level, ItemCallback callback, std::set<uint64_t>& seen);
    void check_node(const uint8_t* node, uint64_t logical, uint8_t level) const;
    void prefetch_children(const uint8_t* node, uint32_t nritems);
    void build_extent_sets();

    btrfs_super_block sb_{};
    BtrfsChunkMap chunk_map_{0, false};  // made anew for the kept superblock
    std::vector<std::unique_ptr<BtrfsDevice>> dev_list_;
    uint64_t last_devid_ = 0;
    uint64_t last_transid_ = 0;
    volume_extent_list v_extents_;
    bool extents_built_ = false;
    bool extent_root_found_ = false;
    uint64_t extents_end_ = 0;  // where the extents met so far end
    uint64_t used_ = 0;
};

// Small timer for the debug log.
class StopWatch {
public:
    StopWatch() : start_(std::chrono::steady_clock::now()) {}
    // Seconds since construction.
    double TickTock() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

uint32_t get_level_size(uint8_t level, const btrfs_super_block& sb);
int is_leaf(const btrfs_header& header);
int nr_parity_stripes(const btrfs_chunk& chunk);
int nr_data_stripes(const btrfs_chunk& chunk);
uint64_t btrfs_sb_offset(int i);
std::string get_chunk_type_string(uint64_t type);
std::string str_uuid(const uint8_t* uuid);
void print_chunk(uint64_t start, const btrfs_chunk& chunk);
