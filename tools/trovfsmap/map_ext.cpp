// trovfsmap's view of ext2/3/4 volumes, through the ext reader.

#include <fcntl.h>

#include "fsmap.h"
#include "trovextfs_geometry.h"
#include "trovfs.h"

namespace trovfsmap {
namespace {

// ext4 when the volume uses anything ext3 lacks, ext3 with a journal, else
// ext2.
std::string ExtVariant(const extfs_super_block& sb) {
    constexpr uint32_t ext3Incompat = 0x0002 | 0x0004 | 0x0010;  // filetype, recover, meta_bg
    constexpr uint32_t ext3RoCompat = 0x0001 | 0x0002 | 0x0004;  // sparse_super, large_file, btree_dir
    if ((sb.s_feature_incompat & ~ext3Incompat) || (sb.s_feature_ro_compat & ~ext3RoCompat)) {
        return "ext4";
    }
    return (sb.s_feature_compat & trovfs::ext::kCompatHasJournal) ? "ext3" : "ext2";
}

class ExtVolume : public MappedVolume {
public:
    explicit ExtVolume(extfs_fs* fs) : fs_(fs) {}
    ~ExtVolume() override { trovextfs_fs_close(fs_); }
    ExtVolume(const ExtVolume&) = delete;
    ExtVolume& operator=(const ExtVolume&) = delete;

    std::string TypeName() const override { return ExtVariant(*fs_->super); }
    uint64_t BlockSize() const override { return fs_->blocksize; }
    uint64_t Blocks() const override { return fs_->geo.blocks_count; }
    void ForEachUsedRun(const RunSink& sink) const override {
        const extfs_bitmap* bm = fs_->bitmap;
        EmitBitmapRuns(reinterpret_cast<const unsigned char*>(bm->bitmap), bm->start,
                       bm->end - bm->start + 1, sink);
    }

private:
    extfs_fs* fs_;
};

}  // namespace

std::unique_ptr<MappedVolume> MapExt(const std::string& path, std::string* why) {
    extfs_fs* fs = trovextfs_open_volume(path.c_str(), 1024, O_RDONLY, true, why);
    if (!fs) return nullptr;
    return std::make_unique<ExtVolume>(fs);
}

}  // namespace trovfsmap
