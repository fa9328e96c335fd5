// Opening a member device's volume image for writing: the engine creates
// the image ("FULL" for a full backup, "INCR" for an incremental or verify
// one, under the volume's target directory) and then saves its index
// record, the fixed 16,384-byte description of the device (names, sizes,
// block size, the job's compression and encryption, the session GUID and
// the address of the used-block bitmap). Both come once per device, in that
// order, before the writer.
#pragma once

#include <stdint.h>

#include "libzel.h"
#include "zelutil.h"

// Creates the image "FULL" (is_full non-zero) or "INCR" under target_path
// for a device of volume_len bytes: 0, or the engine's error code (-1 when
// it stored none).
int create_volume_image(ZELHandleStruct* handle, const char* target_path, UINT64 volume_len, UINT8* volume_id,
                        UINT8* own_id, int is_full);

// What an image's index describes.
struct ImageIndexSource {
    UINT64 usedBlockCount = 0;
    UINT64 deviceSize = 0;       // bytes
    const char* mountPoint = "";
    const char* deviceName = "";
    const char* fsType = "";
    UINT32 blockSize = 0;        // must fit 16 bits
    UINT64 bitmapLen = 0;        // bytes; must fit 32 bits
    UINT64 bitmapStart = 0;
    UINT64 bitmapEnd = 0;
    const UINT8* bitmap = nullptr;  // the full used-block bitmap; stays valid until the image is closed
    const UINT8* sessionGuid = nullptr;  // 16 bytes
};

// Fills index (ZEL_IMAGE_INDEX_SIZE bytes) from the source and the job's
// session settings: 0, or -1 (logged) for a block size or bitmap length the
// record cannot hold, or when the job encrypts without naming an algorithm
// and the default cannot be had.
int BuildImageIndex(const ImageIndexSource& source, const st_session& session, UINT8* index);

// Builds the index with the job's parameters and saves it with the engine
// for the image just created: 0 or -1.
int SaveImageIndex(ZELHandleStruct* handle, const ImageIndexSource& source);

struct snapshot_ctl;

// What a member's record gives the index: its names, sizes and block
// size, its session GUID (own_id) and its used-block bitmap, the full one
// (src_bitmap) when an incremental backup has narrowed `bitmap`.
ImageIndexSource IndexSourceOf(const snapshot_ctl* ssctl);

// SaveImageIndex for a member's record: 0 or -1 (also for a missing record).
int set_image_index(ZELHandleStruct* handle, snapshot_ctl* ssctl);
