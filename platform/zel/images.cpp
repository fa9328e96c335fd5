// Volume images: creation of a new image in the open recovery point (a full
// image, or an incremental one whose backing file is the parent recovery
// point's image of the same disk), its index, its status and its close; the
// opening of a complete image for reading; the parent checks.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "async_writer.h"
#include "engine.h"
#include "store/files.h"
#include "store/image_index.h"
#include "zelunicode.h"
#include "zeluuid.h"
#include "zellog.h"

using namespace zel;
using zelstore::JoinPath;

namespace zel {

OpenImage::~OpenImage() {
    if (lockFd >= 0) close(lockFd);
}

std::string ImageName(const UINT8* volumeId, int format) {
    char name[64] = {};
    if (zelstore::IsServerLayout(format)) {
        unsigned crc = 0;
        generate_crc(volumeId, 16, &crc);
        snprintf(name, sizeof name, "%010u", crc);
    } else if (strGUID(volumeId, name, sizeof name) != 0) {
        return zelstore::HexText(volumeId, 16);
    }
    return name;
}

void AbandonImage(ZelConnection* conn) {
    // Queued chunks of this image are dropped, never written into a freed one.
    if (conn->async) conn->async->Abort();
    std::unique_ptr<OpenImage> image = std::move(conn->image);
    if (conn->handle) conn->handle->diskHandle = nullptr;
    if (!image || !image->writing) return;
    image->writer.reset();
    image->info.state = zelstore::ImageState::Failed;
    zelstore::WriteImageInfo(image->rpDir, image->info);
    unlink(zelstore::ImagePartPath(image->rpDir, image->info.name).c_str());
    unlink(zelstore::ImageSumsPath(image->rpDir, image->info.name).c_str());
    Trace("  image %s abandoned", image->info.name.c_str());
}

int WriteImage(ZelConnection* conn, OpenImage* image, const void* data, UINT32 length, UINT64 offset) {
    std::lock_guard<std::mutex> lock(image->io);
    if (image->failCode) return ZEL_FAIL(image->failCode, "image %s failed earlier", image->info.name.c_str());
    if (int code = CountedWrite()) {
        image->failed = true;
        image->failCode = code;
        return ZEL_FAIL(code, "write at %llu refused by a fault switch", static_cast<unsigned long long>(offset));
    }
    int rc = image->writer->Write(offset, data, length);
    if (rc) {
        image->failed = true;
        image->failCode = rc;
        return ZEL_FAIL(rc, "write of %u bytes at %llu to image %s failed: %s", length,
                        static_cast<unsigned long long>(offset), image->info.name.c_str(), strerror(rc));
    }
    conn->totalBytes += length;
    if (TraceWrites()) {
        Trace("  write %s offset=%llu length=%u", image->info.name.c_str(), static_cast<unsigned long long>(offset),
              length);
    }
    return 0;
}

}  // namespace zel

