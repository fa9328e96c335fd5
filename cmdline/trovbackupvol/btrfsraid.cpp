// The btrfs RAID profile check. The btrfs reader is not part of this build
// yet: every btrfs volume counts as supported until it is.
#include "btrfsraid.h"

#include "zellog.h"

int BtrfsRaidProfileRefused(const char* device) {
    ZEL_LOG(4, "%s: no btrfs profile check in this build, %s taken as supported.\n", __func__, device);
    return 0;
}
