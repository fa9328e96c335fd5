// Walking an AG's free-space tree ordered by block number. The tree is not
// trusted: every pointer, level, record count and extent is checked against
// the AG, so a damaged or hostile tree ends the walk with an error instead
// of looping, reading past a block or reaching outside the AG.

#include <endian.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "trovcpp/format.h"
#include "trovfs.h"
#include "trovfsio.h"
#include "trovxfs_layout.h"
#include "zellog.h"

using namespace trovfs::xfs;
using trov::Format;

namespace {

// The deleter lets every return path free the block that was read.
struct BlockFree {
    void operator()(trov_fs_block* b) const { trov_fs_block_free(b); }
};
using BlockPtr = std::unique_ptr<trov_fs_block, BlockFree>;

// Reads a big-endian 32-bit value through memcpy, so the pointer does not need to be aligned.
uint32_t Be32At(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return be32toh(v);
}

// Parses one node; "" or why it is not a node of a free-space tree.
int ParseNode(xfs_fs* fs, uint64_t block_no, uint64_t ag_offset, xfs_ABTB_block_content& content, std::string* why) {
    static const char* const fn = "analyse_abtb_node";
    BlockPtr block(trov_fs_block_read(fs->fd, (int64_t)fs->blocksize, block_no));
    if (!block) {
        ZEL_LOG(0, "%s: trov_fs_block_read failed: block number=%llu, block size=%zu.\n", fn,
                (unsigned long long)block_no, fs->blocksize);
        trovfs::SetWhy(why, Format("cannot read block %llu: %s", (unsigned long long)block_no,
                                   errno ? strerror(errno) : "the device ends before it"));
        return -2;
    }
    xfs_ABTB_btree_block header;
    memcpy(&header, block->data, sizeof header);
    uint32_t magic = be32toh(header.bb_magic);
    // A zero header size marks a magic that is not a free-space tree node.
    size_t headerBytes = NodeHeaderBytes(magic);
    if (headerBytes == 0) {
        ZEL_LOG(0,
                "%s: ABTB node(block number=%llu)'s magic number is not matched: (0x%x -- ABTB: 0x%x -- CRC: 0x%x).\n",
                fn, (unsigned long long)block_no, magic, XFS_ABTB_MAGIC, XFS_ABTB_CRC_MAGIC);
        trovfs::SetWhy(why,
                       Format("block %llu: bad free-space tree node magic 0x%x", (unsigned long long)block_no, magic));
        return -3;
    }
    content.records.clear();
    content.pointers.clear();
    content.level = be16toh(header.bb_level);
    const uint32_t numrecs = be16toh(header.bb_numrecs);
    const bool leaf = content.level == 0;
    // The capacity follows from this node's format and this volume's block
    // size, so volumes of other block sizes or formats read correctly.
    const size_t capacity = NodeCapacity(fs->blocksize, headerBytes, leaf);
    // A leaf may hold no records, but an interior node must hold at least one pointer.
    if (numrecs > capacity || (!leaf && numrecs == 0)) {
        ZEL_LOG(0, "%s: node(block number=%llu) holds %u records, capacity %zu.\n", fn, (unsigned long long)block_no,
                numrecs, capacity);
        trovfs::SetWhy(why, Format("block %llu: free-space tree node (level %d) holds %u records, capacity %zu",
                                   (unsigned long long)block_no, content.level, numrecs, capacity));
        return -3;
    }
    const char* body = block->data + headerBytes;
    if (leaf) {
        content.records.reserve(numrecs);
        for (uint32_t i = 0; i < numrecs; ++i) {
            // Each record is 8 bytes: the start and then the count, both 32-bit big-endian. The
            // AG-relative start becomes absolute by adding ag_offset.
            content.records.push_back({ag_offset + Be32At(body + 8 * i), Be32At(body + 8 * i + 4)});
        }
    } else {
        // Pointers follow room for capacity keys of 8 bytes each, not just numrecs of them. With
        // capacity 100, the pointers begin 800 bytes into the body.
        const char* ptrs = body + capacity * 8;
        content.pointers.reserve(numrecs);
        for (uint32_t i = 0; i < numrecs; ++i) content.pointers.push_back(ag_offset + Be32At(ptrs + 4 * i));
    }
    return 0;
}

}  // namespace

