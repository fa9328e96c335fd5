// Control interface of the snapshot block-device driver: the request codes of
// its control device "/dev/trovctl" and the records they carry, and the one
// request of the boot-recovery component's control device "/dev/instbmrctl".
//
// Every request is an ioctl whose code follows the Linux encoding: direction
// in bits 30-31, the record's size in bits 16-29, the type byte 0xD7 in bits
// 8-15 and the request number in bits 0-7. The records are laid out for the
// i386 program; the records that hold a pointer (readbuf, ctlparas) are 16
// bytes there and 24 bytes in the x86-64 build (pointer at offset 16), and
// their request codes carry that size.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

#define TROVCTL_DEVICE "/dev/trovctl"
#define TROVCTL_INSTBMR_DEVICE "/dev/instbmrctl"
#define TROVCTL_SNAPSHOT_DEVICE_FORMAT "/dev/trovssbd%d"
#define TROVCTL_IOC_TYPE 0xD7

// The Linux request-code encoding, spelled out so that the values do not
// depend on the host's headers.
#define TROVCTL_IOC_NONE 0u
#define TROVCTL_IOC_WRITE 1u  // the record goes to the driver
#define TROVCTL_IOC_READ 2u   // the driver fills the record
#define TROVCTL_IOC(dir, nr, size) \
    ((unsigned int)(((dir) << 30) | ((size) << 16) | (TROVCTL_IOC_TYPE << 8) | (nr)))
#define TROVCTL_IOC_DIR(code) (((unsigned int)(code) >> 30) & 3u)
#define TROVCTL_IOC_SIZE(code) (((unsigned int)(code) >> 16) & 0x3FFFu)
#define TROVCTL_IOC_NR(code) ((unsigned int)(code) & 0xFFu)
#define TROVCTL_IOC_TYPEOF(code) (((unsigned int)(code) >> 8) & 0xFFu)

#pragma pack(push, 1)

// Source device of IOCTL_INIT (8 bytes).
struct devno {
    uint32_t major;
    uint32_t minor;
};

// The driver's record of one volume (52 bytes, the same in both builds).
struct volinfo {
    int32_t mode;             // 0 before a take; -2: the driver holds the changed units since the last release
    uint8_t uuid[16];         // verify UUID (answer of IOCTL_GET_VERIFYINFO)
    int64_t volume_len;       // size of the source device in bytes
    uint64_t start_pos;       // neither set nor read by the program
    uint32_t trovssbd_major;  // snapshot block device (written by a take)
    uint32_t trovssbd_minor;  // 0 after a take: no snapshot was made
    uint32_t size4bit;        // bytes of the volume per bit of every driver bitmap
    uint32_t bitmap_len;      // length in bytes of the driver's bitmaps for this device
};

// A bitmap buffer handed to the driver (16 bytes in i386, 24 in x86-64).
struct readbuf {
    uint64_t start_pos;  // always 0
    uint32_t buflen;     // the buffer's length in bytes
#if UINTPTR_MAX > 0xFFFFFFFFu
    uint32_t pad;        // alignment of the pointer in the x86-64 layout
#endif
    uint8_t* buf;
};

// Release of a snapshot with the job's result (20 bytes).
struct resultinfo {
    int32_t result;    // 0 the job succeeded, 1 it failed or the snapshot is given up
    uint8_t uuid[16];  // verify UUID to keep for the device (all zero: none)
};

// The driver's tuning parameters (16 bytes in i386, 24 in x86-64).
struct ctlparas {
    int32_t queue_depth;
    int32_t pre_queue_depth;
    int32_t throughput;
#if UINTPTR_MAX > 0xFFFFFFFFu
    uint32_t pad;
#endif
    void* autorecovery_endio;
};

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(struct devno) == 8, "devno is 8 bytes");
static_assert(sizeof(struct volinfo) == 52, "volinfo is 52 bytes");
static_assert(offsetof(struct volinfo, uuid) == 4 && offsetof(struct volinfo, volume_len) == 20 &&
                  offsetof(struct volinfo, start_pos) == 28 && offsetof(struct volinfo, trovssbd_major) == 36 &&
                  offsetof(struct volinfo, trovssbd_minor) == 40 && offsetof(struct volinfo, size4bit) == 44 &&
                  offsetof(struct volinfo, bitmap_len) == 48,
              "volinfo layout");
static_assert(sizeof(struct resultinfo) == 20 && offsetof(struct resultinfo, uuid) == 4, "resultinfo layout");
static_assert(offsetof(struct readbuf, buflen) == 8, "readbuf layout");
static_assert(offsetof(struct ctlparas, throughput) == 8, "ctlparas layout");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(struct readbuf) == 24 && offsetof(struct readbuf, buf) == 16, "readbuf x86-64 layout");
static_assert(sizeof(struct ctlparas) == 24 && offsetof(struct ctlparas, autorecovery_endio) == 16,
              "ctlparas x86-64 layout");
#else
static_assert(sizeof(struct readbuf) == 16 && offsetof(struct readbuf, buf) == 12, "readbuf i386 layout");
static_assert(sizeof(struct ctlparas) == 16 && offsetof(struct ctlparas, autorecovery_endio) == 12,
              "ctlparas i386 layout");
