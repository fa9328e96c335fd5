// trovfsmap's view of xfs volumes: a bitmap with every block used, then
// rebuilt one allocation group at a time, as a snapshot's bitmap is.

#include "fsmap.h"
#include "trovfs.h"
#include "trovxfs_layout.h"

namespace trovfsmap {
namespace {

class XfsVolume : public MappedVolume {
public:
    explicit XfsVolume(xfs_fs* fs) : fs_(fs) {}
    ~XfsVolume() override { free_xfs_fs(fs_); }
    XfsVolume(const XfsVolume&) = delete;
    XfsVolume& operator=(const XfsVolume&) = delete;

    std::string TypeName() const override { return "xfs"; }
    uint64_t BlockSize() const override { return fs_->super->sb_blocksize; }
    uint64_t Blocks() const override { return fs_->super->sb_dblocks; }
    void ForEachUsedRun(const RunSink& sink) const override {
        const xfs_bitmap* bm = fs_->bitmap;
        EmitBitmapRuns(reinterpret_cast<const unsigned char*>(bm->bmp), 0, bm->end + 1, sink);
    }

    // Builds the bitmap; false with the reason in *why.
    bool Fill(std::string* why) {
        int rc = alloc_xfs_bitmap(fs_);
        if (rc != 0) {
            *why = "out of memory for the bitmap of " + std::to_string(Blocks()) + " blocks";
            return false;
        }
        for (uint64_t ag = 0; ag < fs_->super->sb_agcount; ++ag) {
            xfs_alloc_group_range range{ag, ag};
            if (xfs_rebuild_ag_range(fs_, &range, why) != 0) return false;
        }
        return true;
    }

private:
    xfs_fs* fs_;
};

}  // namespace

std::unique_ptr<MappedVolume> MapXfs(const std::string& path, std::string* why) {
    xfs_fs* fs = xfs_open_volume(path.c_str(), why);
    if (!fs) return nullptr;
    auto volume = std::make_unique<XfsVolume>(fs);
    if (!volume->Fill(why)) return nullptr;
    return volume;
}

}  // namespace trovfsmap
