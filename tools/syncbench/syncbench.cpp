// syncbench: runs the bitmap synchronisation of the backup program on a
// volume (a device or an image file) as it runs on a snapshot device, with
// the unit bitmap all set as after a take, and a driver of its own in place
// of the control device that keeps a copy of every push. No snapshot is
// taken and nothing is written.
//
//   syncbench [--count] ext|reiserfs|xfs|btrfs PATH [UNIT_BYTES]
//
// Prints one line: the kind, block size, the pushes and the units left set;
// with --count also the used blocks of the record's bitmap (as the writers
// would copy them), counted after the synchronisation.
// Exit status 0, or 1 with a message when the synchronisation fails.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fsimpl.h"
#include "snapshot.h"
#include "trovcpp/unique_fd.h"
#include "trovctl_seam.h"

namespace {

// The driver: every push is copied, as a driver takes the bitmap in.
struct Recorder {
    uint64_t pushes = 0;
    std::vector<uint8_t> last;
};

Recorder& Driver() {
    static Recorder recorder;
    return recorder;
}

uint64_t DeviceBytes(const char* path) {
    trov::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    off_t end = lseek(fd.get(), 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

int Usage() {
    fprintf(stderr, "usage: syncbench [--count] ext|reiserfs|xfs|btrfs PATH [UNIT_BYTES]\n");
    return 2;
}

}  // namespace

int trovctl_open(const char*, int) { return eventfd(0, EFD_CLOEXEC); }

int trovctl_close(int fd) { return close(fd); }

int trovctl_ioctl(int, unsigned long request, void* arg) {
    if (TROVCTL_IOC_NR(request) == TROVCTL_NR_SET_EXPBITMAP) {
        const readbuf* rb = static_cast<const readbuf*>(arg);
        Driver().last.assign(rb->buf, rb->buf + rb->buflen);
        ++Driver().pushes;
    }
    return 0;
}

int main(int argc, char** argv) {
    const bool count = argc > 1 && strcmp(argv[1], "--count") == 0;
    if (count) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4) return Usage();
    const uint32_t unit = argc == 4 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)) : 65536;
    const uint64_t bytes = DeviceBytes(argv[2]);
    if (unit == 0 || bytes == 0 || strlen(argv[2]) >= sizeof(snapshot_ctl::snap_devname)) return Usage();

    SnapshotCtlPtr record(new snapshot_ctl);
    const snapshot_fs_kind& kind = snapshot_fs_kind_by_name(argv[1]);
    record->type = kind.type;
    snprintf(record->snap_devname, sizeof record->snap_devname, "%s", argv[2]);
    record->snap_size4bit = unit;
    record->snap_bitmap_len = (bytes + 8ULL * unit - 1) / (8ULL * unit);
    record->snap_bitmap = static_cast<uint8_t*>(malloc(record->snap_bitmap_len));
    if (!record->snap_bitmap) return 1;
    memset(record->snap_bitmap, 0xFF, record->snap_bitmap_len);
    record->ctl_fd = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);

    if (kind.sync_snapshot_bitmap(record.get()) != 0) {
        fprintf(stderr, "syncbench: the %s synchronisation of %s failed\n", kind.name, argv[2]);
        return 1;
    }
    uint64_t set = 0;
    for (size_t i = 0; i < Driver().last.size(); i += 8) {
        uint64_t word = 0;
        memcpy(&word, Driver().last.data() + i, std::min<size_t>(8, Driver().last.size() - i));
        set += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    printf("type=%s block_size=%u pushes=%llu units_set=%llu/%llu", kind.name, record->block_size,
           static_cast<unsigned long long>(Driver().pushes), static_cast<unsigned long long>(set),
           static_cast<unsigned long long>(record->snap_bitmap_len * 8));
    if (count) {
        volinfo info{};
        info.size4bit = unit;
        printf(" used_blocks=%llu", static_cast<unsigned long long>(get_used_block_count(&info, record.get())));
    }
    printf("\n");
    return 0;
}
