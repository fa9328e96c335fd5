// The btrfs RAID profile check of the volume selection.
#pragma once

// 1 or more when the btrfs volume on device has a RAID10, RAID5 or RAID6
// profile on several member devices; 0 when the backup may proceed; -1 when
// its members cannot be read.
int BtrfsRaidProfileRefused(const char* device);
