#include "trovimage.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "trovtest.h"

namespace trovtest {

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void MakeSparseFile(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot make sparse file " + path);
    }
    close(fd);
}

std::vector<FsMapSection> ParseFsMap(const std::string& text) {
    std::vector<FsMapSection> sections;
    for (const std::string& line : SplitLines(text)) {
        if (line.find("type=") != std::string::npos) {
            FsMapSection s;
            std::istringstream in(line);
            for (std::string field; in >> field;) {
                size_t eq = field.find('=');
                if (eq == std::string::npos) return {};
                std::string key = field.substr(0, eq), value = field.substr(eq + 1);
                if (key == "device") s.device = value;
                else if (key == "type") s.type = value;
                else if (key == "block_size") s.blockSize = std::stoull(value);
                else if (key == "blocks") s.blocks = std::stoull(value);
                else return {};
            }
            sections.push_back(s);
            continue;
        }
        BlockRun run;
        char extra;
        if (sections.empty() ||
            sscanf(line.c_str(), "%llu %llu%c", (unsigned long long*)&run.first,
                   (unsigned long long*)&run.count, &extra) != 2) {
            return {};
        }
        sections.back().runs.push_back(run);
    }
    return sections;
}

std::vector<BlockRun> PartcloneUsedRuns(const std::string& image, uint64_t blockSize,
                                        const std::string& work, const std::string& tool) {
    std::string domain = work + "/partclone.domain";
    unlink(domain.c_str());
    std::string cmd = tool + " -D -q -s " + Quote(image) + " -O " + Quote(domain) + " -L " +
                      Quote(work + "/partclone.log") + " >/dev/null 2>&1";
    if (Sh(cmd) != 0) throw std::runtime_error(tool + " failed on " + image);
    std::vector<BlockRun> runs;
    for (const std::string& line : SplitLines(ReadFile(domain))) {
        unsigned long long pos, size;
        char status;
        if (sscanf(line.c_str(), "0x%llx 0x%llx %c", &pos, &size, &status) != 3 || status != '+') continue;
        if (pos % blockSize || size % blockSize) throw std::runtime_error("partclone run not in blocks");
        BlockRun run{pos / blockSize, size / blockSize};
        if (!runs.empty() && runs.back().first + runs.back().count == run.first) {
            runs.back().count += run.count;
        } else {
            runs.push_back(run);
        }
    }
    return runs;
}

std::vector<BlockRun> NaiveBitRuns(const unsigned char* bits, uint64_t nbits) {
    std::vector<BlockRun> runs;
    for (uint64_t b = 0; b < nbits; ++b) {
        if (!((bits[b >> 3] >> (b & 7)) & 1)) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == b) {
            ++runs.back().count;
        } else {
            runs.push_back({b, 1});
        }
    }
    return runs;
}

std::vector<BlockRun> AddBlocks(std::vector<BlockRun> runs, const std::vector<uint64_t>& blocks) {
    for (uint64_t b : blocks) runs.push_back({b, 1});
    std::sort(runs.begin(), runs.end(), [](const BlockRun& a, const BlockRun& b) { return a.first < b.first; });
    std::vector<BlockRun> merged;
    for (const BlockRun& run : runs) {
        if (!merged.empty() && merged.back().first + merged.back().count >= run.first) {
            uint64_t end = std::max(merged.back().first + merged.back().count, run.first + run.count);
            merged.back().count = end - merged.back().first;
        } else {
            merged.push_back(run);
        }
    }
    return merged;
}

::testing::AssertionResult SameBytes(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                         << i;
}

namespace {

// Offset of the next data at or after offset, or size when only holes
// follow.
uint64_t NextData(int fd, uint64_t offset, uint64_t size) {
    off_t next = lseek(fd, (off_t)offset, SEEK_DATA);
    return next < 0 ? size : (uint64_t)next;
}

}  // namespace

