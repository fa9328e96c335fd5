// Interface of the backup engine library libzel: engine connections,
// recovery points and recovery sets, volume images with their index, block
// reads and writes, asynchronous memory chunks, job statistics, the parent
// recovery point's access, and the catalogue and key-file functions.
//
// Conventions:
//  - Every int result is 0 on success. After a failure the engine has stored
//    its code with setZELLastError (read it with getZELLastError, zeljobstate.h;
//    0 there counts as -1). Codes told apart by callers are named below; other
//    failures store an errno value (28 = no space left on the destination) or
//    one of the ZEL_RC_* codes of this engine.
//  - Records marked "crosses files" are packed and identical in the i386 and
//    x86-64 builds; the others are in-process records in the natural layout
//    of the build.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "jobbase.h"
#include "zel_basic_types.h"

#define ZEL_ENGINE_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

// ZELCreateRecoveryPoint: the recovery point was made; its name is the start
// of the newest recovery set already, so check the recovery-set list.
#define ZEL_RC_RECOVERY_SET_CHECK 1001
// ZELUpdateRecoverySetSettings: the destination cannot lock files.
#define ZEL_RC_LOCK_NOT_SUPPORT 2019
// ZELCreateVolumeImage: the destination cannot lock files.
#define ZEL_RC_IMAGE_LOCK_NOT_SUPPORT ((int)0xF0000028)
// ZELAsyncWaitWriteFinish (and any write): no space left on the destination.
#define ZEL_RC_NO_SPACE 28
// ZELAsyncWaitWriteFinish: the destination went away while writing.
#define ZEL_RC_CONNECTION_LOST 112

// Further codes of this engine.
#define ZEL_RC_INVALID_PARAM 1002      // missing or malformed argument
#define ZEL_RC_NOT_FOUND 1003          // no such recovery point, image or file
#define ZEL_RC_IMAGE_EXISTS 1004       // the image name is taken in this recovery point
#define ZEL_RC_BAD_STATE 1005          // call out of order (no recovery point, no image, ...)
#define ZEL_RC_BAD_PASSWORD 1006       // session password does not match the recovery point
#define ZEL_RC_CORRUPT 1007            // stored data or metadata does not read back as written
#define ZEL_RC_NO_PARENT 1008          // an incremental image without a parent image
#define ZEL_RC_OUT_OF_RANGE 1009       // offset and length beyond the image's capacity
#define ZEL_RC_NO_INDEX 1010           // a write before ZELSaveImageIndex
#define ZEL_RC_IN_USE 1011             // a recovery point that others still need
#define ZEL_RC_FAULT 1012              // failure injected by a fault switch

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Output format of a session.
typedef enum _ZEL_OUT_FORMAT {
    ZEL_DEFAULT_F = 0,
    ZEL_VMDK_F = 1,
    ZEL_TROV_F = 2,
    ZEL_RPS_F = 3,
    ZEL_DEDUP_F = 4,
    ZEL_SLICE_F = 5,
} ZEL_OUT_FORMAT;

// Crypt options of a job (452 bytes).
typedef struct s_zel_crypt_options_ {
    char algo[128];              // algorithm name, NUL-terminated
    char passwd[128];            // session password, NUL-terminated
    char passwdHash[64];
    char dataStoreHashKey[128];  // data-store hash key, UCS-2LE bytes
    int dataStoreHashKeySize;    // valid bytes of dataStoreHashKey
} ZELCryptOptions, *PZELCryptOptions;

// Compression options of a job.
typedef struct s_zel_compress_options_ {
    UINT32 compressLevel;
} ZELCompressOptions, *PZELCompressOptions;

struct _st_rps;

// The engine option block. The engine keeps a pointer to it in the handle.
typedef struct s_zel_options_ {
    ZEL_OUT_FORMAT formatType;
    PZELCryptOptions pCryptOpt;        // or NULL
    PZELCompressOptions pCompressOpt;  // or NULL
    struct _st_rps* pRpsInfo;          // recovery-point-server member of the parameters, or NULL
    int skipVerifyForRestore;
    int backupFlag;
} ZELOptions, *PZELOptions;

// A connection to the engine. Callers read rootPath, pOptions and
// diskHandle; the rest belongs to the engine.
typedef struct _ZELHandleStruct {
    char rootPath[4097];        // the destination root of the connection
    PZELOptions pOptions;       // the option block given at connection, or NULL
    void* diskHandle;           // non-NULL while an image is open; points at
                                // the engine's record of the image, which
                                // begins with its 16,384-byte index record
    void* engine;               // the engine's
} ZELHandleStruct, *ZELHandle;