bool xfs_read_agf(xfs_fs* fs, uint64_t ag, xfs_agf* agf, std::string* why) {
    static const char* const fn = "fetch_xfs_agf";
    if (!fs || !fs->super || ag >= fs->super->sb_agcount) {
        trovfs::SetWhy(why, "no such AG");
        return false;
    }
    const xfs_super_block& sb = *fs->super;
    uint64_t block_no = ag * sb.sb_agblocks + sb.sb_sectsize / fs->blocksize;
    BlockPtr block(trov_fs_block_read(fs->fd, (int64_t)fs->blocksize, block_no));
    if (!block) {
        ZEL_LOG(0, "%s: trov_fs_block_read failed: block number=%llu, block size=%zu.\n", fn,
                (unsigned long long)block_no, fs->blocksize);
        trovfs::SetWhy(why,
                       Format("AG %llu: cannot read the AGF at block %llu: %s", (unsigned long long)ag,
                              (unsigned long long)block_no, errno ? strerror(errno) : "the device ends before it"));
        return false;
    }
    memcpy(agf, block->data + sb.sb_sectsize % fs->blocksize, sizeof *agf);
    AgfToHost(agf);
    std::string wrong = CheckAgf(sb, ag, *agf);
    if (!wrong.empty()) {
        // A wrong magic is logged apart from other damage, because it means the block is not an
        // AGF at all.
        if (agf->agf_magicnum != XFS_AGF_MAGIC) {
            ZEL_LOG(0, "%s: agf(%llu)'s magic number is not matched: (0x%x -- 0x%x).\n", fn, (unsigned long long)ag,
                    agf->agf_magicnum, XFS_AGF_MAGIC);
        } else {
            ZEL_LOG(0, "%s: agf(%llu) is damaged: %s.\n", fn, (unsigned long long)ag, wrong.c_str());
        }
        trovfs::SetWhy(why, Format("AG %llu: %s", (unsigned long long)ag, wrong.c_str()));
        return false;
    }
    return true;
}