std::vector<uint8_t> ChangedUnits(const std::string& before, const std::string& after, uint64_t unitBytes,
                                  size_t* changed) {
    int a = open(before.c_str(), O_RDONLY);
    int b = open(after.c_str(), O_RDONLY);
    struct stat sa, sb;
    if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_size != sb.st_size) {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        throw std::runtime_error("cannot compare " + before + " with " + after);
    }
    const uint64_t size = (uint64_t)sb.st_size;
    const uint64_t units = (size + unitBytes - 1) / unitBytes;
    std::vector<uint8_t> bits((size_t)((units + 7) / 8), 0);
    std::vector<char> ba(unitBytes), bb(unitBytes);
    *changed = 0;
    for (uint64_t u = 0; u < units;) {
        uint64_t offset = u * unitBytes;
        // Skip what is a hole in both files.
        uint64_t next = std::min(NextData(a, offset, size), NextData(b, offset, size));
        if (next >= offset + unitBytes) {
            u = next / unitBytes;
            continue;
        }
        size_t len = (size_t)std::min(unitBytes, size - offset);
        if (pread(a, ba.data(), len, (off_t)offset) != (ssize_t)len ||
            pread(b, bb.data(), len, (off_t)offset) != (ssize_t)len) {
            close(a);
            close(b);
            throw std::runtime_error("cannot read " + before + " or " + after);
        }
        if (memcmp(ba.data(), bb.data(), len) != 0) {
            bits[u / 8] |= (uint8_t)(1 << (u % 8));
            ++*changed;
        }
        ++u;
    }
    close(a);
    close(b);
    return bits;
}

void CopyRuns(const std::string& src, const std::string& dst, const std::vector<BlockRun>& runs,
              uint64_t blockSize) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + src);
    MakeSparseFile(dst, (uint64_t)st.st_size);
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY);
    std::vector<char> buf(1 << 20);
    bool ok = in >= 0 && out >= 0;
    for (const BlockRun& run : runs) {
        uint64_t offset = run.first * blockSize;
        uint64_t left = run.count * blockSize;
        while (ok && left > 0) {
            size_t chunk = left < buf.size() ? (size_t)left : buf.size();
            ok = pread(in, buf.data(), chunk, (off_t)offset) == (ssize_t)chunk &&
                 pwrite(out, buf.data(), chunk, (off_t)offset) == (ssize_t)chunk;
            offset += chunk;
            left -= chunk;
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) throw std::runtime_error("copying blocks of " + src + " failed");
}

ShResult ShCapture(const std::string& command) {
    ShResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<std::string> LoopsOverTmp(const std::function<bool(const std::string&)>& wanted) {
    struct stat tmp;
    if (stat("/tmp", &tmp) != 0) return {};
    const std::string dev = std::to_string(major(tmp.st_dev)) + ":" + std::to_string(minor(tmp.st_dev));
    std::vector<std::string> loops;
    for (const std::string& line : SplitLines(ShOutput("losetup -l -n -O NAME,BACK-MAJ:MIN,BACK-FILE"))) {
        std::istringstream in(line);
        std::string name, backing, file;
        in >> name >> backing >> std::ws;
        std::getline(in, file);  // the rest of the line: a path may hold blanks
        if (backing == dev && (!wanted || wanted(file))) loops.push_back(name);
    }
    return loops;
}

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, unsigned sectorSize) {
    std::string at = offset ? "-o " + std::to_string(offset) + " " : "";
    if (sectorSize) at += "--sector-size " + std::to_string(sectorSize) + " ";
    ShResult r = ShCapture("losetup -f --show " + at + Quote(image));
    if (r.status != 0) throw std::runtime_error("losetup failed: " + r.output);
    path_ = r.output.substr(0, r.output.find('\n'));
}

LoopDevice::~LoopDevice() {
    if (!path_.empty() && Sh("losetup -d " + Quote(path_)) != 0) {
        fprintf(stderr, "could not detach %s\n", path_.c_str());
    }
}

}  // namespace trovtest
