#include "extfixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "trovtest.h"

using trovtest::Quote;

namespace extfixture {

const std::vector<ExtCase>& Cases() {
    static const std::vector<ExtCase> cases = {
        {"ext2_4k", "mkfs.ext2 -b 4096 -g 4096", 48 << 20},
        {"ext3_1k", "mkfs.ext3 -b 1024", 48 << 20},
        {"ext4_4k", "mkfs.ext4 -b 4096", 160 << 20},
        {"ext4_2k", "mkfs.ext4 -b 2048", 48 << 20},
        {"ext4_no_flex_bg", "mkfs.ext4 -b 4096 -O ^flex_bg -g 4096", 64 << 20},
        {"ext4_32byte_desc", "mkfs.ext4 -b 1024 -O ^64bit", 48 << 20},
        {"ext4_64byte_desc_1k", "mkfs.ext4 -b 1024 -O 64bit", 48 << 20},
        {"ext4_many_empty_groups", "mkfs.ext4 -b 1024 -g 256 -N 2048", 64 << 20},
        {"ext4_meta_bg", "mkfs.ext4 -b 1024 -g 256 -O meta_bg,^resize_inode -N 2048", 64 << 20},
        {"ext4_uninit_bg", "mkfs.ext4 -b 1024 -g 1024 -O ^metadata_csum,uninit_bg", 48 << 20},
        {"ext4_sparse_super2", "mkfs.ext4 -b 1024 -g 2048 -O sparse_super2", 48 << 20},
        {"ext2_no_sparse_super", "mkfs.ext2 -b 1024 -g 2048 -O ^sparse_super,^resize_inode", 32 << 20},
    };
    return cases;
}

void MakeSourceTree(const std::string& dir) {
    if (trovtest::Sh("mkdir -p " + Quote(dir + "/sub/deeper")) != 0) throw std::runtime_error("mkdir");
    const size_t sizes[] = {0, 1, 1000, 3 * 4096 + 5, 200000, 700000};
    uint32_t seed = 12345;
    int n = 0;
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (char& c : data) {
            seed = seed * 1103515245 + 12345;
            c = (char)(seed >> 16);
        }
        std::string where = n % 2 ? dir + "/sub" : dir + "/sub/deeper";
        trovtest::WriteFile(where + "/file" + std::to_string(n++), data);
    }
    trovtest::WriteFile(dir + "/small.txt", "a small text\n");
    if (symlink("sub/file1", (dir + "/link").c_str()) != 0) throw std::runtime_error("symlink");
}

void MakeImage(const ExtCase& c, const std::string& image, const std::string& source) {
    trovtest::MakeSparseFile(image, c.bytes);
    std::string cmd = std::string(c.mkfs) + " -q -F";
    if (!source.empty()) cmd += " -d " + Quote(source);
    cmd += " " + Quote(image) + " >/dev/null 2>&1";
    if (trovtest::Sh(cmd) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string DumpeField(const std::string& image, const std::string& field) {
    std::string text = trovtest::ShOutput("dumpe2fs -h " + Quote(image) + " 2>/dev/null");
    for (const std::string& line : trovtest::SplitLines(text)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            size_t start = value.find_first_not_of(' ');
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return "";
}

std::vector<uint64_t> BackupSuperblocks(const std::string& image) {
    std::vector<uint64_t> blocks;
    std::string text = trovtest::ShOutput("dumpe2fs " + Quote(image) + " 2>/dev/null");
    for (const std::string& line : trovtest::SplitLines(text)) {
        size_t at = line.find("Backup superblock at ");
        if (at != std::string::npos) blocks.push_back(std::stoull(line.substr(at + 21)));
    }
    return blocks;
}

std::vector<trovtest::BlockRun> NaiveRuns(const extfs_fs* fs) {
    std::vector<trovtest::BlockRun> runs;
    const extfs_bitmap* bm = fs->bitmap;
    auto used = [&](uint64_t block) {
        if (block < bm->start) return true;
        uint64_t i = block - bm->start;
        return ((bm->bitmap[i >> 3] >> (i & 7)) & 1) != 0;
    };
    for (uint64_t b = 0; b <= bm->end; ++b) {
        if (!used(b)) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == b) {
            ++runs.back().count;
        } else {
            runs.push_back({b, 1});
        }
    }
    return runs;
}

std::string BitText(const extfs_bitmap* bm) {
    std::string text;
    for (uint64_t i = 0; i <= bm->end - bm->start; ++i) {
        text += ((bm->bitmap[i >> 3] >> (i & 7)) & 1) ? '1' : '0';
    }
    return text;
}

int RunFsMap(const std::string& args, std::string* out, std::string* err) {
    trovtest::TempDir dir;
    std::string cmd = Quote(trovtest::BuildDir() + "/bin/trovfsmap") + " " + args + " >" +
                      Quote(dir / "out") + " 2>" + Quote(dir / "err");
    int rc = trovtest::Sh(cmd);
    *out = trovtest::ReadFile(dir / "out");
    *err = trovtest::ReadFile(dir / "err");
    return rc;
}

void Patch(const std::string& path, uint64_t offset, const void* bytes, size_t len) {
    int fd = open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, bytes, len, (off_t)offset) == (ssize_t)len;
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot patch " + path);
}

}  // namespace extfixture
