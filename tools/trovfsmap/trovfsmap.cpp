// trovfsmap [--type ext|reiserfs|xfs|btrfs] PATH [PATH...]
//
// Prints the used blocks of the file system on each PATH as the backup's
// readers see them: a header line "type=... block_size=... blocks=...", then
// one line "<first block> <count>" per maximal run of used blocks. With
// several PATHs each header starts with "device=<PATH> ". Several btrfs
// PATHs are the members of one volume (in any order): one section each.
// Everything is read before anything is printed; on failure one line goes to
// standard error and the exit status is non-zero.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "fsmap.h"
#include "trovcpp/unique_fd.h"
#include "trovfsbits.h"
#include "zellog.h"

namespace {

using trovfsmap::MappedVolume;

const char kUsage[] = "usage: trovfsmap [--type ext|reiserfs|xfs|btrfs] PATH [PATH...]\n";

struct Reader {
    const char* type;
    trovfsmap::Mapper map;  // null: not supported yet
};

const Reader kReaders[] = {
    {"ext", trovfsmap::MapExt},
    {"reiserfs", trovfsmap::MapReiserfs},
    {"xfs", trovfsmap::MapXfs},
    {"btrfs", trovfsmap::MapBtrfs},
};

const Reader* FindReader(const std::string& type) {
    for (const Reader& r : kReaders) {
        if (type == r.type) return &r;
    }
    return nullptr;
}

bool HasBytes(const std::vector<unsigned char>& buf, size_t offset, const char* text, size_t len) {
    return buf.size() >= offset + len && memcmp(buf.data() + offset, text, len) == 0;
}

// Tells the file-system family from its signature; "" with *why set when
// the path cannot be read or carries no known signature.
std::string ProbeType(const std::string& path, std::string* why) {
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *why = std::string("cannot open: ") + strerror(errno);
        return {};
    }
    std::vector<unsigned char> buf(65536 + 4096);
    size_t have = 0;
    while (have < buf.size()) {
        ssize_t n = pread(fd.get(), buf.data() + have, buf.size() - have, (off_t)have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read: ") + strerror(errno);
            return {};
        }
        if (n == 0) break;
        have += (size_t)n;
    }
    buf.resize(have);
    unsigned extMagic = buf.size() >= 1082 ? (unsigned)(buf[1080] | buf[1081] << 8) : 0;
    if (extMagic == 0xEF53 || extMagic == 0xEF51) return "ext";
    if (HasBytes(buf, 0, "XFSB", 4)) return "xfs";
    if (HasBytes(buf, 65536 + 64, "_BHRfS_M", 8)) return "btrfs";
    if (HasBytes(buf, 65536 + 52, "ReIsEr", 6) || HasBytes(buf, 8192 + 52, "ReIsEr", 6)) return "reiserfs";
    *why = "unknown file system (no ext2/3/4, reiserfs, xfs or btrfs signature)";
    return {};
}

// Opening a FIFO would wait for a writer, reading a terminal for input.
bool IsStream(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

// True when the PATHs are the members of one btrfs volume: btrfs forced, or
// found on one of them.
bool IsBtrfsVolume(const std::vector<std::string>& paths, const std::string& forcedType) {
    if (!forcedType.empty()) return forcedType == "btrfs" && paths.size() > 1;
    std::string ignored;
    for (const std::string& path : paths) {
        if (!IsStream(path) && ProbeType(path, &ignored) == "btrfs") return paths.size() > 1;
    }
    return false;
}

std::unique_ptr<MappedVolume> MapPath(const std::string& path, const std::string& forcedType,
                                      std::string* why) {
    if (IsStream(path)) {
        *why = "not a block device or image file";
        return nullptr;
    }
    std::string type = forcedType.empty() ? ProbeType(path, why) : forcedType;
    if (type.empty()) return nullptr;
    const Reader* reader = FindReader(type);
    if (!reader->map) {
        *why = type + " volumes are not supported yet";
        return nullptr;
    }
    return reader->map(path, why);
}

// Buffered writer of the map lines.
class Output {
public:
    void Text(const std::string& s) {
        buf_ += s;
        FlushIfFull();
    }
    void Run(uint64_t first, uint64_t count) {
        char line[48];
        char* p = std::to_chars(line, line + 20, first).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 20, count).ptr;
        *p++ = '\n';
        buf_.append(line, (size_t)(p - line));
        FlushIfFull();
    }
    bool Finish() {
        Write();
        return ok_ && fflush(stdout) == 0 && !ferror(stdout);
    }

private:
    void FlushIfFull() {
        if (buf_.size() >= (1u << 20)) Write();
    }
    void Write() {
        if (!buf_.empty() && fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size()) ok_ = false;
        buf_.clear();
    }
    std::string buf_;
    bool ok_ = true;
};

