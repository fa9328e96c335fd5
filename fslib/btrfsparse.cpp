// The btrfs parser: member scan, chunk tree, tree walks with node checks,
// and the extent walk that yields every member's used ranges.

#include "btrfsparse.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "trovcpp/unique_fd.h"
#include "trovfsio.h"
#include "zellog.h"

using namespace btrfs;

namespace {

std::string Format(const char* fmt, va_list ap) {
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    return msg;
}

bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

const btrfs_header& Header(const uint8_t* node) { return *reinterpret_cast<const btrfs_header*>(node); }

btrfs_key_ptr* KeyPtr(uint8_t* node, uint32_t i) {
    return reinterpret_cast<btrfs_key_ptr*>(node + sizeof(btrfs_header) + (size_t)i * sizeof(btrfs_key_ptr));
}

btrfs_item* Item(uint8_t* node, uint32_t i) {
    return reinterpret_cast<btrfs_item*>(node + sizeof(btrfs_header) + (size_t)i * sizeof(btrfs_item));
}

}  // namespace

void btrfs_parse_fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    BtrfsParse::btrfs_parse_exception e{Format(fmt, ap)};
    va_end(ap);
    throw e;
}

void btrfs_disk_io_fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FlatDiskIo::disk_io_exception e{Format(fmt, ap)};
    va_end(ap);
    throw e;
}

BtrfsParse::BtrfsParse(std::vector<std::string> paths) {
    for (const std::string& path : paths) scan_one_device(path.c_str());
    if (paths.empty() || paths.size() != sb_.num_devices) {
        btrfs_parse_fail("not enough devices, got %d devices, expect %d\n", (int)paths.size(), (int)sb_.num_devices);
    }
    uint64_t capacity = 0;
    for (const auto& dev : dev_list_) capacity += dev->diskio_->capacity();
    if (sb_.total_bytes > capacity) {
        btrfs_parse_fail("file system of %llu bytes is larger than its devices (%llu bytes)\n",
                         (unsigned long long)sb_.total_bytes, (unsigned long long)capacity);
    }
    chunk_map_ = BtrfsChunkMap(sb_.sectorsize, (sb_.incompat_flags & kIncompatMixedGroups) != 0);
    parse_sys_chunk_array();
    check_members();
    parse_tree(sb_.chunk_root, get_level_size(sb_.chunk_root_level, sb_), parse_chunk_item_cb, sb_.chunk_root_level);
    chunk_map_.check_disjoint();
    check_members();
}

BtrfsParse::BtrfsParse(const BtrfsParse& other)
    : sb_(other.sb_), chunk_map_(other.chunk_map_), extents_built_(other.extents_built_) {
    if (!other.extents_built_) btrfs_parse_fail("empty extents list, not cloneable.");
    v_extents_ = other.v_extents_;
    for (const auto& dev : other.dev_list_) dev_list_.push_back(std::make_unique<BtrfsDevice>(*dev));
}

BtrfsParse::~BtrfsParse() { del_devices(); }

void BtrfsParse::del_devices() { dev_list_.clear(); }

BtrfsDevice* BtrfsParse::get_device(uint64_t devid) const {
    for (const auto& dev : dev_list_) {
        if (dev->devid_ == devid) return dev.get();
    }
    return nullptr;
}

int BtrfsParse::read_dev_first_super_block(const char* path, btrfs_super_block& sb) {
    trov::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    if (!trovfs::ReadExact(fd.get(), &sb, sizeof sb, kSuperOffset)) return -1;
    return fd.close() == 0 ? 0 : -1;
}

