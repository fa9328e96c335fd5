// The file-system readers as the kind table calls them: a handle of the
// kind behind void*.
#pragma once

#include <stdint.h>

int fsimpl_reiser_read_uuid(const char* device, uint8_t uuid[16]);
int fsimpl_reiser_test(void* fs, uint64_t block, int limit);
void fsimpl_reiser_close(void* fs);
int fsimpl_xfs_read_uuid(const char* device, uint8_t uuid[16]);
int fsimpl_xfs_test(void* fs, uint64_t block, int limit);
void fsimpl_xfs_close(void* fs);
int fsimpl_btrfs_read_uuid(const char* device, uint8_t uuid[16]);
int fsimpl_btrfs_test(void* fs, uint64_t block, int limit);
void fsimpl_btrfs_close(void* fs);
