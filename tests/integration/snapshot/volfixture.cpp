#include "volfixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "btrfsfixture.h"
#include "trovctlemu.h"
#include "trovfs.h"
#include "trovxfs.h"
#include "zellog.h"

using trovtest::Quote;
using trovtest::Sh;
using trovtest::ShOutput;

namespace voltest {

void UsedMap::Set(uint64_t b, bool used) {
    if (b >= blocks) return;
    if (used) bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    else bits[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
}

uint64_t UsedMap::Count() const {
    uint64_t n = 0;
    for (uint64_t b = 0; b < blocks; ++b) n += Used(b);
    return n;
}

namespace {

UsedMap AllUsed(uint64_t block_size, uint64_t blocks, bool used) {
    UsedMap m;
    m.blockSize = block_size;
    m.blocks = blocks;
    m.bits.assign((blocks + 7) / 8, used ? 0xFF : 0);
    return m;
}

std::string Field(const std::string& text, const std::string& key) {
    for (const std::string& line : trovtest::SplitLines(text)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string rest = line.substr(key.size());
        size_t at = rest.find_first_not_of(" :=\t");
        return at == std::string::npos ? "" : rest.substr(at);
    }
    return {};
}

uint64_t Number(const std::string& text) {
    if (text.empty()) throw std::runtime_error("missing number");
    return std::stoull(text);
}

// dumpe2fs: everything but the free ranges of each group.
UsedMap ExtUsed(const std::string& dev) {
    const std::string text = ShOutput("dumpe2fs " + Quote(dev) + " 2>/dev/null");
    UsedMap m = AllUsed(Number(Field(text, "Block size")), Number(Field(text, "Block count")), true);
    for (const std::string& line : trovtest::SplitLines(text)) {
        const std::string key = "  Free blocks: ";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::stringstream ranges(line.substr(key.size()));
        for (std::string range; std::getline(ranges, range, ',');) {
            unsigned long long a = 0, b = 0;
            int n = sscanf(range.c_str(), " %llu-%llu", &a, &b);
            if (n < 1) continue;
            if (n == 1) b = a;
            for (uint64_t x = a; x <= b; ++x) m.Set(x, false);
        }
    }
    return m;
}

// xfs_db: everything but the extents of the free-space tree, the blocks of
// the free list counting as used.
UsedMap XfsUsed(const std::string& dev) {
    const std::string sb = ShOutput("xfs_db -r -c 'sb 0' -c 'p blocksize dblocks agcount agblocks' " + Quote(dev));
    const uint64_t agcount = Number(Field(sb, "agcount")), agblocks = Number(Field(sb, "agblocks"));
    UsedMap m = AllUsed(Number(Field(sb, "blocksize")), Number(Field(sb, "dblocks")), true);
    for (const std::string& line : trovtest::SplitLines(ShOutput("xfs_db -r -c 'freesp -d' " + Quote(dev)))) {
        unsigned long long ag, bno, len;
        char extra;
        if (sscanf(line.c_str(), " %llu %llu %llu %c", &ag, &bno, &len, &extra) != 3) continue;
        for (uint64_t x = 0; x < len; ++x) m.Set(ag * agblocks + bno + x, false);
    }
    std::string cmd = "xfs_db -r";
    for (uint64_t ag = 0; ag < agcount; ++ag)
        cmd += " -c 'agf " + std::to_string(ag) + "' -c 'p flfirst fllast flcount' -c 'agfl " + std::to_string(ag) +
               "' -c 'p bno'";
    const std::vector<std::string> lines = trovtest::SplitLines(ShOutput(cmd + " " + Quote(dev)));
    uint64_t ag = 0, first = 0, last = 0, count = 0;
    for (const std::string& line : lines) {
        if (line.rfind("flfirst", 0) == 0) first = Number(Field(line, "flfirst"));
        else if (line.rfind("fllast", 0) == 0) last = Number(Field(line, "fllast"));
        else if (line.rfind("flcount", 0) == 0) count = Number(Field(line, "flcount"));
        else if (line.rfind("bno[", 0) == 0) {
            std::vector<long long> slots;
            std::stringstream in(line.substr(line.find('=') + 1));
            for (std::string item; in >> item;) {
                size_t colon = item.find(':');
                std::string value = item.substr(colon + 1);
                slots.push_back(value == "null" ? -1 : std::stoll(value));
            }
            for (uint64_t i = 0, slot = first; count && i < count && !slots.empty(); ++i, slot = (slot + 1) % slots.size()) {
                if (slots[slot] >= 0) m.Set(ag * agblocks + static_cast<uint64_t>(slots[slot]), true);
                if (slot == last) break;
            }
            ++ag;
        }
    }
    return m;
}

UsedMap BtrfsUsed(const std::string& dev) {
    trovtest::FsMapSection s = btrfsfixture::Expected(dev);
    UsedMap m = AllUsed(s.blockSize, s.blocks, false);
    for (const trovtest::BlockRun& r : s.runs)
        for (uint64_t b = r.first; b < r.first + r.count; ++b) m.Set(b, true);
    return m;
}

// debugreiserfs -m prints the bitmap blocks as runs of used and free blocks.
UsedMap ReiserUsed(const std::string& dev) {
    const std::string head = ShOutput("debugreiserfs " + Quote(dev) + " 2>/dev/null");
    UsedMap m = AllUsed(Number(Field(head, "Blocksize")), Number(Field(head, "Count of blocks on the device")), false);
    for (const std::string& line : trovtest::SplitLines(ShOutput("debugreiserfs -m " + Quote(dev) + " 2>/dev/null"))) {
        // "Used: [a - b]" or "Free: [a - b]" pieces, possibly several a line.
        for (size_t at = line.find("Busy"); at != std::string::npos; at = line.find("Busy", at + 1)) {
            unsigned long long a, b;
            if (sscanf(line.c_str() + at, "Busy%*[^0-9]%llu - %llu", &a, &b) == 2)
                for (uint64_t x = a; x <= b; ++x) m.Set(x, true);
        }
    }
    return m;
}

}  // namespace

UsedMap IndependentUsed(const VolumeCase& c, const std::vector<std::string>& devices, size_t member) {
    const std::string& dev = devices.at(member);
    switch (c.fs) {
    case Fs::Ext:
        return ExtUsed(dev);
    case Fs::Xfs:
        return XfsUsed(dev);
    case Fs::Btrfs:
        return BtrfsUsed(dev);
    case Fs::Reiser:
        return ReiserUsed(dev);
    }
    return {};
}

UsedMap RecordUsed(const snapshot_ctl* ssctl, uint64_t blocks) {
    UsedMap m = AllUsed(ssctl->block_size, blocks, false);
    for (uint64_t b = 0; b < ssctl->bitmap_start && b < blocks; ++b) m.Set(b, true);
    for (uint64_t b = ssctl->bitmap_start; b <= ssctl->bitmap_end && b < blocks; ++b) {
        uint64_t i = b - ssctl->bitmap_start;
        if ((ssctl->bitmap[i / 8] >> (i % 8)) & 1) m.Set(b, true);
    }
    return m;
}

Volume::Volume(const VolumeCase& c, const std::string& dir) : case_(c), mnt_(dir + "/mnt") {
    mkdir(mnt_.c_str(), 0755);
    for (int i = 0; i < c.members; ++i) {
        images_.push_back(dir + "/member" + std::to_string(i) + ".img");
        trovtest::MakeSparseFile(images_.back(), c.bytes);
        loops_.push_back(std::make_unique<trovtest::LoopDevice>(images_.back()));
        devices_.push_back(loops_.back()->path());
    }
}

bool Volume::Make() {
    std::string cmd = case_.mkfs;
    for (const std::string& d : devices_) cmd += " " + Quote(d);
    return Sh(cmd + " >/dev/null 2>&1") == 0;
}

bool Volume::Mount(bool readOnly) {
    std::string options = readOnly ? "ro" : "rw";
    if (case_.fs == Fs::Btrfs)
        for (const std::string& d : devices_) options += ",device=" + d;
    return Sh("mount -o " + options + " " + Quote(devices_[0]) + " " + Quote(mnt_)) == 0;
}

bool Volume::Unmount() { return Sh("umount " + Quote(mnt_)) == 0; }

namespace {

bool WriteFileOfSize(const std::string& path, uint64_t size, uint64_t seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> buf(8192);
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1, left = size;
    bool ok = true;
    while (left > 0 && ok) {
        for (uint64_t& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = left < buf.size() * 8 ? static_cast<size_t>(left) : buf.size() * 8;
        ok = write(fd, buf.data(), n) == static_cast<ssize_t>(n);
        left -= n;
    }
    return close(fd) == 0 && ok;
}

double FreeRatio(const std::string& dir) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return 0;
    return static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
}

}  // namespace

bool Volume::Fill(unsigned seed, double leave) {
    const std::string data = mnt_ + "/data";
    if (mkdir(data.c_str(), 0755) != 0 && errno != EEXIST) return false;
    static const uint64_t sizes[] = {3000, 70000, (1 << 20) + 4097, 5 * (1 << 20) + 13, 262144, 9000};
    std::vector<std::string> files;
    for (unsigned i = 0; FreeRatio(mnt_) > leave && i < 100000; ++i) {
        std::string path = data + "/f" + std::to_string(seed) + "-" + std::to_string(i);
        if (!WriteFileOfSize(path, sizes[i % 6], seed * 100000ULL + i)) {
            unlink(path.c_str());
            break;
        }
        files.push_back(path);
    }
    // Holes in every region of the volume.
    for (size_t i = 0; i < files.size(); i += 12) unlink(files[i].c_str());
    return Sh("sync") == 0 && files.size() > 10;
}

std::string Volume::Manifest(const std::string& dir) {
    return ShOutput("cd " + Quote(dir) +
                    " && find . -path ./cow -prune -o -type f ! -name '.ss*' -print0 | sort -z | xargs -0 -r sha256sum");
}

void Volume::Detach() { loops_.clear(); }

std::string Sandbox::DebugLog() const { return trovtest::ReadFile(dir + "/debug.log"); }
std::string Sandbox::Trace() const { return trovtest::ReadFile(emu + "/trace"); }

std::vector<std::vector<uint8_t>> Sandbox::Pushes(dev_t source) const {
    std::vector<std::vector<uint8_t>> out;
    const std::string suffix = "-" + std::to_string(major(source)) + "-" + std::to_string(minor(source)) + ".bitmap";
    for (const std::string& name : trovtest::SplitLines(ShOutput("ls " + Quote(emu + "/pushes") + " 2>/dev/null"))) {
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string bytes = trovtest::ReadFile(emu + "/pushes/" + name);
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

int InSandbox(const std::string& dir, const std::function<int(Sandbox&)>& body) {
    Sandbox box;
    box.dir = dir;
    box.emu = dir + "/emu";
    mkdir(box.emu.c_str(), 0700);
    mkdir((dir + "/agent").c_str(), 0700);
    trovtest::WriteFile(box.emu + "/settings", "strict=1\nkeep_pushes=1\n");
    const std::string kit = trovtest::BuildDir() + "/linux-trov-client";
    int rc = trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID, [&]() -> int {
        // The snapshot nodes ("/dev/trovssbd<minor>", one name per loop
        // device, shared by every process of the machine) go into a layer of
        // our own over /dev, gone with the namespace.
        const std::string upper = dir + "/dev-upper", work = dir + "/dev-work";
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
            Sh("mount -t overlay overlay -o lowerdir=/dev,upperdir=" + Quote(upper) + ",workdir=" + Quote(work) +
               " /dev") != 0)
            return 91;
        setenv("TROVAGENT_STANDIN_DIR", (dir + "/agent").c_str(), 1);
        setenv(TROVCTLEMU_ENV, box.emu.c_str(), 1);
        setenv("TARGET_WORK_DIR", dir.c_str(), 1);
        if (Sh(Quote(kit + "/trovagent") + " start >/dev/null 2>&1") != 0) return 92;
        CloseLogFile();
        ZELInitLogger((dir + "/debug.log").c_str(), 4);
        g_device_inited_map.clear();
        cow_cache_host_devno = ~0ULL;
        int result = trovtest::RunInChild([&] { return body(box); });
        if (result != 0) {
            const std::string log = trovtest::ReadFile(dir + "/debug.log");
            fprintf(stderr, "debug log (%zu bytes), its end:\n%s\n", log.size(),
                    log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        }
        // Whatever a failed body left held goes.
        for (const std::string& dev : trovtest::SplitLines(
                 ShOutput("ls " + Quote(box.emu) + " | sed -n 's/^dev-\\([0-9]*\\)-\\([0-9]*\\)$/\\1:\\2/p'")))
            Sh(Quote(kit + "/trovctlemu") + " -d " + Quote(box.emu) + " reset " + dev + " >/dev/null 2>&1");
        return result;
    });
    return rc;
}

std::vector<uint8_t> ReadAt(const std::string& device, uint64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(done);
    return data;
}

bool IsPoison(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; i += TROVCTLEMU_POISON_LEN)
        if (memcmp(data + i, TROVCTLEMU_POISON, TROVCTLEMU_POISON_LEN) != 0) return false;
    return length > 0;
}

trovtest::ShResult CheckCopy(Fs fs, const std::vector<std::string>& devices) {
    switch (fs) {
    case Fs::Ext:
        return trovtest::ShCapture("e2fsck -fn " + Quote(devices[0]) + " 2>&1");
    case Fs::Xfs:
        return trovtest::ShCapture("xfs_repair -n " + Quote(devices[0]) + " 2>&1");
    case Fs::Btrfs:
        return trovtest::ShCapture(trovtest::kBtrfsCheck + Quote(devices[0]) + " 2>&1");
    case Fs::Reiser:
        return trovtest::ShCapture("echo Yes | reiserfsck --check " + Quote(devices[0]) + " 2>&1");
    }
    return {};
}

std::vector<uint8_t> FreshBitmap(const snapshot_ctl* ssctl) {
    std::vector<uint8_t> bits;
    if (ssctl->type == SNAPSHOT_FS_EXT) {
        extfs_fs* fs = trovextfs_fs_open(ssctl->snap_devname, 1024, 0);
        if (!fs) return bits;
        if (ssctl->cow_fibmap)
            trovextfs_blk_group_range_bitmap_flip(fs->bitmap, ssctl->cow_fibmap->blks, ssctl->cow_fibmap->blk_cnt, 0);
        bits.assign(fs->bitmap->bitmap, fs->bitmap->bitmap + fs->bitmap->bitmap_len);
        trovextfs_fs_close(fs);
    } else if (ssctl->type == SNAPSHOT_FS_XFS) {
        xfs_fs* fs = open_xfs_super_block(ssctl->snap_devname);
        if (!fs) return bits;
        if (fetch_xfs_bitmap(fs) == 0) {
            if (ssctl->cow_fibmap)
                xfs_flip_exception_from_bitmap(fs->bitmap, ssctl->cow_fibmap->blks, ssctl->cow_fibmap->blk_cnt, 0);
            bits.assign(fs->bitmap->bmp, fs->bitmap->bmp + fs->bitmap->bitmap_len);
        }
        free_xfs_fs(fs);
    }
    return bits;
}

}  // namespace voltest
