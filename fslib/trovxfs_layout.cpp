// xfs superblock and AGF checks: only sizes and counts that make sense (and
// fit the device) are believed.

#include "trovxfs_layout.h"

#include <endian.h>

#include "trovcpp/format.h"

namespace trovfs::xfs {
namespace {

using trov::Format;

// True when value lies in [low, high] and is a power of two. value & (value - 1) clears the lowest
// set bit, so the result is zero only for a single set bit: 4096 & 4095 is 0, while 4608 & 4607 is
// 4096. Zero itself is excluded because low is at least 512 at every call.
bool PowerOfTwoIn(uint64_t value, uint64_t low, uint64_t high) {
    return value >= low && value <= high && !(value & (value - 1));
}

}  // namespace

// Only the fields listed here are byte-swapped; every other field, sb_uuid among them, stays as
// stored. CheckSuper expects this conversion to have run first.
void SuperToHost(xfs_super_block* sb) {
    sb->sb_magicnum = be32toh(sb->sb_magicnum);
    sb->sb_blocksize = be32toh(sb->sb_blocksize);
    sb->sb_dblocks = be64toh(sb->sb_dblocks);
    sb->sb_agblocks = be32toh(sb->sb_agblocks);
    sb->sb_agcount = be32toh(sb->sb_agcount);
    sb->sb_versionnum = be16toh(sb->sb_versionnum);
    sb->sb_sectsize = be16toh(sb->sb_sectsize);
    sb->sb_fdblocks = be64toh(sb->sb_fdblocks);
}

void AgfToHost(xfs_agf* agf) {
    agf->agf_magicnum = be32toh(agf->agf_magicnum);
    agf->agf_versionnum = be32toh(agf->agf_versionnum);
    agf->agf_seqno = be32toh(agf->agf_seqno);
    agf->agf_length = be32toh(agf->agf_length);
    for (int i = 0; i < 2; ++i) {
        agf->agf_roots[i] = be32toh(agf->agf_roots[i]);
        agf->agf_levels[i] = be32toh(agf->agf_levels[i]);
    }
    agf->agf_flfirst = be32toh(agf->agf_flfirst);
    agf->agf_fllast = be32toh(agf->agf_fllast);
    agf->agf_flcount = be32toh(agf->agf_flcount);
    agf->agf_freeblks = be32toh(agf->agf_freeblks);
    agf->agf_longest = be32toh(agf->agf_longest);
    agf->agf_btreeblks = be32toh(agf->agf_btreeblks);
}

// The checks run in order, so later ones can rely on earlier results: the block size is a power of
// two before it divides, and sb_agblocks and sb_agcount are nonzero before their product is used.
std::string CheckSuper(const xfs_super_block& sb, uint64_t deviceBytes) {
    if (sb.sb_magicnum != XFS_SB_MAGIC) return Format("bad magic 0x%x: not an xfs file system", sb.sb_magicnum);
    if (!PowerOfTwoIn(sb.sb_blocksize, 512, 65536)) return Format("absurd block size %u", sb.sb_blocksize);
    if (!PowerOfTwoIn(sb.sb_sectsize, 512, sb.sb_blocksize)) {
        return Format("absurd sector size %u for blocks of %u bytes", sb.sb_sectsize, sb.sb_blocksize);
    }
    if (sb.sb_agblocks == 0 || sb.sb_agcount == 0) {
        return Format("absurd allocation groups: %u of %u blocks", sb.sb_agcount, sb.sb_agblocks);
    }
    // The AGF must lie inside its AG.
    if (sb.sb_agblocks <= sb.sb_sectsize / sb.sb_blocksize) return Format("AG of %u blocks too small", sb.sb_agblocks);
    // full is computed in 64 bits, so two 32-bit counts cannot overflow. The last AG must hold
    // between one block and sb_agblocks blocks: with 4 AGs of 1000 blocks, sb_dblocks must be in
    // 3001..4000. Since sb_agcount is at least 1, full - sb_agblocks cannot wrap.
    uint64_t full = (uint64_t)sb.sb_agcount * sb.sb_agblocks;
    if (sb.sb_dblocks <= full - sb.sb_agblocks || sb.sb_dblocks > full) {
        return Format("block count %llu does not fit %u AGs of %u blocks", (unsigned long long)sb.sb_dblocks,
                      sb.sb_agcount, sb.sb_agblocks);
    }
    // The device size is divided rather than sb_dblocks multiplied, so nothing overflows. For
    // example, 10,000,000 bytes hold 2441 blocks of 4096 bytes.
    if (sb.sb_dblocks > deviceBytes / sb.sb_blocksize) {
        return Format("truncated: the file system has %llu blocks of %u bytes, the device only %llu bytes",
                      (unsigned long long)sb.sb_dblocks, sb.sb_blocksize, (unsigned long long)deviceBytes);
    }
    return {};
}

// ag must be below sb_agcount so that first does not pass sb_dblocks. Every AG but the last gets
// sb_agblocks. With 3500 blocks in AGs of 1000, AG 3 starts at 3000 and gets the 500 blocks left.
uint64_t AgBlocks(const xfs_super_block& sb, uint64_t ag) {
    uint64_t first = ag * sb.sb_agblocks;
    uint64_t left = sb.sb_dblocks - first;
    return left < sb.sb_agblocks ? left : sb.sb_agblocks;
}

// agf_seqno must name this AG, and agf_length must equal AgBlocks for it. The tree in slot 0 must
// have 1 to kMaxTreeLevels levels, and its root must be a block inside the AG.
std::string CheckAgf(const xfs_super_block& sb, uint64_t ag, const xfs_agf& agf) {
    if (agf.agf_magicnum != XFS_AGF_MAGIC) return Format("bad AGF magic 0x%x", agf.agf_magicnum);
    if (agf.agf_seqno != ag) return Format("AGF names AG %u", agf.agf_seqno);
    uint64_t length = AgBlocks(sb, ag);
    if (agf.agf_length != length)
        return Format("AGF length %u, expected %llu", agf.agf_length, (unsigned long long)length);
    if (agf.agf_levels[0] < 1 || agf.agf_levels[0] > kMaxTreeLevels) {
        return Format("free-space tree of %u levels", agf.agf_levels[0]);
    }
    if (agf.agf_roots[0] >= agf.agf_length) {
        return Format("free-space tree root %u outside the AG of %u blocks", agf.agf_roots[0], agf.agf_length);
    }
    return {};
}

}  // namespace trovfs::xfs
