// Fixtures of the image-writer tests.
#include "writerfixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <stdexcept>

#include "trovfs.h"
#include "volumeimage.h"

using trovtest::Quote;

namespace writertest {

namespace {

// Linear congruential step that updates seed in place and returns its upper 24 bits, so one seed
// always gives the same sequence.
uint32_t Next(uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// Fills the string three bytes per step from Next, seeded per call, so equal size and seed give
// equal data. The loop runs only while i + 3 < size, so a tail of one to three bytes stays zero:
// size 4096 writes bytes 0..4094 and leaves byte 4095 zero, and size 3 or less stays all zeros.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i + 3 < size; i += 3) {
        uint32_t v = Next(seed);
        memcpy(&data[i], &v, 3);
    }
    return data;
}

// Discards the command's output and throws on a nonzero status, so a failed fixture step stops the
// test instead of leaving a half-built volume.
void Run(const std::string& cmd) {
    if (trovtest::Sh(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + cmd);
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<uint64_t>(st.st_size);
}

// Returns the text after "field:" on the first line that starts with it, with leading spaces
// stripped, or "" when no line matches; std::stoull then throws on that "" in DumpeUsedRuns.
std::string DumpeField(const std::string& text, const std::string& field) {
    for (const std::string& line : trovtest::SplitLines(text)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::string value = line.substr(field.size() + 1);
        size_t at = value.find_first_not_of(' ');
        return at == std::string::npos ? "" : value.substr(at);
    }
    return "";
}

}  // namespace

// The map points into this Volume's bitmap vector, so it is valid only while the Volume lives and
// its bitmap is not reassigned; end is the last block index, inclusive.
UsedBlockMap Volume::Map() const {
    UsedBlockMap map;
    map.bitmap = bitmap.data();
    map.bitmapLen = bitmap.size();
    map.start = start;
    map.end = blocks - 1;
    map.blockSize = blockSize;
    return map;
}

// Counts through BitmapRuns, so blocks below start count as used as well.
uint64_t Volume::UsedBlocks() const {
    uint64_t used = 0;
    for (const BlockRun& run : BitmapRuns(*this)) used += run.count;
    return used;
}

// File sizes cycle through the ten sizes and directories cycle through a/b, c and the root. The
// last file is cut so the total is exactly totalBytes: for 8 MiB, f0..f17 sum to 6146014 bytes and
// f18 gets 2242594. Every fourth file from f1 on (f1, f5, f9...) is returned by its root-relative
// path, such as "/c/f1", for removal.
std::vector<std::string> MakeTree(const std::string& dir, uint64_t totalBytes, uint32_t seed) {
    Run("mkdir -p " + Quote(dir + "/a/b") + " " + Quote(dir + "/c"));
    // Sizes from a few bytes to a few MiB, in a repeating pattern.
    const uint64_t sizes[] = {1, 700, 4096, 5000, 65536, 70000, 300000, 1 << 20, 3 * (1 << 20) + 123, 12345};
    std::vector<std::string> remove;
    uint64_t written = 0;
    for (int n = 0; written < totalBytes; ++n) {
        const uint64_t size = std::min<uint64_t>(sizes[n % 10], totalBytes - written);
        const char* sub = n % 3 == 0 ? "/a/b/" : n % 3 == 1 ? "/c/" : "/";
        const std::string name = std::string(sub) + "f" + std::to_string(n);
        trovtest::WriteFile(dir + name, RandomBytes(size, seed + static_cast<uint32_t>(n)));
        if (n % 4 == 1) remove.push_back(name);
        written += size;
    }
    return remove;
}

// mkfs fills the image from tree with -d; the removals then run as one debugfs script, which
// changes the used set after every file has been placed.
Volume MakeExtVolume(const std::string& image, const std::string& mkfs, uint64_t bytes, const std::string& tree,
                     const std::vector<std::string>& remove) {
    trovtest::MakeSparseFile(image, bytes);
    std::string cmd = mkfs + " -q -F";
    if (!tree.empty()) cmd += " -d " + Quote(tree);
    Run(cmd + " " + Quote(image));
    if (!remove.empty()) {
        std::string script;
        for (const std::string& name : remove) script += "rm " + name + "\n";
        const std::string file = image + ".debugfs";
        trovtest::WriteFile(file, script);
        Run("debugfs -w -f " + Quote(file) + " " + Quote(image));
        unlink(file.c_str());
    }
    Volume volume;
    volume.image = image;
    ReadExtBitmap(volume);
    return volume;
}

// The bitmap covers blocks start..end, so it holds blocks - start bits. For start 0 and end 16384
// that is 16385 blocks and 2049 bytes. The bytes are copied before trovextfs_fs_close, because the
// bitmap belongs to fs.
void ReadExtBitmap(Volume& volume) {
    extfs_fs* fs = trovextfs_fs_open(volume.image.c_str(), 1024, O_RDONLY);
    if (!fs) throw std::runtime_error("cannot open " + volume.image);
    volume.blockSize = static_cast<uint32_t>(fs->blocksize);
    volume.start = trovextfs_bitmap_get_block_start(fs);
    volume.blocks = trovextfs_bitmap_get_block_end(fs) + 1;
    const uint64_t bits = volume.blocks - volume.start;
    volume.bitmap.assign(reinterpret_cast<const uint8_t*>(fs->bitmap->bitmap),
                         reinterpret_cast<const uint8_t*>(fs->bitmap->bitmap) + (bits + 7) / 8);
    trovextfs_fs_close(fs);
    volume.deviceSize = FileSize(volume.image);
}

// Marks every block used, then clears each range listed on the group lines. The two leading spaces
// of "  Free blocks: " (15 characters) match only the group lines, not the summary line. Each item
// is "a-b" or "a", is clamped to the block count, and is skipped when empty. Example: 10 blocks
// with "3-5, 8" free give runs {0,3}, {6,2}, {9,1}.
std::vector<BlockRun> DumpeUsedRuns(const std::string& image) {
    const std::string text = trovtest::ShOutput("dumpe2fs " + Quote(image) + " 2>/dev/null");
    const uint64_t blocks = std::stoull(DumpeField(text, "Block count"));
    std::vector<bool> used(blocks, true);
    for (const std::string& line : trovtest::SplitLines(text)) {
        const size_t at = line.find("  Free blocks: ");
        if (at == std::string::npos) continue;
        std::string list = line.substr(at + 15);
        size_t pos = 0;
        while (pos < list.size()) {
            size_t comma = list.find(',', pos);
            std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? list.size() : comma + 1;
            unsigned long long a, b;
            int n = sscanf(item.c_str(), " %llu-%llu", &a, &b);
            if (n == 1) b = a;
            if (n < 1) continue;
            for (uint64_t x = a; x <= b && x < blocks; ++x) used[x] = false;
        }
    }
    std::vector<BlockRun> runs;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (!used[b]) continue;
        // Extends the last run when b follows it directly, otherwise starts a new run.
        if (!runs.empty() && runs.back().first + runs.back().count == b)
            ++runs.back().count;
        else
            runs.push_back({b, 1});
    }
    return runs;
}