// What the parser needs of any member's superblock beyond its magic.
void BtrfsParse::check_super_block(const btrfs_super_block& sb, const char* path) const {
    if (!PowerOfTwo(sb.sectorsize) || sb.sectorsize < 512 || sb.sectorsize > 65536) {
        btrfs_parse_fail("sector size %u of %s is not a power of two from 512 to 65536\n", sb.sectorsize, path);
    }
    if (!PowerOfTwo(sb.nodesize) || sb.nodesize < 4096 || sb.nodesize < sb.sectorsize || sb.nodesize > 65536 ||
        sb.leafsize != sb.nodesize) {
        btrfs_parse_fail("node size %u (leaf size %u) of %s is not a power of two from the sector size to 65536\n",
                         sb.nodesize, sb.leafsize, path);
    }
    const uint64_t refused = kIncompatZoned | kIncompatExtentTreeV2 | kIncompatRaidStripeTree;
    if (sb.incompat_flags & refused) {
        btrfs_parse_fail("%s uses incompat features 0x%llx (zoned, extent-tree-v2 or raid-stripe-tree) that cannot be read\n",
                         path, (unsigned long long)(sb.incompat_flags & refused));
    }
    if (sb.incompat_flags & ~kIncompatHonoured) {
        btrfs_parse_fail("%s uses unknown incompat features 0x%llx\n", path,
                         (unsigned long long)(sb.incompat_flags & ~kIncompatHonoured));
    }
    if (sb.sys_chunk_array_size > kSysChunkArrayMax) {
        btrfs_parse_fail("sys_chunk_array_size %u of %s is larger than %u\n", sb.sys_chunk_array_size, path,
                         kSysChunkArrayMax);
    }
    if (sb.num_devices == 0 || sb.num_devices > 0x7fffffff) {
        btrfs_parse_fail("%s counts %llu devices\n", path, (unsigned long long)sb.num_devices);
    }
    if (sb.total_bytes < sb.sectorsize || sb.total_bytes % sb.sectorsize) {
        btrfs_parse_fail("total_bytes %llu of %s is no multiple of the sector size\n",
                         (unsigned long long)sb.total_bytes, path);
    }
}

void BtrfsParse::scan_one_device(const char* path) {
    auto disk = std::make_unique<FlatDiskIo>(path, O_RDONLY);
    disk->dropcache();
    btrfs_super_block sb;
    disk->read(&sb, sizeof sb, (off_t)kSuperOffset);
    if (sb.bytenr != kSuperOffset || sb.magic != kSuperMagic) {
        btrfs_parse_fail("Bad Superblock offset:%llu magic:%llu device:%s\n", (unsigned long long)sb.bytenr,
                         (unsigned long long)sb.magic, path);
    }
    check_super_block(sb, path);
    if (!dev_list_.empty() && memcmp(sb.fsid, sb_.fsid, sizeof sb.fsid) != 0) {
        btrfs_parse_fail("diff fsid in device: %s\n", path);
    }
    if (BtrfsDevice* twin = get_device(sb.dev_item.devid)) {
        btrfs_parse_fail("%s and %s are both device %llu\n", twin->name_.c_str(), path,
                         (unsigned long long)sb.dev_item.devid);
    }
    if (disk->capacity() < sb.dev_item.total_bytes) {
        btrfs_parse_fail("%s holds %llu bytes, less than the %llu bytes of its file-system member\n", path,
                         (unsigned long long)disk->capacity(), (unsigned long long)sb.dev_item.total_bytes);
    }
    if (dev_list_.empty() || sb.generation > last_transid_) {
        last_devid_ = sb.dev_item.devid;
        last_transid_ = sb.generation;
        sb_ = sb;
    }
    ZEL_LOG(4, "Scan device:%s, devid:%d generation:%lld num_devices:%d fsid:%s, total_bytes:%llu, bytes_used:%llu\n",
            path, (int)sb_.dev_item.devid, (long long)sb_.generation, (int)sb_.num_devices, str_uuid(sb_.fsid).c_str(),
            (unsigned long long)sb_.total_bytes, (unsigned long long)sb_.bytes_used);
    dev_list_.push_back(std::make_unique<BtrfsDevice>(path, sb.dev_item, std::move(disk)));
}

// Every stripe of every chunk must lie on a device that was given, and
// within its size: a chunk no device can hold is refused before anything
// walks it.
void BtrfsParse::check_members() const {
    std::map<uint64_t, uint64_t> devices;
    for (const auto& dev : dev_list_) devices[dev->devid_] = dev->total_bytes_;
    chunk_map_.check_on_devices(devices);
}