namespace {

int CreateImage(ZELHandle handle, ZelConnection* conn, const char* path, const ZELDiskCreateParams* params) {
    if (conn->mode != ZelConnection::Mode::Write || !conn->pointOpen)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "no recovery point is open for writing");
    if (conn->image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "image %s is still open", conn->image->info.name.c_str());
    if (conn->async) conn->async->Drain();
    std::string dir = zelstore::RealPath(zelstore::DirName(path));
    if (dir.empty() || dir != zelstore::RealPath(conn->pointDir))
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "%s is not in the open recovery point %s", path, conn->pointDir.c_str());
    if (params->capacity == 0) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "image of capacity 0");
    std::string kind = zelstore::BaseName(path);
    bool full = params->isFull != 0;
    if ((kind == "FULL" && !full) || (kind == "INCR" && full))
        ZEL_LOG(0, "libzel: image %s asked with isFull=%d; made %s.\n", path, params->isFull, full ? "full" : "incremental");

    auto image = std::make_unique<OpenImage>();
    image->writing = true;
    image->rpDir = conn->pointDir;
    zelstore::ImageInfo& info = image->info;
    info.name = ImageName(params->volumeID, conn->format);
    info.state = zelstore::ImageState::Open;
    memcpy(info.volumeId, params->volumeID, 16);
    memcpy(info.session, params->uuid, 16);
    info.capacity = params->capacity;
    info.full = full;
    info.created = Now();
    PZELOptions options = handle->pOptions;
    info.compressed = options && options->pCompressOpt;
    info.hasSums = true;

    zelstore::Qcow2WriterOptions writerOptions;
    writerOptions.capacity = params->capacity;
    writerOptions.compress = info.compressed;
    writerOptions.compressLevel = info.compressed ? static_cast<int>(options->pCompressOpt->compressLevel) : 0;
    writerOptions.directIo = getenv("TROV_ZEL_BUFFERED_IO") == nullptr;
    writerOptions.sumsPath = zelstore::ImageSumsPath(conn->pointDir, info.name);
    if (!full) {
        std::string parentDir = ParentPointDir(conn);
        zelstore::ImageInfo parent;
        if (parentDir.empty() || !zelstore::IsCompletePoint(parentDir) ||
            zelstore::ReadImageInfo(parentDir, info.name, parent) != 0 ||
            parent.state != zelstore::ImageState::Good)
            return ZEL_FAIL(ZEL_RC_NO_PARENT, "no complete parent image %s for an incremental image",
                            info.name.c_str());
        if (parent.capacity != info.capacity)
            return ZEL_FAIL(ZEL_RC_NO_PARENT, "parent image %s has %llu bytes, the disk %llu", info.name.c_str(),
                            static_cast<unsigned long long>(parent.capacity),
                            static_cast<unsigned long long>(info.capacity));
        info.parentPoint = zelstore::BaseName(parentDir);
        info.parent = "../" + info.parentPoint + "/" + zelstore::BaseName(zelstore::ImagePath(parentDir, info.name));
        std::string why;
        if (int rc = zelstore::Qcow2Reader::Open(zelstore::ImagePath(parentDir, info.name), writerOptions.backing, &why))
            return ZEL_FAIL(rc == EINVAL || rc == ELOOP ? ZEL_RC_CORRUPT : rc, "cannot open the parent image: %s",
                            why.c_str());
        writerOptions.backingName = info.parent;
    }

    // The description reserves the name: an image is never made twice.
    std::string text = zelstore::FormatKeyValues(zelstore::ImageInfoValues(info));
    int rc = zelstore::PathExists(zelstore::ImagePath(conn->pointDir, info.name))
                 ? EEXIST
                 : zelstore::CreateFileExclusive(zelstore::ImageInfoPath(conn->pointDir, info.name), text.data(),
                                                 text.size());
    if (rc == EEXIST)
        return ZEL_FAIL(ZEL_RC_IMAGE_EXISTS,
                        "image %s exists already in %s (another volume with the same disk UUID?); not overwritten",
                        info.name.c_str(), conn->pointDir.c_str());
    if (rc) return ZEL_FAIL(rc, "cannot describe image %s: %s", info.name.c_str(), strerror(rc));

    bool unsupported = false;
    rc = LockFile(zelstore::ImageInfoPath(conn->pointDir, info.name), &image->lockFd, &unsupported);
    if (rc) {
        unlink(zelstore::ImageInfoPath(conn->pointDir, info.name).c_str());
        if (unsupported)
            return ZEL_FAIL(ZEL_RC_IMAGE_LOCK_NOT_SUPPORT, "the destination %s cannot lock files", conn->pointDir.c_str());
        return ZEL_FAIL(rc, "cannot lock image %s: %s", info.name.c_str(), strerror(rc));
    }
    std::string part = zelstore::ImagePartPath(conn->pointDir, info.name);
    unlink(part.c_str());
    unlink(zelstore::ImageSumsPath(conn->pointDir, info.name).c_str());
    rc = zelstore::Qcow2Writer::Create(part, std::move(writerOptions), image->writer);
    if (rc) {
        unlink(zelstore::ImageSumsPath(conn->pointDir, info.name).c_str());
        info.state = zelstore::ImageState::Failed;
        zelstore::WriteImageInfo(conn->pointDir, info);
        return ZEL_FAIL(rc, "cannot create %s: %s", part.c_str(), strerror(rc));
    }
    conn->imagesMade.push_back(info.name);
    Trace("ZELCreateVolumeImage %s %s capacity=%llu%s%s", info.name.c_str(), full ? "full" : "incremental",
          static_cast<unsigned long long>(info.capacity), info.parent.empty() ? "" : " parent=",
          info.parent.c_str());
    conn->image = std::move(image);
    handle->diskHandle = conn->image->index;
    return Succeed();
}