// Blocks below map.start count as used. Bit b - start is read least significant bit first, so with
// start 0 a first byte of 0x61 gives runs {0,1} and {5,2}.
std::vector<BlockRun> BitmapRuns(const Volume& volume) {
    std::vector<BlockRun> runs;
    const UsedBlockMap map = volume.Map();
    for (uint64_t b = 0; b < volume.blocks; ++b) {
        const bool used = b < map.start || ((volume.bitmap[(b - map.start) / 8] >> ((b - map.start) % 8)) & 1);
        if (!used) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == b)
            ++runs.back().count;
        else
            runs.push_back({b, 1});
    }
    return runs;
}

// Each run gets its own seed (seed, seed+1, ...) and is written at first * blockSize, so the
// content of a run depends on its position in the list.
void Scribble(const std::string& image, const std::vector<BlockRun>& runs, uint32_t blockSize, uint32_t seed) {
    const int fd = open(image.c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + image);
    for (const BlockRun& run : runs) {
        const std::string data = RandomBytes(run.count * blockSize, seed++);
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(run.first * blockSize)) !=
            static_cast<ssize_t>(data.size()))
            throw std::runtime_error("cannot write " + image);
    }
    close(fd);
}

// Returns out so the path can be used straight from the call.
std::string Reference(const std::string& image, const std::vector<BlockRun>& runs, uint32_t blockSize,
                      const std::string& out) {
    trovtest::CopyRuns(image, out, runs, blockSize);
    return out;
}