void BtrfsParse::parse_sys_chunk_array() {
    const uint8_t* array = sb_.sys_chunk_array;
    const size_t size = sb_.sys_chunk_array_size;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < sizeof(btrfs_disk_key)) btrfs_parse_fail("Super block chunk array error!\n");
        btrfs_disk_key key;
        memcpy(&key, array + pos, sizeof key);
        if (key.type != kChunkItemKey) btrfs_parse_fail("Super block chunk array error!\n");
        pos += sizeof key;
        chunk_map_.insert(key.offset, array + pos, size - pos);
        const auto& chunk = *chunk_map_.search(key.offset, nullptr);
        print_chunk(key.offset, chunk);
        if (!(chunk.type & kTypeSystem)) {
            btrfs_parse_fail("the superblock's chunk array holds chunk %llu of type %s, not a system chunk\n",
                             (unsigned long long)key.offset, get_chunk_type_string(chunk.type).c_str());
        }
        pos += sizeof(btrfs_chunk) + sizeof(btrfs_stripe) * (size_t)chunk.num_stripes;
    }
}

// A chunk item of the chunk tree holds its stripes and nothing more.
int BtrfsParse::parse_chunk_item_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser) {
    if (item->key.type != kChunkItemKey) return 0;
    parser->chunk_map_.insert(item->key.offset, data, item->size);
    const btrfs_chunk& chunk = *parser->chunk_map_.search(item->key.offset, nullptr);
    if (item->size != sizeof(btrfs_chunk) + sizeof(btrfs_stripe) * (size_t)chunk.num_stripes) {
        btrfs_parse_fail("chunk item at %llu holds %u bytes for %u stripes\n", (unsigned long long)item->key.offset,
                         item->size, (unsigned)chunk.num_stripes);
    }
    return 0;
}

const btrfs_chunk* BtrfsParse::search_chunk(uint64_t logical, uint64_t* start) const {
    return chunk_map_.search(logical, start);
}

