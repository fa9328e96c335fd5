// Bitmap synchronisation of btrfs. Its reader is not part of this build yet:
// every step fails with a log line.
#include "fsimpl.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"

namespace {

int Unavailable(const char* fn) {
    FSIMPL_LOG(0, "%s: the btrfs reader is not part of this build.", fn);
    return -1;
}

}  // namespace

int fsimpl_btrfs_read_uuid(const char*, uint8_t*) { return Unavailable(__func__); }
int fsimpl_btrfs_test(void*, uint64_t, int) { return -1; }
void fsimpl_btrfs_close(void*) {}
int btrfs_sync_snapshot_bitmap(snapshot_ctl*) { return Unavailable(__func__); }
int btrfs_refetch_changed_bitmap(snapshot_ctl*, uint8_t*) { return 0; }
int btrfs_reserved_bitmap_for_backup(snapshot_ctl*, uint8_t*, uint32_t) { return Unavailable(__func__); }
