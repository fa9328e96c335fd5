// btrfs volumes made at test time, and what btrfs-progs says about them:
// the expected used-sector map of a member, built from dump-super and
// dump-tree alone.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "trovfs.h"
#include "trovimage.h"

namespace btrfsfixture {

// One kind of volume: mkfs.btrfs options, members and their size, and
// whether the source tree goes in with -r (single device only).
struct BtrfsCase {
    const char* name;
    const char* options;
    int members;
    uint64_t bytes;
    bool rootdir;
};

inline void PrintTo(const BtrfsCase& c, std::ostream* os) { *os << c.name; }

// Runs mkfs.btrfs with the case's options over the devices (image files or
// loop devices), with -r source when the case asks for it. Throws on
// failure.
void Mkfs(const BtrfsCase& c, const std::vector<std::string>& devices, const std::string& source = "");

// Sparse image files dir/<prefix>N.img of the case's size, one per member.
std::vector<std::string> MakeImages(const BtrfsCase& c, const std::string& dir, const std::string& prefix = "m");

// Writes the crc32c of the first superblock (bytes 32 to 4,095 at 65,536)
// into its checksum field, so btrfs-progs reads a patched superblock.
void RecomputeSuperChecksum(const std::string& member);

// A field of dump-super (copy 0) of a member, "" when missing.
std::string SuperField(const std::string& member, const std::string& field);

// A chunk as dump-tree -t chunk prints it.
struct Chunk {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t stripeLen = 0;
    std::string type;  // e.g. DATA|RAID0, METADATA|DUP, SYSTEM|single
    struct Stripe {
        uint64_t devid;
        uint64_t offset;
    };
    std::vector<Stripe> stripes;
};
std::vector<Chunk> DumpChunks(const std::string& member);

// Logical address and length of every extent of the extent tree (data
// extents by their key, tree blocks by the node size).
struct Extent {
    uint64_t logical;
    uint64_t length;
};
std::vector<Extent> DumpExtents(const std::string& member);

// Logical address and level of the root node of a tree (dump-tree -t NAME).
struct TreeRoot {
    uint64_t logical = 0;
    int level = -1;
};
TreeRoot DumpTreeRoot(const std::string& member, const std::string& tree);

// Device offset of a logical address on its chunk's first stripe.
uint64_t FirstStripeOffset(const std::vector<Chunk>& chunks, uint64_t logical);

// Where an item of a tree lies on a member whose metadata has one copy, or
// its first copy: the first item whose key dump-tree prints matching
// keyPattern (e.g. "FIRST_CHUNK_TREE CHUNK_ITEM \\d+") and, when body is not
// empty, whose printed body holds body. node: device offset of the leaf;
// header: of the 25-byte item (key objectid at +0, type at +8, offset at
// +9); data: of its data. Throws when there is none.
struct ItemPlace {
    std::string key;
    uint64_t node = 0;
    uint64_t header = 0;
    uint64_t data = 0;
};
ItemPlace FindItem(const std::string& member, const std::string& tree, const std::string& keyPattern,
                   const std::string& body = "");
// Every such item, in the order of the tree.
std::vector<ItemPlace> FindItems(const std::string& member, const std::string& tree, const std::string& keyPattern,
                                 const std::string& body = "");

// Writes the crc32c of a tree block (its bytes from 32 to the node size
// the superblock records) into its checksum field, so that btrfs-progs
// reads a patched block.
void RecomputeNodeChecksum(const std::string& member, uint64_t node);

// The map trovfsmap must print for a member: the first 64 KiB, the
// superblock copies dump-super finds on it, and every extent's sectors on
// it, mapped through the chunk stripes (single, DUP, RAID0, RAID1,
// RAID1C3/4).
trovtest::FsMapSection Expected(const std::string& member);

// The section of trovfsmap's output for one member (the header's device=
// field cut off), as text.
std::string SectionText(const std::string& output, const std::string& member);
std::string ToText(const trovtest::FsMapSection& section);
// The paths quoted for a shell line, each after a blank.
std::string QuotedPaths(const std::vector<std::string>& paths);
// trovfsmap with args fails: status 1, no map, one line on standard error
// that holds message.
void ExpectFsMapFails(const std::string& args, const std::string& message);

// The runs of a handle's bitmap, as trovfsmap prints them.
std::string BitmapText(const btrfs_fs* fs);

}  // namespace btrfsfixture