uint64_t BtrfsParse::map_logical(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const {
    return chunk_map_.map(logical, bytes, out);
}

int BtrfsParse::is_supported_raid_type() const { return chunk_map_.first_refused_type(); }

void BtrfsParse::read_data_from_disk(uint8_t* buffer, uint64_t logical, uint64_t bytes) {
    while (bytes > 0) {
        btrfs_multi_bio ranges;
        uint64_t n = std::min(map_logical(logical, bytes, ranges), bytes);
        const btrfs_stripe_io& r = ranges.front();
        BtrfsDevice* dev = get_device(r.devid);
        if (!dev) btrfs_parse_fail("%llu lies on device %llu, which is not open\n", (unsigned long long)logical,
                                   (unsigned long long)r.devid);
        if (!dev->diskio_) btrfs_parse_fail("device %s is not open for reading\n", dev->name_.c_str());
        dev->diskio_->read(buffer, (size_t)n, (off_t)r.physical);
        buffer += n;
        logical += n;
        bytes -= n;
    }
}

// ---- tree walks ----

void BtrfsParse::parse_tree(uint64_t logical, uint64_t size, ItemCallback callback, uint8_t level) {
    if (size != sb_.nodesize) btrfs_parse_fail("tree block size %llu is not the node size\n", (unsigned long long)size);
    std::set<uint64_t> seen;
    walk_node(logical, level, callback, seen);
}

void BtrfsParse::walk_node(uint64_t logical, uint8_t level, ItemCallback callback, std::set<uint64_t>& seen) {
    if (level > kMaxLevel) {
        btrfs_parse_fail("tree block at %llu would have level %u, above %u\n", (unsigned long long)logical, level, kMaxLevel);
    }
    if (!seen.insert(logical).second) {
        btrfs_parse_fail("tree block at %llu is met twice in one tree\n", (unsigned long long)logical);
    }
    std::vector<uint8_t> node(sb_.nodesize);
    read_data_from_disk(node.data(), logical, node.size());
    check_node(node.data(), logical, level);
    const uint32_t nritems = Header(node.data()).nritems;
    if (level > 0) {
        prefetch_children(node.data(), nritems);
        for (uint32_t i = 0; i < nritems; ++i) walk_node(KeyPtr(node.data(), i)->blockptr, level - 1, callback, seen);
        return;
    }
    for (uint32_t i = 0; i < nritems; ++i) {
        btrfs_item* item = Item(node.data(), i);
        if (callback(item, node.data() + sizeof(btrfs_header) + item->offset, this) != 0) break;
    }
}

// A node is used only when it is the block asked for, of this volume, of
// the level its parent implies, and everything it lists lies inside it.
void BtrfsParse::check_node(const uint8_t* node, uint64_t logical, uint8_t level) const {
    const btrfs_header& h = Header(node);
    const unsigned long long at = logical;
    if (h.bytenr != logical) btrfs_parse_fail("tree block at %llu carries bytenr %llu\n", at, (unsigned long long)h.bytenr);
    const uint8_t* fsid = (sb_.incompat_flags & kIncompatMetadataUuid) ? sb_.metadata_uuid : sb_.fsid;
    if (memcmp(h.fsid, fsid, sizeof h.fsid) != 0) {
        btrfs_parse_fail("tree block at %llu belongs to file system %s\n", at, str_uuid(h.fsid).c_str());
    }
    if (h.level != level) btrfs_parse_fail("tree block at %llu has level %u, expected %u\n", at, h.level, level);
    const uint64_t room = sb_.nodesize - sizeof(btrfs_header);
    if (level > 0) {
        if (h.nritems == 0 || (uint64_t)h.nritems * sizeof(btrfs_key_ptr) > room) {
            btrfs_parse_fail("tree node at %llu lists %u key pointers\n", at, h.nritems);
        }
        return;
    }
    const uint64_t items = (uint64_t)h.nritems * sizeof(btrfs_item);
    if (items > room) btrfs_parse_fail("leaf at %llu lists %u items, more than fit\n", at, h.nritems);
    for (uint32_t i = 0; i < h.nritems; ++i) {
        const btrfs_item* item = reinterpret_cast<const btrfs_item*>(node + sizeof(btrfs_header) + i * sizeof(btrfs_item));
        if (item->offset < items || (uint64_t)item->offset + item->size > room) {
            btrfs_parse_fail("item %u of leaf at %llu lies outside the leaf (offset %u size %u)\n", i, at, item->offset,
                             item->size);
        }
    }
}

// Starts reading the children of a node, so the walk finds them in the
// page cache.
void BtrfsParse::prefetch_children(const uint8_t* node, uint32_t nritems) {
    for (uint32_t i = 0; i < nritems; ++i) {
        const auto* ptr = reinterpret_cast<const btrfs_key_ptr*>(node + sizeof(btrfs_header) + i * sizeof(btrfs_key_ptr));
        btrfs_multi_bio ranges;
        try {
            map_logical(ptr->blockptr, sb_.nodesize, ranges);
        } catch (const btrfs_parse_exception&) {
            continue;  // reported when the walk reaches it
        }
        BtrfsDevice* dev = get_device(ranges.front().devid);
        if (dev && dev->diskio_) dev->diskio_->prefetch(ranges.front().physical, ranges.front().size);
    }
}

// ---- the extent walk ----

int BtrfsParse::parse_extent_list_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser) {
    if (item->key.type != kRootItemKey || item->key.objectid != kExtentTreeObjectId) return 0;
    if (item->size < offsetof(btrfs_root_item, level) + 1) {
        btrfs_parse_fail("extent tree root item holds %u bytes\n", item->size);
    }
    const auto* root = reinterpret_cast<const btrfs_root_item*>(data);
    parser->extent_root_found_ = true;
    parser->parse_tree(root->bytenr, get_level_size(root->level, parser->sb_), parse_extent_item_cb, root->level);
    return 0;
}