int OpenImageForRead(ZELHandle handle, ZelConnection* conn, const char* path) {
    if (conn->mode != ZelConnection::Mode::Read)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "images are opened for reading on a recovery point connection");
    if (conn->image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "image %s is still open", conn->image->info.name.c_str());
    std::string real = zelstore::RealPath(path);
    std::string file = zelstore::BaseName(real);
    const std::string suffix = ".qcow2";
    if (real.empty() || zelstore::DirName(real) != conn->readPointDir || file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return ZEL_FAIL(ZEL_RC_NOT_FOUND, "%s is no image of %s", path, conn->readPointDir.c_str());
    auto image = std::make_unique<OpenImage>();
    image->rpDir = conn->readPointDir;
    std::string name = file.substr(0, file.size() - suffix.size());
    const int rc = zelstore::ReadImageInfo(image->rpDir, name, image->info);
    if (rc && rc != ENOENT) return ZEL_FAIL_STORED(zelstore::ImageInfoPath(image->rpDir, name), rc);
    if (rc || image->info.state != zelstore::ImageState::Good)
        return ZEL_FAIL(ZEL_RC_NOT_FOUND, "%s is no complete image", path);
    zelstore::StoredIndex index;
    std::string why;
    if (zelstore::ReadStoredIndex(image->rpDir, name, image->info.capacity, index, &why) != 0)
        return ZEL_FAIL(ZEL_RC_CORRUPT, "the index of %s is missing or damaged: %s", path, why.c_str());
    memcpy(image->index, index.record.data(), ZEL_IMAGE_INDEX_SIZE);
    image->bitmap = std::move(index.bitmap);
    uint8_t* bits = image->bitmap.empty() ? nullptr : image->bitmap.data();
    memcpy(image->index + ZEL_INDEX_BITMAP, &bits, sizeof bits);
    if (int rc = zelstore::Qcow2Reader::Open(real, image->reader, &why))
        return ZEL_FAIL(rc == EINVAL || rc == ELOOP ? ZEL_RC_CORRUPT : rc, "cannot open %s", why.c_str());
    if (image->reader->capacity() != image->info.capacity)
        return ZEL_FAIL(ZEL_RC_CORRUPT, "%s holds %llu bytes, its description %llu", path,
                        static_cast<unsigned long long>(image->reader->capacity()),
                        static_cast<unsigned long long>(image->info.capacity));
    Trace("ZELCreateVolumeImage open %s", real.c_str());
    conn->image = std::move(image);
    handle->diskHandle = conn->image->index;
    return Succeed();
}

OpenImage* WritingImage(ZelConnection* conn) {
    return conn && conn->image && conn->image->writing ? conn->image.get() : nullptr;
}

UINT64 LoadU64(const UINT8* p) {
    UINT64 v;
    memcpy(&v, p, sizeof v);
    return v;
}

UINT32 LoadU32(const UINT8* p) {
    UINT32 v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int ZELCreateVolumeImage(ZELHandle handle, const char* path, ZELDiskCreateParams* params) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !path || !params) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    if (params->createFlag == ZEL_DISK_CREATE) return CreateImage(handle, conn, path, params);
    if (params->createFlag == ZEL_DISK_OPEN) return OpenImageForRead(handle, conn, path);
    return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "create flag %u", params->createFlag);
}

