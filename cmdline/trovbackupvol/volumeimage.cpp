// Creating a volume image and saving its index.
#include "volumeimage.h"

#include <string.h>

#include <vector>

#include "morwen.h"
#include "trovbackupvol.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace {

// Room for a 4096-character path plus its terminator; a longer path is refused below rather than
// cut short.
constexpr size_t kImagePathSize = 4097;

// Writes the value's bytes at the offset in host byte order; memcpy allows an offset that is not
// aligned for T.
template <typename T>
void Put(UINT8* index, size_t offset, T value) {
    memcpy(index + offset, &value, sizeof value);
}

// A name into its field, without a terminator of its own: the cleared bytes
// after it end it.
void PutName(UINT8* index, size_t offset, size_t fieldSize, const char* name) {
    // A null name leaves the field as it is, cleared by the earlier memset.
    if (!name) return;
    // At most fieldSize - 1 bytes are copied, so the field's last byte stays zero and ends the
    // name; this relies on the index having been cleared first.
    memcpy(index + offset, name, strnlen(name, fieldSize - 1));
}

}  // namespace

int create_volume_image(ZELHandleStruct* handle, const char* target_path, UINT64 volume_len, UINT8* volume_id,
                        UINT8* own_id, int is_full) {
    char path[kImagePathSize] = {};
    // With a null target_path the path becomes "/FULL" or "/INCR". A return of n >= sizeof path
    // means snprintf truncated the path.
    const int n = snprintf(path, sizeof path, "%s/%s", target_path ? target_path : "", is_full ? "FULL" : "INCR");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        ZEL_LOG(0, "%s: image path under %s is too long.\n", __func__, target_path ? target_path : "");
        return -1;
    }
    ZELDiskCreateParams params;
    memset(&params, 0, sizeof params);
    // A null volume_id or own_id leaves its field zero from the memset.
    if (volume_id) memcpy(params.volumeID, volume_id, sizeof params.volumeID);
    params.diskType = ZEL_DISK_TYPE_VIX_MONOLITHIC_SPARSE;
    params.capacity = volume_len;
    params.createFlag = ZEL_DISK_CREATE;
    if (own_id) memcpy(params.uuid, own_id, sizeof params.uuid);
    params.isFull = is_full ? 1 : 0;
    params.diskIOCB = nullptr;
    if (ZELCreateVolumeImage(handle, path, &params) == 0) return 0;
    const int code = getZELLastError();
    ZEL_LOG(0, "%s: create volume image(%s) failed(%d)!\n", __func__, path, code);
    // The engine's stored code, or -1 when it stored none, so a failure never reads as 0.
    return code == 0 ? -1 : code;
}

int BuildImageIndex(const ImageIndexSource& source, const st_session& session, UINT8* index) {
    // The index stores the block size in 16 bits. For example, 4096 passes, while 0 or 65536 is
    // refused before anything is written.
    if (source.blockSize == 0 || source.blockSize > UINT16_MAX) {
        ZEL_LOG(0, "%s: the file system of %s has %u-byte blocks; the image index holds block sizes up to %u.\n",
                __func__, source.deviceName, source.blockSize, static_cast<unsigned>(UINT16_MAX));
        return -1;
    }
    // The bitmap length is stored in 32 bits, so a longer one is refused rather than cut.
    if (source.bitmapLen > UINT32_MAX) {
        ZEL_LOG(0, "%s: the bitmap of %s has %llu bytes; the image index holds lengths up to %u.\n", __func__,
                source.deviceName, static_cast<unsigned long long>(source.bitmapLen), UINT32_MAX);
        return -1;
    }
    memset(index, 0, ZEL_IMAGE_INDEX_SIZE);
    const UINT16 blockSize = static_cast<UINT16>(source.blockSize);
    Put<UINT64>(index, ZEL_INDEX_USED_BLOCKS, source.usedBlockCount);
    Put<UINT64>(index, ZEL_INDEX_DEVICE_SIZE, source.deviceSize);
    // Used bytes = block size × used blocks. For example, 4096 × 1000 blocks gives 4,096,000.
    Put<UINT64>(index, ZEL_INDEX_USED_BYTES, static_cast<UINT64>(blockSize) * source.usedBlockCount);
    PutName(index, ZEL_INDEX_MOUNT_POINT, 4097, source.mountPoint);
    PutName(index, ZEL_INDEX_DEVICE_NAME, 4097, source.deviceName);
    PutName(index, ZEL_INDEX_FS_TYPE, 129, source.fsType);
    Put<UINT16>(index, ZEL_INDEX_BLOCK_SIZE, blockSize);
    Put<UINT32>(index, ZEL_INDEX_BITMAP_LEN, static_cast<UINT32>(source.bitmapLen));
    Put<UINT64>(index, ZEL_INDEX_BITMAP_START, source.bitmapStart);
    Put<UINT64>(index, ZEL_INDEX_BITMAP_END, source.bitmapEnd);
    // Without a session GUID its 16 bytes stay zero.
    if (source.sessionGuid) memcpy(index + ZEL_INDEX_SESSION_GUID, source.sessionGuid, 16);
    // The address, as wide as a pointer of this build.
    Put<const UINT8*>(index, ZEL_INDEX_BITMAP, source.bitmap);
    ZEL_LOG(5, "%s: Index header length:%d, content length:%u\n", "set_image_index", ZEL_IMAGE_INDEX_SIZE,
            static_cast<unsigned>(source.bitmapLen));

    // The level is written only when compression is on; otherwise the field stays zero.
    if (session.compress_enable) Put<UINT32>(index, ZEL_INDEX_COMPRESS_LEVEL, static_cast<UINT32>(session.compress_level));
    if (session.encrypt_passwd_enable) {
        Put<UINT32>(index, ZEL_INDEX_ENCRYPTED, 1);
        const char* algo = nullptr;
        if (session.encrypt_algo_enable) {
            algo = session.encrypt_algo;
        } else {
            // An id below 1 means no default algorithm could be had. The index, already partly
            // filled, is then returned with -1.
            const int id = ZELGetDefaultEncryptAlgo();
            if (id < 1) {
                ZEL_LOG(0, "%s: Get Default Encryption Algo failed.\n", "set_image_index");
                return -1;
            }
            algo = ZELGetEncryptAlgoName(id);
        }
        // At most 127 bytes of the name are copied, leaving the cleared byte after them as its
        // end.
        if (algo) memcpy(index + ZEL_INDEX_ENCRYPT_ALGO, algo, strnlen(algo, 127));
    }
    return 0;
}

int SaveImageIndex(ZELHandleStruct* handle, const ImageIndexSource& source) {
    // The vector's elements start zeroed and sized to the whole record.
    std::vector<UINT8> index(ZEL_IMAGE_INDEX_SIZE);
    // A record that cannot be built is never handed to the engine.
    if (BuildImageIndex(source, g_backupvol_param.session, index.data()) != 0) return -1;
    if (ZELSaveImageIndex(handle, index.data()) != 0) {
        ZEL_LOG(0, "%s: ZELSaveImageIndex return error!\n", "set_image_index");
        return -1;
    }
    return 0;
}
