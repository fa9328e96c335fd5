// trovfsmap's view of reiserfs volumes: opened with every block counted as
// used, then filled from the bitmap blocks batch by batch, as a snapshot's
// bitmap is.

#include <fcntl.h>

#include <algorithm>

#include "fsmap.h"
#include "trovfs.h"
#include "trovreiserfs_geometry.h"

namespace trovfsmap {
namespace {

// Groups fetched and merged at a time.
constexpr uint64_t kBatchGroups = 100;

struct BitmapFree {
    void operator()(reiserfs_bitmap* bm) const { trovreiserfs_blk_group_range_bitmap_free(bm); }
};

class ReiserVolume : public MappedVolume {
public:
    explicit ReiserVolume(reiserfs_fs* fs) : fs_(fs) {}
    ~ReiserVolume() override { trovreiserfs_fs_close(fs_); }
    ReiserVolume(const ReiserVolume&) = delete;
    ReiserVolume& operator=(const ReiserVolume&) = delete;

    std::string TypeName() const override { return "reiserfs"; }
    uint64_t BlockSize() const override { return trov_reiserfs_tool_get_blocksize(fs_); }
    uint64_t Blocks() const override { return trov_reiserfs_tool_get_blockcount(fs_); }
    void ForEachUsedRun(const RunSink& sink) const override {
        EmitBitmapRuns(reinterpret_cast<const unsigned char*>(fs_->bitmap->bm_map), 0, Blocks(), sink);
    }

    // Fills the whole-volume bitmap; false with the reason in *why.
    bool Fill(std::string* why) {
        const uint64_t groups = fs_->geo.groups;
        for (uint64_t g = 0; g < groups; g += kBatchGroups) {
            reiserfs_blk_group_range range{g, std::min(g + kBatchGroups, groups) - 1};
            std::unique_ptr<reiserfs_bitmap, BitmapFree> bm(trovreiserfs_fetch_group_range(fs_, &range, why));
            if (!bm) return false;
            if (trovreiserfs_merge_blk_group_range_bitmap(fs_, bm.get(), nullptr) != 0) {
                *why = "cannot merge the bitmap of groups " + std::to_string(range.start) + " to " +
                       std::to_string(range.end);
                return false;
            }
        }
        return true;
    }

private:
    reiserfs_fs* fs_;
};

}  // namespace

std::unique_ptr<MappedVolume> MapReiserfs(const std::string& path, std::string* why) {
    reiserfs_fs* fs = trovreiserfs_open_volume(path.c_str(), 4096, O_RDONLY, false, why);
    if (!fs) return nullptr;
    auto volume = std::make_unique<ReiserVolume>(fs);
    if (!volume->Fill(why)) return nullptr;
    return volume;
}

}  // namespace trovfsmap