#pragma pack(push, 1)

// The node as the engine sees it (512 bytes).
typedef struct _ZELTargetMachineDef {
    char nodename[256];
    char nodeUUID[256];
} ZELTargetMachineDef;

// A recovery point (337 bytes): its name ("S" and ten digits, or
// "ZIzire/S" and ten digits for formats 3 to 5), filled by
// ZELCreateRecoveryPoint, and its configuration.
typedef struct _ZELRecoveryPointDef {
    char recoveryPointName[65];
    ZELRecoveryPointConfigDef config;
} ZELRecoveryPointDef;

#pragma pack(pop)

// Kind of a volume image.
typedef enum _ZELDiskType {
    ZEL_DISK_TYPE_VIX_MONOLITHIC_SPARSE = 1,
} ZELDiskType;

// Values of ZELDiskCreateParams.createFlag.
#define ZEL_DISK_OPEN 1     // open an existing image for reading
#define ZEL_DISK_CREATE 2   // create a new image

typedef void (*ZELDiskIOCallback)(void* context);

// Creation record of ZELCreateVolumeImage (52 bytes in the i386 build).
typedef struct _ZELDiskCreateParams {
    GUID volumeID;               // disk-image UUID: names the image
    ZELDiskType diskType;        // ZEL_DISK_TYPE_VIX_MONOLITHIC_SPARSE
    UINT64 capacity;             // size of the source device in bytes
    UINT8 createFlag;            // ZEL_DISK_CREATE or ZEL_DISK_OPEN
    GUID uuid;                   // session GUID of this image
    UINT8 isFull;                // 1 full image, 0 incremental or verify
    ZELDiskIOCallback diskIOCB;  // NULL
} ZELDiskCreateParams;

// Image index record (crosses files): 16,384 bytes that the caller fills at
// fixed offsets, little-endian; every other byte is zero. The bitmap field
// holds the address of the used-block bitmap in the caller's memory: 4 bytes
// in the i386 build, 8 bytes in the x86-64 build.
#define ZEL_IMAGE_INDEX_SIZE 16384
typedef UINT8 ZELImageIndex[ZEL_IMAGE_INDEX_SIZE];

enum ZELImageIndexOffset {
    ZEL_INDEX_USED_BLOCKS = 8,      // u64 used block count
    ZEL_INDEX_DEVICE_SIZE = 16,     // u64 device size in bytes
    ZEL_INDEX_USED_BYTES = 24,      // u64 block size x used blocks
    ZEL_INDEX_MOUNT_POINT = 32,     // char[4097]
    ZEL_INDEX_DEVICE_NAME = 4129,   // char[4097]
    ZEL_INDEX_FS_TYPE = 8226,       // char[129]
    ZEL_INDEX_BLOCK_SIZE = 8355,    // u16 file-system block size
    ZEL_INDEX_BITMAP_LEN = 8357,    // u32 bitmap length in bytes
    ZEL_INDEX_BITMAP_START = 8361,  // u64 first block of the bitmap
    ZEL_INDEX_BITMAP_END = 8369,    // u64 last block of the bitmap (inclusive)
    ZEL_INDEX_COMPRESS_LEVEL = 8378,  // u32
    ZEL_INDEX_ENCRYPTED = 8382,     // u32 1 when the job encrypts
    ZEL_INDEX_ENCRYPT_ALGO = 8386,  // char[128]
    ZEL_INDEX_SESSION_GUID = 8514,  // GUID
    ZEL_INDEX_BITMAP = 8538,        // pointer to the bitmap (sizeof(void*) bytes)
};

// Engine memory chunk of the asynchronous writes: 24 bytes in the i386 build
// (28 in the x86-64 build, whose data pointer is 8 bytes wide). The caller
// sets length and offset and fills data; the rest is the engine's.
#pragma pack(push, 1)
typedef struct _ZELMemChunk {
    UINT32 slot;      // engine's
    UINT32 length;    // bytes of data
    UINT64 offset;    // byte offset of the data in the volume
    UINT32 serial;    // engine's
    UINT8* data;      // room for ZEL_MEM_CHUNK_CAPACITY bytes, 4096-byte aligned
} ZELMemChunk;
#pragma pack(pop)
#define ZEL_MEM_CHUNK_CAPACITY 0x200000