// qemu-img compare exits 0 only when the two images have the same guest-visible content; its
// report goes to output for the failure message.
bool QemuSame(const std::string& a, const std::string& b, std::string* output) {
    trovtest::ShResult r = trovtest::ShCapture("qemu-img compare " + Quote(a) + " " + Quote(b));
    if (output) *output = r.output;
    return r.status == 0;
}

std::string ToRaw(const std::string& qcow2, const std::string& out) {
    Run("qemu-img convert -O raw " + Quote(qcow2) + " " + Quote(out));
    return out;
}

// Keeps only extents whose depth is 0, that is, those stored in this image itself and not in a
// backing file. Lines that do not match the pattern are skipped.
std::vector<std::pair<uint64_t, uint64_t>> OwnExtents(const std::string& qcow2) {
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    const std::string map = trovtest::ShOutput("qemu-img map --output=json " + Quote(qcow2));
    for (const std::string& line : trovtest::SplitLines(map)) {
        unsigned long long start, length;
        int depth;
        if (sscanf(line.c_str(), "%*[[{ ]\"start\": %llu, \"length\": %llu, \"depth\": %d", &start, &length, &depth) ==
                3 &&
            depth == 0)
            extents.emplace_back(start, length);
    }
    return extents;
}

// Compares only the blocks named in runs, in run order, and returns the first block whose two
// reads differ in length or bytes, or kNoBlock when none does.
uint64_t FirstDifference(const std::string& a, const std::string& b, const std::vector<BlockRun>& runs,
                         uint32_t blockSize) {
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    if (fa < 0 || fb < 0) throw std::runtime_error("cannot open " + a + " or " + b);
    std::vector<char> x(blockSize), y(blockSize);
    uint64_t found = kNoBlock;
    for (const BlockRun& run : runs) {
        for (uint64_t blk = run.first; blk < run.first + run.count && found == kNoBlock; ++blk) {
            const off_t at = static_cast<off_t>(blk * blockSize);
            const ssize_t na = pread(fa, x.data(), blockSize, at), nb = pread(fb, y.data(), blockSize, at);
            if (na != nb || memcmp(x.data(), y.data(), static_cast<size_t>(std::max<ssize_t>(na, 0))) != 0) found = blk;
        }
        if (found != kNoBlock) break;
    }
    close(fa);
    close(fb);
    return found;
}

// A nonzero code from create_volume_image is returned as it is and no index is saved. indexBitmap
// replaces only the stored bitmap: usedBlockCount still comes from volume's own bitmap. disk and
// session must outlive SaveImageIndex, because source points into them.
int OpenImage(zeltest::Engine& engine, const Volume& volume, uint8_t volumeSeed, uint8_t sessionSeed, bool full,
              const std::vector<uint8_t>* indexBitmap) {
    std::vector<UINT8> disk = zeltest::Guid(volumeSeed), session = zeltest::Guid(sessionSeed);
    if (int rc = create_volume_image(engine.handle(), engine.pointDir().c_str(), volume.deviceSize, disk.data(),
                                     session.data(), full ? 1 : 0))
        return rc;
    const std::vector<uint8_t>& bits = indexBitmap ? *indexBitmap : volume.bitmap;
    ImageIndexSource source;
    source.usedBlockCount = volume.UsedBlocks();
    source.deviceSize = volume.deviceSize;
    source.mountPoint = "/data";
    source.deviceName = "/dev/test1";
    source.fsType = "ext4";
    source.blockSize = volume.blockSize;
    source.bitmapLen = bits.size();
    source.bitmapStart = volume.start;
    source.bitmapEnd = volume.blocks - 1;
    source.bitmap = bits.data();
    source.sessionGuid = session.data();
    return SaveImageIndex(engine.handle(), source);
}

// Changes the volume's image in place, rereads its bitmap, checks it against dumpe2fs without
// stopping the test, and copies the new used runs into the reference at out.
Changed ChangeExtVolume(const Volume& volume, const std::string& script, const std::string& out) {
    const std::string file = out + ".debugfs";
    trovtest::WriteFile(file, script);
    Run("debugfs -w -f " + Quote(file) + " " + Quote(volume.image));
    Changed changed;
    changed.volume = volume;
    ReadExtBitmap(changed.volume);
    changed.used = DumpeUsedRuns(volume.image);
    EXPECT_EQ(changed.used, BitmapRuns(changed.volume));
    changed.reference = Reference(volume.image, changed.used, volume.blockSize, out);
    return changed;
}

}  // namespace writertest