int BtrfsParse::parse_extent_item_cb(btrfs_item* item, uint8_t* data, BtrfsParse* parser) {
    const btrfs_disk_key& key = item->key;
    if (key.type == kMetadataItemKey) {
        parser->add_tree_block(key.objectid, (uint8_t)key.offset);
    } else if (key.type == kExtentItemKey) {
        if (item->size < sizeof(btrfs_extent_item)) {
            btrfs_parse_fail("extent item of %llu holds %u bytes\n", (unsigned long long)key.objectid, item->size);
        }
        const auto* extent = reinterpret_cast<const btrfs_extent_item*>(data);
        if (!(extent->flags & kExtentFlagTreeBlock)) {
            parser->add_extent(key.objectid, key.offset);
        } else {
            if (item->size < sizeof(btrfs_extent_item) + sizeof(btrfs_tree_block_info)) {
                btrfs_parse_fail("tree block item of %llu holds %u bytes\n", (unsigned long long)key.objectid, item->size);
            }
            uint8_t level = data[sizeof(btrfs_extent_item) + offsetof(btrfs_tree_block_info, level)];
            ZEL_LOG(4, "Tree block level %d\n", level);
            parser->add_tree_block(key.objectid, level);
        }
    }
    return 0;
}

void BtrfsParse::add_tree_block(uint64_t logical, uint8_t level) { add_extent(logical, get_level_size(level, sb_)); }

// Extents come in ascending order, one after the other, each whole sectors
// inside one chunk; each is mapped in as many steps as its chunk has
// stripes, whatever its length.
void BtrfsParse::add_extent(uint64_t logical, uint64_t size) {
    const unsigned long long at = logical, bytes = size;
    if (size == 0 || logical % sb_.sectorsize || size % sb_.sectorsize) {
        btrfs_parse_fail("extent at %llu of %llu bytes is not whole sectors of %u bytes\n", at, bytes, sb_.sectorsize);
    }
    if (logical < extents_end_) {
        btrfs_parse_fail("extent at %llu of %llu bytes overlaps the extent before it, which ends at %llu\n", at, bytes,
                         (unsigned long long)extents_end_);
    }
    btrfs_multi_bio ranges;
    chunk_map_.map_extent(logical, size, ranges);
    for (const btrfs_stripe_io& r : ranges) add_stripe(r);
    extents_end_ = logical + size;  // inside its chunk, so it does not wrap
}

void BtrfsParse::add_stripe(const btrfs_stripe_io& s) { used_ += add_stripe_to(v_extents_, s); }

void BtrfsParse::build_extent_sets() {
    if (sb_.log_root != 0) {
        btrfs_parse_fail("the volume holds a tree log (log_root %llu) whose blocks the extent tree does not list; "
                         "map a frozen snapshot or a cleanly unmounted volume\n",
                         (unsigned long long)sb_.log_root);
    }
    if (int refused = is_supported_raid_type()) {
        btrfs_parse_fail("the volume uses the %s profile, which cannot be backed up\n",
                         get_chunk_type_string((uint32_t)refused).c_str());
    }
    StopWatch watch;
    for (const auto& dev : dev_list_) {
        v_extents_[dev->devid_];
        for (int i = 0; i < kSuperCopies; ++i) {
            uint64_t offset = btrfs_sb_offset(i);
            if (offset + kSuperCopyBytes <= dev->total_bytes_) add_stripe({offset, kSuperCopyBytes, dev->devid_});
        }
    }
    extent_root_found_ = false;
    extents_end_ = 0;
    parse_tree(sb_.root, get_level_size(sb_.root_level, sb_), parse_extent_list_cb, sb_.root_level);
    if (!extent_root_found_) btrfs_parse_fail("the root tree holds no extent tree\n");
    ZEL_LOG(4, "parse extent list elapsed time: %lf(sec)\n", watch.TickTock());
    ZEL_LOG(4, "total used: %lld(byte)\n", (long long)used_);
}

const volume_extent_list& BtrfsParse::get_volume_extent_list() {
    if (extents_built_) return v_extents_;
    try {
        build_extent_sets();
    } catch (...) {
        v_extents_.clear();
        used_ = 0;
        throw;
    }
    extents_built_ = true;
    return v_extents_;
}

const device_extent_list& BtrfsParse::get_device_extent_list(const char* path) {
    const volume_extent_list& all = get_volume_extent_list();
    const BtrfsDevice* found = nullptr;
    for (const auto& dev : dev_list_) {
        if (dev->name_ == path) found = dev.get();
    }
    if (!found) btrfs_parse_fail("failed to find devid for: %s\n", path);
    auto it = all.find(found->devid_);
    if (it == all.end()) btrfs_parse_fail("failed to find extent list for: %s\n", path);
    return it->second;
}