// ---------------------------------------------------------------------------
// Functions with C linkage
// ---------------------------------------------------------------------------

#ifdef __cplusplus
extern "C" {
#endif

// Connection.
ZEL_ENGINE_API int ZELConnectEx(const char* host, unsigned int port, const char* user,
                                const char* password, ZELHandle* handle, PZELOptions options);
ZEL_ENGINE_API int ZELSetRootPath(ZELHandle handle, const char* rootPath);
ZEL_ENGINE_API int ZELDisconnect(ZELHandle handle);

// Recovery points and recovery sets.
ZEL_ENGINE_API int ZELCreateRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                          ZELRecoveryPointDef* recoveryPoint);
// Below 0: error; 0: no earlier recovery point of the node (first backup);
// otherwise the number of earlier complete recovery points.
ZEL_ENGINE_API int ZELCheckRecoveryEmpty(ZELHandle handle, const ZELRecoveryPointDef* recoveryPoint);
// Non-zero when excludeFiles differs from the list saved with the recovery
// point at recoveryPath.
ZEL_ENGINE_API int ZELCheckExcludeFiles(const char* recoveryPath, const char* excludeFiles);
// Below 0: error; 0: no recovery set started on the day of backupTime (a new
// set starts); 1: one did. timeZone is the server's offset from UTC in hours.
ZEL_ENGINE_API int ZELCheckRecoverySetStartRanToday(const char* sessionPath, UINT32 backupTime,
                                                    int timeZone);
ZEL_ENGINE_API int ZELUpdateRecoverySetSettings(ZELHandle handle, ZELTargetMachineDef node,
                                                int recoverySetCount);
ZEL_ENGINE_API int ZELUpdateRecoverySet(ZELHandle handle, ZELTargetMachineDef node,
                                        const ZELRecoveryPointDef* recoveryPoint,
                                        int recoverySetStart);
ZEL_ENGINE_API int ZELCheckJobResult(ZELHandle handle);
ZEL_ENGINE_API int ZELCloseRecoveryPoint(ZELHandle handle);
ZEL_ENGINE_API int ZELDeleteRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                          const ZELRecoveryPointDef* recoveryPoint);
ZEL_ENGINE_API int ZELGetRecoveryPointCount(ZELHandle handle, ZELTargetMachineDef node,
                                            UINT32* count);
ZEL_ENGINE_API int ZELAddNodeSessionSize(ZELHandle handle, UINT64 totalDataSize,
                                         UINT64 sessionSize);
ZEL_ENGINE_API int ZELSetS3ServerTime(time_t serverTime);

// Volume images, per device in this order: create, save the index, write,
// (mark failed), close.
ZEL_ENGINE_API int ZELCreateVolumeImage(ZELHandle handle, const char* path,
                                        ZELDiskCreateParams* params);
ZEL_ENGINE_API int ZELSaveImageIndex(ZELHandle handle, const UINT8* index);
ZEL_ENGINE_API int ZELSetVolumeImageStatus(ZELHandle handle, int status);
ZEL_ENGINE_API int ZELCloseVolumeImage(ZELHandle handle);
// Non-zero when the parent recovery point holds a saved image of diskUUID
// whose session GUID is parentSessionUUID.
ZEL_ENGINE_API unsigned char ZELCheckIncremental(ZELHandle handle, const UINT8* diskUUID,
                                                 const UINT8* parentSessionUUID);

// Blocks.
ZEL_ENGINE_API int ZELWriteBlockEx(ZELHandle handle, const void* buffer, UINT32 length,
                                   UINT64 offset, int flags);
ZEL_ENGINE_API int ZELReadEx(ZELHandle handle, void* buffer, UINT64 offset, UINT32 length,
                             UINT32* readLength);
// Reads length bytes from block blockNo (block size of the image's index);
// *offset receives the byte offset read from.
ZEL_ENGINE_API int ZELReadBlockEx(ZELHandle handle, void* buffer, UINT32 length, UINT64 blockNo,
                                  INT64* offset, UINT32* readLength);