extern "C" int ZELSaveImageIndex(ZELHandle handle, const UINT8* index) {
    OpenImage* image = WritingImage(Connection(handle));
    if (!image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no image is open for writing");
    if (!index) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no index record");
    if (image->indexSaved) return ZEL_FAIL(ZEL_RC_BAD_STATE, "the index of %s is saved already", image->info.name.c_str());
    UINT64 deviceSize = LoadU64(index + ZEL_INDEX_DEVICE_SIZE);
    UINT32 bitmapLength = LoadU32(index + ZEL_INDEX_BITMAP_LEN);
    const uint8_t* bitmap = nullptr;
    memcpy(&bitmap, index + ZEL_INDEX_BITMAP, sizeof bitmap);
    if (deviceSize != image->info.capacity)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "index names a device of %llu bytes, the image holds %llu",
                        static_cast<unsigned long long>(deviceSize),
                        static_cast<unsigned long long>(image->info.capacity));
    if (bitmapLength && !bitmap) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "index without its bitmap");

    memcpy(image->index, index, ZEL_IMAGE_INDEX_SIZE);
    // The address means nothing outside this process: the stored record
    // holds zeros there, and the bitmap is stored beside it.
    UINT8 stored[ZEL_IMAGE_INDEX_SIZE];
    memcpy(stored, index, sizeof stored);
    memset(stored + ZEL_INDEX_BITMAP, 0, sizeof(void*));
    const std::string& dir = image->rpDir;
    const std::string& name = image->info.name;
    int rc = zelstore::WriteFileAtomic(zelstore::ImageIndexPath(dir, name), stored, sizeof stored);
    if (!rc) rc = zelstore::WriteFileAtomic(zelstore::ImageBitmapPath(dir, name), bitmap, bitmapLength);
    if (!rc) {
        image->info.hasIndex = true;
        rc = zelstore::WriteImageInfo(dir, image->info);
    }
    if (rc) return ZEL_FAIL(rc, "cannot store the index of %s: %s", name.c_str(), strerror(rc));
    image->indexSaved = true;
    Trace("ZELSaveImageIndex %s bitmap=%u", name.c_str(), bitmapLength);
    return Succeed();
}

extern "C" int ZELSetVolumeImageStatus(ZELHandle handle, int status) {
    OpenImage* image = WritingImage(Connection(handle));
    if (!image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no image is open for writing");
    if (status != 0) image->failed = true;
    Trace("ZELSetVolumeImageStatus %s %d", image->info.name.c_str(), status);
    return Succeed();
}

extern "C" int ZELCloseVolumeImage(ZELHandle handle) {
    ZelConnection* conn = Connection(handle);
    if (!conn) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a connection");
    if (!conn->image) {
        Trace("ZELCloseVolumeImage (none open)");
        return Succeed();
    }
    if (!conn->image->writing) {
        Trace("ZELCloseVolumeImage %s", conn->image->info.name.c_str());
        conn->image.reset();
        handle->diskHandle = nullptr;
        return Succeed();
    }
    if (conn->async) conn->async->Drain();
    OpenImage* image = conn->image.get();
    std::string name = image->info.name;
    if (image->failed) {
        AbandonImage(conn);
        Trace("ZELCloseVolumeImage %s failed", name.c_str());
        return Succeed();
    }
    if (!image->indexSaved) {
        AbandonImage(conn);
        return ZEL_FAIL(ZEL_RC_NO_INDEX, "image %s closed without its index", name.c_str());
    }
    if (int code = CurrentFaults().closeFail) {
        AbandonImage(conn);
        return ZEL_FAIL(code, "close of %s refused by a fault switch", name.c_str());
    }
    const std::string dir = image->rpDir;
    int rc = image->writer->Finish();
    if (!rc) rc = zelstore::RenameDurably(zelstore::ImagePartPath(dir, name), zelstore::ImagePath(dir, name));
    if (!rc) {
        image->info.state = zelstore::ImageState::Good;
        rc = zelstore::WriteImageInfo(dir, image->info);
    }
    if (rc) {
        AbandonImage(conn);
        return ZEL_FAIL(rc, "cannot finish image %s: %s", name.c_str(), strerror(rc));
    }
    conn->storedBytes += image->writer->storedBytes();
    conn->image.reset();
    handle->diskHandle = nullptr;
    Trace("ZELCloseVolumeImage %s good", name.c_str());
    return Succeed();
}

extern "C" unsigned char ZELCheckIncremental(ZELHandle handle, const UINT8* diskUUID, const UINT8* parentSessionUUID) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->mode != ZelConnection::Mode::Write || !conn->pointOpen || !diskUUID || !parentSessionUUID) {
        ZEL_FAIL(ZEL_RC_BAD_STATE, "no recovery point is open");
        return 0;
    }
    std::string parentDir = ParentPointDir(conn);
    std::string name = ImageName(diskUUID, conn->format);
    zelstore::ImageInfo info;
    bool ok = !parentDir.empty() && zelstore::IsCompletePoint(parentDir) &&
              zelstore::ReadImageInfo(parentDir, name, info) == 0 && info.state == zelstore::ImageState::Good &&
              memcmp(info.session, parentSessionUUID, 16) == 0;
    Trace("ZELCheckIncremental %s %d", name.c_str(), ok ? 1 : 0);
    setZELLastError(0);
    return ok ? 1 : 0;
}

