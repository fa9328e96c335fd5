// trovimage restore: the whole volume of an image, through its chain, into a
// file or onto a block device.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "store/files.h"
#include "store/qcow2_reader.h"
#include "trovcpp/unique_fd.h"
#include "imagetool.h"

namespace trovimage {

namespace {

constexpr size_t kPiece = 4u << 20;

bool AllZero(const uint8_t* p, size_t n) {
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

int WriteAll(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w == 0 ? EIO : errno;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

}  // namespace

int Restore(const std::string& point, const std::string& which, const std::string& out) {
    zelstore::PointInfo state;
    if (!ReadPoint(point, point, &state)) return 1;
    if (state.state != zelstore::PointState::Closed) {
        Problem("%s is no complete recovery point", point.c_str());
        return 1;
    }
    zelstore::ImageInfo info;
    if (!FindImage(point, which, &info)) return 1;
    std::unique_ptr<zelstore::Qcow2Reader> reader;
    std::string why;
    if (zelstore::Qcow2Reader::Open(zelstore::ImagePath(point, info.name), reader, &why) != 0) {
        Problem("%s", why.c_str());
        return 1;
    }
    const uint64_t capacity = reader->capacity();

    struct stat st;
    bool device = stat(out.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    trov::UniqueFd fd(open(out.c_str(), device ? (O_WRONLY | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC), 0644));
    if (!fd) {
        Problem("cannot open %s: %s", out.c_str(), strerror(errno));
        return 1;
    }
    if (device) {
        uint64_t size = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &size) != 0 || size < capacity) {
            Problem("%s holds %s, the volume needs %s", out.c_str(), HumanSize(size).c_str(),
                    HumanSize(capacity).c_str());
            return 1;
        }
    } else if (ftruncate(fd.get(), static_cast<off_t>(capacity)) != 0) {
        Problem("cannot size %s: %s", out.c_str(), strerror(errno));
        return 1;
    }

    std::vector<uint8_t> buf(kPiece);
    Progress progress("restore", capacity);
    const uint64_t cluster = reader->clusterSize();
    for (uint64_t offset = 0; offset < capacity;) {
        // Into a new file, what nothing in the chain stores stays a hole:
        // the walk goes from one stored cluster to the next by the tables.
        if (!device) {
            uint64_t next = 0;
            if (int rc = reader->NextStored(offset / cluster, &next)) {
                Problem("%s: %s", reader->path().c_str(), strerror(rc));
                return 1;
            }
            if (next >= (capacity + cluster - 1) / cluster) break;
            offset = std::max(offset, next * cluster);
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, capacity - offset));
        if (int rc = reader->Read(offset, buf.data(), n)) {
            Problem("reading %s at %llu: %s", reader->path().c_str(), static_cast<unsigned long long>(offset),
                    strerror(rc));
            return 1;
        }
        // Into a file, runs of zeros stay holes; a device gets every byte.
        for (size_t at = 0; at < n;) {
            size_t step = static_cast<size_t>(std::min<uint64_t>(cluster, n - at));
            if (!device && AllZero(buf.data() + at, step)) {
                at += step;
                continue;
            }
            size_t end = at + step;
            while (end < n && (device || !AllZero(buf.data() + end, std::min<size_t>(cluster, n - end))))
                end += std::min<size_t>(cluster, n - end);
            if (int rc = WriteAll(fd.get(), buf.data() + at, end - at, offset + at)) {
                Problem("writing %s: %s", out.c_str(), strerror(rc));
                return 1;
            }
            at = end;
        }
        offset += n;
        progress.Advance(offset);
    }
    if (fsync(fd.get()) != 0 || fd.close() != 0) {
        Problem("flushing %s: %s", out.c_str(), strerror(errno));
        return 1;
    }
    progress.Finish();
    printf("restored %s (%s) of %s to %s\n", info.name.c_str(), HumanSize(capacity).c_str(), point.c_str(), out.c_str());
    return 0;
}

}  // namespace trovimage