int xfs_walk_ag(xfs_fs* fs, uint64_t ag, std::vector<xfs_alloc_rec_abs>& free_blks, std::string* why) {
    static const char* const fn = "travel_abtb_tree";
    xfs_agf agf;
    if (!xfs_read_agf(fs, ag, &agf, why)) {
        ZEL_LOG(0, "%s: fetch_xfs_agf failed: ag_no=%llu.\n", fn, (unsigned long long)ag);
        return -1;
    }
    // Records and pointers in this AG are absolute; subtracting base turns them back into
    // AG-relative numbers for the checks.
    const uint64_t base = ag * fs->super->sb_agblocks;
    const uint64_t length = agf.agf_length;
    auto damaged = [&](const std::string& what) {
        ZEL_LOG(0, "%s: AG %llu: %s.\n", fn, (unsigned long long)ag, what.c_str());
        trovfs::SetWhy(why, Format("AG %llu: %s", (unsigned long long)ag, what.c_str()));
        return -3;
    };

    // Breadth first: each level left to right, so the leaves hand over
    // their extents in ascending order.
    struct Pending {
        uint64_t block;  // AG-relative
        int level;
    };
    // The root is at level agf_levels - 1, so a one-level tree starts directly at a leaf.
    std::deque<Pending> queue{{agf.agf_roots[0], (int)agf.agf_levels[0] - 1}};
    std::unordered_set<uint64_t> seen;
    // Records from this walk are appended after this index. fail trims back to it, so the caller
    // keeps what it had before.
    const size_t firstNew = free_blks.size();
    xfs_ABTB_block_content content;
    auto fail = [&](int rc) {
        free_blks.resize(firstNew);
        return rc;
    };
    while (!queue.empty()) {
        Pending node = queue.front();
        queue.pop_front();
        // A block reached a second time means the tree has a cycle or a shared subtree.
        if (!seen.insert(node.block).second) {
            return fail(damaged(Format("free-space tree node %llu reached twice", (unsigned long long)node.block)));
        }
        int rc = ParseNode(fs, base + node.block, base, content, why);
        if (rc != 0) {
            ZEL_LOG(0, "%s: analyse_abtb_node failed: block_no=%llu, rc=%d.\n", fn,
                    (unsigned long long)(base + node.block), rc);
            // ParseNode's reason gets the AG number put in front of it.
            if (why) *why = Format("AG %llu: ", (unsigned long long)ag) + *why;
            return fail(rc);
        }
        // Each child must lie exactly one level below its parent, so every path ends at level 0
        // and cannot go deeper.
        if (content.level != node.level) {
            return fail(damaged(Format("free-space tree node %llu has level %d, expected %d",
                                       (unsigned long long)node.block, content.level, node.level)));
        }
        for (const xfs_alloc_rec_abs& rec : content.records) {
            uint64_t first = rec.ar_startblock - base;
            if (rec.ar_blockcount == 0) {
                return fail(damaged(Format("empty free extent at block %llu", (unsigned long long)first)));
            }
            // Written as a subtraction so that first + count cannot overflow.
            if (first >= length || rec.ar_blockcount > length - first) {
                return fail(damaged(Format("free extent (%llu, %u) outside the AG of %llu blocks",
                                           (unsigned long long)first, rec.ar_blockcount, (unsigned long long)length)));
            }
        }
        // Records are appended only after all of this node's records have passed the checks.
        free_blks.insert(free_blks.end(), content.records.begin(), content.records.end());
        for (uint64_t child : content.pointers) {
            uint64_t rel = child - base;
            if (rel >= length) {
                return fail(damaged(
                    Format("free-space tree node %llu points to block %llu outside the AG of %llu blocks",
                           (unsigned long long)node.block, (unsigned long long)rel, (unsigned long long)length)));
            }
            // Never more nodes than the AG has blocks.
            if (seen.size() + queue.size() >= length) return fail(damaged("free-space tree larger than its AG"));
            // Children are queued left to right behind the rest of the current level.
            queue.push_back({rel, node.level - 1});
        }
    }
    return 0;
}

// Returns a malloc'd AGF that the caller releases with free, or null on any failure.
extern "C" xfs_agf* fetch_xfs_agf(xfs_fs* fs, int ag_no) {
    if (ag_no < 0) return nullptr;
    auto* agf = static_cast<xfs_agf*>(malloc(sizeof(xfs_agf)));
    if (!agf) {
        ZEL_LOG(0, "%s: malloc(%zu) failed: %s[%d].\n", __func__, sizeof(xfs_agf), strerror(errno), errno);
        return nullptr;
    }
    if (!xfs_read_agf(fs, (uint64_t)ag_no, agf, nullptr)) {
        free(agf);
        return nullptr;
    }
    return agf;
}

// -2 also covers a handle with no superblock, matching ParseNode's code for an unreadable block.
int analyse_abtb_node(xfs_fs* fs, uint64_t block_no, uint64_t ag_offset, xfs_ABTB_block_content& content) {
    if (!fs || !fs->super) return -2;
    return ParseNode(fs, block_no, ag_offset, content, nullptr);
}

int travel_abtb_tree(xfs_fs* fs, int ag_no, std::vector<xfs_alloc_rec_abs>& free_blks) {
    if (ag_no < 0) return -1;
    // A negative AG number is refused above, before the conversion to uint64_t could turn it into
    // a huge value.
    return xfs_walk_ag(fs, (uint64_t)ag_no, free_blks, nullptr);
}