// Keeps the debug log out of the map: never echoed to standard output, and
// not written at all unless a log directory or level is asked for.
void QuietDebugLog() {
    setenv("ZEL_LOG_TO_CONSOLE", "0", 1);
    if (!getenv("ZEL_LOG_BASE_DIR") && !getenv("ZEL_LOG_DEBUG_LEVEL")) {
        setenv("ZEL_LOG_DEBUG_LEVEL", "-1", 1);
    }
    ZELInitLogger("trovfsmap.log", -1);
}

int Fail(const std::string& path, const std::string& why) {
    fprintf(stderr, "trovfsmap: %s: %s\n", path.c_str(), why.c_str());
    return 1;
}

}  // namespace

namespace trovfsmap {

void EmitBitmapRuns(const unsigned char* bits, uint64_t firstBlock, uint64_t nbits, const RunSink& sink) {
    uint64_t pos = trovfs::FindBit(bits, 0, nbits, true);
    // Blocks in front of the bitmap (the boot block of 1 KiB volumes) count
    // as used and join a run that starts right behind them.
    if (firstBlock > 0) {
        uint64_t end = pos == 0 ? trovfs::FindBit(bits, 0, nbits, false) : 0;
        sink(0, firstBlock + end);
        pos = trovfs::FindBit(bits, end, nbits, true);
    }
    while (pos < nbits) {
        uint64_t end = trovfs::FindBit(bits, pos, nbits, false);
        sink(firstBlock + pos, end - pos);
        pos = trovfs::FindBit(bits, end, nbits, true);
    }
}

}  // namespace trovfsmap

int main(int argc, char** argv) {
    QuietDebugLog();
    std::string type;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--type" && i + 1 < argc) {
            type = argv[++i];
        } else if (arg.rfind("--type=", 0) == 0) {
            type = arg.substr(7);
        } else if (arg == "--") {
            for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "trovfsmap: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (!type.empty() && !FindReader(type)) {
        fprintf(stderr, "trovfsmap: unknown type %s\n%s", type.c_str(), kUsage);
        return 2;
    }
    if (paths.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    std::vector<std::unique_ptr<MappedVolume>> volumes;
    if (IsBtrfsVolume(paths, type)) {
        for (const std::string& path : paths) {
            if (IsStream(path)) return Fail(path, "not a block device or image file");
        }
        std::string failed, why;
        volumes = trovfsmap::MapBtrfsMembers(paths, &failed, &why);
        if (volumes.empty()) return Fail(failed, why.empty() ? "cannot read the file system" : why);
    }
    for (size_t i = volumes.size(); i < paths.size(); ++i) {
        std::string why;
        std::unique_ptr<MappedVolume> volume = MapPath(paths[i], type, &why);
        if (!volume) return Fail(paths[i], why.empty() ? "cannot read the file system" : why);
        volumes.push_back(std::move(volume));
    }

    Output out;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const MappedVolume& v = *volumes[i];
        std::string header = paths.size() > 1 ? "device=" + paths[i] + " " : "";
        header += "type=" + v.TypeName() + " block_size=" + std::to_string(v.BlockSize()) +
                  " blocks=" + std::to_string(v.Blocks()) + "\n";
        out.Text(header);
        v.ForEachUsedRun([&](uint64_t first, uint64_t count) { out.Run(first, count); });
    }
    if (!out.Finish()) {
        fprintf(stderr, "trovfsmap: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
