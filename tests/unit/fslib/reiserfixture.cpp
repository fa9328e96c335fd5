#include "reiserfixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "extfixture.h"
#include "trovtest.h"

using trovtest::BlockRun;
using trovtest::Quote;

namespace reiserfixture {

void MakeImage(const ReiserCase& c, const std::string& image) {
    trovtest::MakeSparseFile(image, c.bytes);
    std::string cmd = std::string("mkreiserfs -f -q ") + c.options + " " + Quote(image) + " >/dev/null 2>&1";
    if (trovtest::Sh(cmd) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string DebugField(const std::string& image, const std::string& field) {
    std::string text = trovtest::ShOutput("debugreiserfs " + Quote(image) + " 2>/dev/null");
    for (const std::string& line : trovtest::SplitLines(text)) {
        if (line.rfind(field, 0) != 0) continue;
        size_t colon = line.rfind(": ");
        if (colon != std::string::npos) return line.substr(colon + 2);
    }
    return "";
}

std::vector<BlockRun> DebugBusyRuns(const std::string& image) {
    uint64_t count = std::stoull(DebugField(image, "Count of blocks on the device"));
    std::string text = trovtest::ShOutput("debugreiserfs -m " + Quote(image) + " 2>/dev/null");
    std::vector<BlockRun> runs;
    for (size_t at = 0; (at = text.find("Busy", at)) != std::string::npos;) {
        at += 4;
        while (at < text.size() && text[at] == ' ') ++at;
        unsigned long long a, b;
        if (sscanf(text.c_str() + at, "(%llu-%llu)", &a, &b) != 2)
            throw std::runtime_error("debugreiserfs -m: " + text);
        if (a >= count) continue;
        b = std::min<unsigned long long>(b, count - 1);
        if (!runs.empty() && runs.back().first + runs.back().count == a) {
            runs.back().count += b - a + 1;
        } else {
            runs.push_back({a, b - a + 1});
        }
    }
    return runs;
}

void PlantPattern(const std::string& image, uint64_t blockSize, uint64_t g, size_t from, uint8_t seed) {
    std::string bytes(blockSize - from, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)((i % 2 ? 0x5A : 0xA5) ^ (uint8_t)(seed * (i / 64)));
    extfixture::Patch(image, BitmapBlock(blockSize, g) * blockSize + from, bytes.data(), bytes.size());
}

std::vector<BlockRun> Runs(const reiserfs_fs* fs) {
    return trovtest::NaiveBitRuns(reinterpret_cast<const unsigned char*>(fs->bitmap->bm_map), fs->bitmap->bm_blocks);
}

std::string BitmapBytes(const reiserfs_fs* fs) { return std::string(fs->bitmap->bm_map, fs->bitmap->bm_size); }

FsPtr OpenInBatches(const std::string& image, uint64_t batchGroups) {
    FsPtr fs(trovreiserfs_fs_open2(image.c_str(), 4096, O_RDONLY));
    if (!fs) return fs;
    uint64_t groups = fs->geo.groups;
    for (uint64_t g = 0; g < groups; g += batchGroups) {
        reiserfs_blk_group_range range{g, std::min(g + batchGroups, groups) - 1};
        BitmapPtr bm(trovreiserfs_blk_group_range_bitmap_fetch(fs.get(), &range));
        if (!bm || trovreiserfs_merge_blk_group_range_bitmap(fs.get(), bm.get(), nullptr) != 0) return nullptr;
    }
    return fs;
}

}  // namespace reiserfixture
