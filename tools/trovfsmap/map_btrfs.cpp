// trovfsmap's view of btrfs volumes, through the btrfs facade: one section
// per member device, the first opened over all members, the others copied
// from it.

#include "fsmap.h"
#include "trovbtrfs.h"
#include "trovfs.h"

namespace trovfsmap {
namespace {

class BtrfsMember : public MappedVolume {
public:
    explicit BtrfsMember(btrfs_fs* fs) : fs_(fs) {}
    ~BtrfsMember() override { btrfs_fs_close(fs_); }
    BtrfsMember(const BtrfsMember&) = delete;
    BtrfsMember& operator=(const BtrfsMember&) = delete;

    std::string TypeName() const override { return "btrfs"; }
    uint64_t BlockSize() const override { return fs_->blocksize; }
    uint64_t Blocks() const override { return fs_->bitmap_end + 1; }
    void ForEachUsedRun(const RunSink& sink) const override {
        EmitBitmapRuns(fs_->bitmap_ptr, 0, fs_->bitmap_end + 1, sink);
    }

private:
    btrfs_fs* fs_;
};

// Builds the bitmap of an opened member; null (handle closed) on failure.
std::unique_ptr<MappedVolume> WithBitmap(btrfs_fs* fs, std::string* why) {
    if (!fs) return nullptr;
    auto member = std::make_unique<BtrfsMember>(fs);
    if (trovbtrfs_get_bitmap(fs, why) != 0) return nullptr;
    return member;
}

}  // namespace

std::vector<std::unique_ptr<MappedVolume>> MapBtrfsMembers(const std::vector<std::string>& paths,
                                                           std::string* failedPath, std::string* why) {
    std::vector<std::unique_ptr<MappedVolume>> members;
    const btrfs_fs* first = nullptr;
    for (size_t i = 0; i < paths.size(); ++i) {
        const char* path = paths[i].c_str();
        btrfs_fs* fs = i == 0 ? trovbtrfs_open(paths, path, why) : trovbtrfs_clone(first, path, why);
        std::unique_ptr<MappedVolume> member = WithBitmap(fs, why);
        if (!member) {
            *failedPath = paths[i];
            return {};
        }
        if (i == 0) first = fs;
        members.push_back(std::move(member));
    }
    return members;
}

std::unique_ptr<MappedVolume> MapBtrfs(const std::string& path, std::string* why) {
    std::string failed;
    auto members = MapBtrfsMembers({path}, &failed, why);
    return members.empty() ? nullptr : std::move(members[0]);
}

}  // namespace trovfsmap