// Lends a free chunk, waiting for one while all are queued.
ZEL_ENGINE_API int ZELAsyncFetchMemChunk(ZELHandle handle, ZELMemChunk** chunk);
// Queues a filled chunk; size is 24 (or sizeof(ZELMemChunk)).
ZEL_ENGINE_API int ZELAsyncPutMemChunk(ZELHandle handle, ZELMemChunk* chunk, int size);
// Waits for every queued chunk; 0, or the first write failure's code.
// result is the caller's running result (non-zero marks the image failed).
ZEL_ENGINE_API int ZELAsyncWaitWriteFinish(ZELHandle handle, int result);

// Parent recovery point.
ZEL_ENGINE_API int ConnectSesssionDataEx2(const char* recoveryPath, const char* password,
                                          ZELHandle* handle, PZELOptions options);
ZEL_ENGINE_API int GetRecoveryPointInfo(const char* recoveryPath, ZELRecoveryPointConfigDef* config);

// Others.
ZEL_ENGINE_API int ZELGetJobStatistics(ZELHandle handle, JOBSTAT* statistics);
// Writes the hash of text as a NUL-terminated hexadecimal text; *length: the
// buffer size on entry, the text length on return.
ZEL_ENGINE_API int ZELGenerateHash(const char* text, int textLength, void* hash, UINT32* length);
// ZELGetDefaultEncryptAlgo and ZELGetEncryptAlgoName come with the crypto
// library (morwen.h).

// Catalogue.
struct _tag_st_param;
ZEL_ENGINE_API int CreateBackupInfoXML(ZELHandle handle, ZELTargetMachineDef* node,
                                       const char* targetPath, JOB_TYPE backupType,
                                       UINT64 processedSize, UINT64 protectedSize,
                                       ZELRecoveryPointDef* recoveryPoint,
                                       struct _tag_st_param* params, const char* sessionGuid);
ZEL_ENGINE_API int CreateSessionSizeFile(const char* targetPath, UINT64 size);
ZEL_ENGINE_API int AddFullSessionToCfg(const char* nodeDirectory, int sessionNumber);

// Keys.
ZEL_ENGINE_API int GetDataStoreHashKey(char* key, int* keyLength, const char* keyFilePath,
                                       const char* dataStorePassword);
ZEL_ENGINE_API int SaveKeyFile(const char* key, int keyLength, const char* path,
                               const char* password);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------
// Functions with C++ parameter types
// ---------------------------------------------------------------------------

#ifdef __cplusplus
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelmount.h"

// Result of ZELRemoveExpiredRecoverySets.
class ManageRecoverySetResult {
public:
    ManageRecoverySetResult() = default;
    int recovery_set_limit = 0;     // recovery sets to keep
    int current_recovery_set = 0;   // recovery sets present
    // One pair per removed set: its first and its last recovery point.
    std::vector<std::pair<std::string, std::string>> removed_recovery_sets;
};

// The names of the recovery points that start the node's recovery sets,
// oldest first.
ZEL_ENGINE_API int ZELGetRecoverySetInfo(const char* sessionPath,
                                         std::vector<std::string>& recoverySets);
ZEL_ENGINE_API int ZELRemoveExpiredRecoverySets(ZELHandle handle, ZELTargetMachineDef node,
                                                int recoverySetStart,
                                                ManageRecoverySetResult& result);
ZEL_ENGINE_API int ZELSaveRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                        ZELRecoveryPointDef* recoveryPoint,
                                        std::list<_MountedDevices>& volumes,
                                        std::map<std::string, std::string>& settings);
// The complete images of the recovery point at recoveryPath.
ZEL_ENGINE_API int GetVolumeImageList(ZELHandle handle, const char* recoveryPath,
                                      std::list<ZELVolumeImageDef>& images);

static_assert(sizeof(ZELTargetMachineDef) == 512);
static_assert(sizeof(ZELRecoveryPointDef) == 337);
static_assert(offsetof(ZELRecoveryPointDef, config) == 65);
static_assert(sizeof(ZELCryptOptions) == 452);
static_assert(sizeof(ZELMemChunk) == 20 + sizeof(void*));
static_assert(offsetof(ZELMemChunk, length) == 4);
static_assert(offsetof(ZELMemChunk, offset) == 8);
static_assert(offsetof(ZELMemChunk, data) == 20);
static_assert(sizeof(void*) != 4 || sizeof(ZELDiskCreateParams) == 52);
static_assert(ZEL_INDEX_BITMAP + sizeof(void*) <= ZEL_IMAGE_INDEX_SIZE);
#endif
