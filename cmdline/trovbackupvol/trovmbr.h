// The boot record of the disk that holds the root or boot file system, for
// systems that boot with GRUB legacy: the disk's own sector 0 when it is a
// stage1 that loads stage2 directly, else GRUB's stage1 file pointed at an
// embedded stage1.5, together with the stage1.5 image of the file system.
// No job step calls these. Errors are reported on standard error, each line
// prefixed with its source line and file name ("%4d:%-20s ").
#pragma once

#include <stddef.h>

#include <string>

// A boot sector, and the stage1.5 image of a boot record.
constexpr int kBootSectorSize = 512;
constexpr int kStage15Size = 10240;

// Where GRUB's files lie (the "layout" below): under "/boot/grub" of the
// root file system, or under "/grub" of a file system mounted on "/boot".
constexpr int kBootLayoutBootDir = 0;
constexpr int kBootLayoutRoot = 1;

// The file-system kind of the boot mount: 1 reiserfs, 0 anything else.
constexpr int kBootKindOther = 0;
constexpr int kBootKindReiserfs = 1;

// The boot record of dev, which must be mounted on "/" (with no separate
// "/boot") or on "/boot". For a first partition whose disk's sector 0 is a
// stage1 that loads stage2 directly, that sector goes into mbr and
// *stage15Size becomes 0. Otherwise mbr receives "/boot/grub/stage1" pointed
// at an embedded stage1.5, stage15 the stage1.5 image of the program's own
// directory (at least kStage15Size bytes, *stage15Size on entry) with the
// paths of stage2 and the menu for the layout, and *stage15Size becomes
// kStage15Size. The sector is shown on standard error in hexdump -C form.
// 0; 1 when dev does not hold the GRUB files (TROVCheckBootable); -1.
int TROVReadMBR(const char* dev, unsigned char* mbr, int mbrSize, unsigned char* stage15, int* stage15Size);

// Finds dev in "/etc/mtab": 0 with *layout set when it holds the GRUB
// files (mounted on "/" with no other device on "/boot", or mounted on
// "/boot"); 1 when it does not; -1 when the mount table cannot be read.
// *kind is 1 when one of those mounts of dev is reiserfs, else 0.
int TROVCheckBootable(const char* dev, int* kind, int* layout);

// 1 when dev (resolved through links) names a first partition: it ends in
// "1" preceded by a lowercase letter (sda1, xvda1, md1), but not in "p1"
// after a digit (c0d0p1, nvme0n1p1); 0 another device; -1 for a missing
// name or a device that does not exist.
int TROVIsBootFirstPartition(const char* dev);

// Sector 0 of the disk of partition dev (resolved through links, cut at its
// first digit: sda1 gives sda) into buf (at least kBootSectorSize bytes).
// 0 when all 512 bytes were read; -1.
int TROVLoadNativeMBR(const char* dev, unsigned char* buf, int size);

// 1 when sector is a GRUB stage1 that loads stage2 directly (jump 0xEB
// 0x48, stage2 address 0x8000, stage2 segment 0x0800); else 0.
int TROVIsExpectedStage1(const unsigned char* sector, int size);

// "/boot/grub/stage1" into buf (at least kBootSectorSize bytes; the rest of
// the sector zeroed), pointed at a stage1.5 embedded from sector 1 (stage2
// address 0x2000, sector 1, segment 0x0200). dev is not read. 0 (also for
// a null buf, nothing read); -1.
int TROVLoadStage1(const char* dev, unsigned char* buf, int size);

// The stage1.5 image of the program's own directory, "stage1_5_reiserfs.img"
// for kind 1, else "stage1_5_e2fs.img", into buf (at least kStage15Size
// bytes; the rest zeroed), with "<dir>/stage2 <dir>/menu.lst" of the layout
// written at byte 539. Only a regular file owned by root that no one else
// may write is read. 0 (also for a null buf, nothing read); -1.
int TROVLoadStage15(int kind, unsigned char* buf, int size, int layout);

// Shows the 512 bytes of sector on standard error in hexdump -C form and,
// when path is given, writes them to a new file there (mode 0600; an
// existing file or link is left alone and nothing is written).
void TROVDumpMBRToFile(const unsigned char* sector, const char* path);

// 1 for a "/dev/hd" device, 2 for a "/dev/sd" device (resolved through
// links), 0 otherwise.
int TROVGetHDType(const char* dev);

// The hexdump -C -v layout of data: lines of an eight-digit offset, sixteen
// bytes in hexadecimal and the same bytes as text, then the final offset.
std::string FormatHexDump(const unsigned char* data, size_t size);
