// The kernel's extent-map interface (FS_IOC_FIEMAP) and the two older file
// block requests (FIBMAP, FIGETBSZ), without pulling in <linux/fs.h>, whose
// mount definitions clash with the C library's <sys/mount.h>.
#pragma once

#include <linux/fiemap.h>
#include <sys/ioctl.h>

#ifndef FIBMAP
#define FIBMAP _IO(0x00, 1)
#endif
#ifndef FIGETBSZ
#define FIGETBSZ _IO(0x00, 2)
#endif
#ifndef FS_IOC_FIEMAP
#define FS_IOC_FIEMAP _IOWR('f', 11, struct fiemap)
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(struct fiemap) == 32, "fiemap header is 32 bytes");
static_assert(sizeof(struct fiemap_extent) == 56, "fiemap extent is 56 bytes");
static_assert(offsetof(struct fiemap, fm_mapped_extents) == 20, "fiemap layout");
static_assert(offsetof(struct fiemap, fm_extent_count) == 24, "fiemap layout");
static_assert(offsetof(struct fiemap_extent, fe_flags) == 40, "fiemap extent layout");
static_assert(FS_IOC_FIEMAP == 0xC020660B, "FS_IOC_FIEMAP request number");
#endif
