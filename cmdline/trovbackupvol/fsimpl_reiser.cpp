// Bitmap synchronisation of reiserfs. Its reader is not part of this build yet:
// every step fails with a log line.
#include "fsimpl.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"

namespace {

int Unavailable(const char* fn) {
    FSIMPL_LOG(0, "%s: the reiserfs reader is not part of this build.", fn);
    return -1;
}

}  // namespace

int fsimpl_reiser_read_uuid(const char*, uint8_t*) { return Unavailable(__func__); }
int fsimpl_reiser_test(void*, uint64_t, int) { return -1; }
void fsimpl_reiser_close(void*) {}
int reiser_sync_snapshot_bitmap(snapshot_ctl*) { return Unavailable(__func__); }
int reiser_refetch_changed_bitmap(snapshot_ctl*, uint8_t*) { return Unavailable(__func__); }
int convert_group_range_bmp_to_trov_reiser(reiserfs_fs*, uint32_t, extfs_blk_no_range*, uint8_t*, uint32_t) {
    return Unavailable(__func__);
}