ZEL_ENGINE_API int GetVolumeImageList(ZELHandle handle, const char* recoveryPath,
                                      std::list<ZELVolumeImageDef>& images) {
    if (!Connection(handle) || !recoveryPath) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    std::string dir = zelstore::RealPath(recoveryPath);
    if (dir.empty() || !zelstore::IsCompletePoint(dir))
        return ZEL_FAIL(ZEL_RC_NOT_FOUND, "%s is no complete recovery point", recoveryPath);
    std::vector<zelstore::ImageInfo> infos;
    std::vector<std::pair<std::string, int>> unreadable;
    if (int rc = zelstore::ListImages(dir, infos, &unreadable)) return ZEL_FAIL(rc, "cannot list %s", dir.c_str());
    if (!unreadable.empty())
        return ZEL_FAIL_STORED(zelstore::ImageInfoPath(dir, unreadable[0].first), unreadable[0].second);
    images.clear();
    for (const auto& info : infos) {
        if (info.state != zelstore::ImageState::Good) continue;
        std::string index;
        const std::string indexPath = zelstore::ImageIndexPath(dir, info.name);
        if (int rc = zelstore::ReadWholeFile(indexPath, index, ZEL_IMAGE_INDEX_SIZE))
            return ZEL_FAIL(ZEL_RC_CORRUPT, "the index of image %s cannot be read: %s", info.name.c_str(),
                            zelstore::ReadProblem(indexPath, rc).c_str());
        if (index.size() != ZEL_IMAGE_INDEX_SIZE)
            return ZEL_FAIL(ZEL_RC_CORRUPT, "the index of image %s is damaged", info.name.c_str());
        ZELVolumeImageDef def;
        memset(&def, 0, sizeof def);
        auto copy = [&](char* field, size_t size, size_t offset, size_t length) {
            snprintf(field, size, "%.*s", static_cast<int>(strnlen(index.data() + offset, length)), index.data() + offset);
        };
        copy(def.volumeName, sizeof def.volumeName, ZEL_INDEX_MOUNT_POINT, 4097);
        copy(def.volumeFstype, sizeof def.volumeFstype, ZEL_INDEX_FS_TYPE, 129);
        copy(def.volumeDevice, sizeof def.volumeDevice, ZEL_INDEX_DEVICE_NAME, 4097);
        snprintf(def.volumeImage, sizeof def.volumeImage, "%s", zelstore::ImagePath(dir, info.name).c_str());
        snprintf(def.volumeBitmap, sizeof def.volumeBitmap, "%s", zelstore::ImageBitmapPath(dir, info.name).c_str());
        struct stat st;
        if (stat(def.volumeImage, &st) == 0) def.volumeImageSize = static_cast<UINT64>(st.st_size);
        if (stat(def.volumeBitmap, &st) == 0) def.volumeBitmapSize = static_cast<UINT64>(st.st_size);
        def.volumeSize = info.capacity;
        unsigned crc = 0;
        generate_crc(info.session, 16, &crc);
        def.volumeSignature = crc;
        images.push_back(def);
    }
    Trace("GetVolumeImageList %s %zu", dir.c_str(), images.size());
    return Succeed();
}