#endif
#endif

// Record sizes of the two layouts (the emulation and the tests meet both).
#define TROVCTL_READBUF_SIZE_I386 16u
#define TROVCTL_READBUF_SIZE_X64 24u
#define TROVCTL_CTLPARAS_SIZE_I386 16u
#define TROVCTL_CTLPARAS_SIZE_X64 24u

// Request numbers.
#define TROVCTL_NR_INIT 2u
#define TROVCTL_NR_GET_VERIFYINFO 3u
#define TROVCTL_NR_CHECK_SNAPSHOT 4u
#define TROVCTL_NR_TAKE_SNAPSHOT 5u
#define TROVCTL_NR_SET_EXPBITMAP 6u
#define TROVCTL_NR_GET_INCRBITMAP 7u
#define TROVCTL_NR_RELEASE_SNAPSHOT 9u
#define TROVCTL_NR_GET_SNAPBITMAP 11u
#define TROVCTL_NR_TAKE_SNAPSHOT_NOFREEZE 14u
#define TROVCTL_NR_SET_CTLPARAS 15u
#define TROVCTL_NR_INSTBMR_GET_ENDIO 0x12u

// Request codes of this build.
#define IOCTL_INIT TROVCTL_IOC(TROVCTL_IOC_WRITE, TROVCTL_NR_INIT, sizeof(struct devno))
#define IOCTL_GET_VERIFYINFO TROVCTL_IOC(TROVCTL_IOC_READ, TROVCTL_NR_GET_VERIFYINFO, sizeof(struct volinfo))
#define IOCTL_CHECK_SNAPSHOT \
    TROVCTL_IOC(TROVCTL_IOC_READ | TROVCTL_IOC_WRITE, TROVCTL_NR_CHECK_SNAPSHOT, sizeof(struct volinfo))
#define IOCTL_TAKE_SNAPSHOT \
    TROVCTL_IOC(TROVCTL_IOC_READ | TROVCTL_IOC_WRITE, TROVCTL_NR_TAKE_SNAPSHOT, sizeof(struct volinfo))
#define IOCTL_SET_EXPBITMAP TROVCTL_IOC(TROVCTL_IOC_WRITE, TROVCTL_NR_SET_EXPBITMAP, sizeof(struct readbuf))
#define IOCTL_GET_INCRBITMAP TROVCTL_IOC(TROVCTL_IOC_WRITE, TROVCTL_NR_GET_INCRBITMAP, sizeof(struct readbuf))
#define IOCTL_RELEASE_SNAPSHOT \
    TROVCTL_IOC(TROVCTL_IOC_WRITE, TROVCTL_NR_RELEASE_SNAPSHOT, sizeof(struct resultinfo))
#define IOCTL_GET_SNAPBITMAP \
    TROVCTL_IOC(TROVCTL_IOC_READ | TROVCTL_IOC_WRITE, TROVCTL_NR_GET_SNAPBITMAP, sizeof(struct readbuf))
#define IOCTL_TAKE_SNAPSHOT_NOFREEZE \
    TROVCTL_IOC(TROVCTL_IOC_READ | TROVCTL_IOC_WRITE, TROVCTL_NR_TAKE_SNAPSHOT_NOFREEZE, sizeof(struct volinfo))
#define IOCTL_SET_CTLPARAS TROVCTL_IOC(TROVCTL_IOC_WRITE, TROVCTL_NR_SET_CTLPARAS, sizeof(struct ctlparas))
// Boot-recovery control device: the auto-recovery end-I/O address, 4 bytes
// in both builds (the x86-64 program reads them into a zeroed pointer).
#define IOCTL_INSTBMR_GET_ENDIO TROVCTL_IOC(TROVCTL_IOC_READ, TROVCTL_NR_INSTBMR_GET_ENDIO, 4u)

#ifdef __cplusplus
static_assert(IOCTL_INIT == 0x4008D702u && IOCTL_GET_VERIFYINFO == 0x8034D703u &&
                  IOCTL_CHECK_SNAPSHOT == 0xC034D704u && IOCTL_TAKE_SNAPSHOT == 0xC034D705u &&
                  IOCTL_RELEASE_SNAPSHOT == 0x4014D709u && IOCTL_TAKE_SNAPSHOT_NOFREEZE == 0xC034D70Eu &&
                  IOCTL_INSTBMR_GET_ENDIO == 0x8004D712u,
              "request codes of fixed-size records");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(IOCTL_SET_EXPBITMAP == 0x4018D706u && IOCTL_GET_INCRBITMAP == 0x4018D707u &&
                  IOCTL_GET_SNAPBITMAP == 0xC018D70Bu && IOCTL_SET_CTLPARAS == 0x4018D70Fu,
              "x86-64 request codes");
#else
static_assert(IOCTL_SET_EXPBITMAP == 0x4010D706u && IOCTL_GET_INCRBITMAP == 0x4010D707u &&
                  IOCTL_GET_SNAPBITMAP == 0xC010D70Bu && IOCTL_SET_CTLPARAS == 0x4010D70Fu,
              "i386 request codes");
#endif
#endif
