// Helpers of the engine tests.

#include "zeltest.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "store/layout.h"
#include "trovimage.h"
#include "zelunicode.h"
#include "zeluuid.h"

namespace zeltest {

std::vector<uint8_t> Data(size_t size, uint32_t seed, Fill fill) {
    std::vector<uint8_t> out(size);
    if (fill == Fill::Zero) return out;
    std::mt19937 rng(seed);
    if (fill == Fill::Random) {
        for (size_t i = 0; i < size; i += 4) {
            uint32_t v = rng();
            memcpy(out.data() + i, &v, std::min<size_t>(4, size - i));
        }
        return out;
    }
    static const char* words[] = {"backup ", "volume ", "cluster ", "qcow2 ", "engine ", "node ", "\n"};
    size_t i = 0;
    while (i < size) {
        const char* w = words[rng() % 7];
        for (const char* p = w; *p && i < size; ++p) out[i++] = static_cast<uint8_t>(*p);
    }
    return out;
}

RawMirror::RawMirror(const std::string& path, uint64_t capacity) : path_(path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(capacity)));
    close(fd);
}

void RawMirror::Write(uint64_t offset, const void* data, size_t size) {
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(size), pwrite(fd, data, size, static_cast<off_t>(offset)));
    close(fd);
}

bool QemuCheckClean(const std::string& image, std::string* output) {
    trovtest::ShResult r = trovtest::ShCapture("qemu-img check -f qcow2 " + trovtest::Quote(image) + " 2>&1");
    if (output) *output = r.output;
    return r.status == 0 && r.output.find("No errors were found") != std::string::npos &&
           r.output.find("leaked") == std::string::npos;
}

bool QemuSame(const std::string& image, const std::string& raw, std::string* output) {
    trovtest::ShResult r = trovtest::ShCapture("qemu-img compare -f qcow2 -F raw " + trovtest::Quote(image) + " " +
                                               trovtest::Quote(raw) + " 2>&1");
    if (output) *output = r.output;
    return r.status == 0;
}

std::string QemuInfo(const std::string& image) {
    return trovtest::ShCapture("qemu-img info --output=json " + trovtest::Quote(image) + " 2>&1").output;
}

std::vector<UINT8> Guid(uint8_t seed) {
    std::vector<UINT8> g(16);
    for (int i = 0; i < 16; ++i) g[static_cast<size_t>(i)] = static_cast<UINT8>(seed + i);
    return g;
}

Engine::Engine(const std::string& root, PZELOptions options, const char* host) : root_(root) {
    EXPECT_EQ(0, ZELConnectEx(host, 0, "", "", &handle_, options));
    EXPECT_EQ(0, ZELSetRootPath(handle_, root.c_str()));
    snprintf(node_.nodename, sizeof node_.nodename, "node1");
    snprintf(node_.nodeUUID, sizeof node_.nodeUUID, "11111111-2222-3333-4444-555555555555");
}

Engine::~Engine() { ZELDisconnect(handle_); }

std::string Engine::pointDir() const {
    return root_ + "/" + node_.nodename + "/" + point_.recoveryPointName;
}

int Engine::NewPoint() {
    memset(&point_, 0, sizeof point_);
    int rc = ZELCreateRecoveryPoint(handle_, node_, &point_);
    return rc == ZEL_RC_RECOVERY_SET_CHECK ? 0 : rc;
}

int Engine::NewImage(uint8_t volumeSeed, uint8_t sessionSeed, uint64_t capacity, bool full,
                     const std::vector<uint8_t>* bitmap) {
    ZELDiskCreateParams params{};
    std::vector<UINT8> vol = Guid(volumeSeed), session = Guid(sessionSeed);
    memcpy(params.volumeID, vol.data(), 16);
    memcpy(params.uuid, session.data(), 16);
    params.diskType = ZEL_DISK_TYPE_VIX_MONOLITHIC_SPARSE;
    params.capacity = capacity;
    params.createFlag = ZEL_DISK_CREATE;
    params.isFull = full ? 1 : 0;
    std::string path = pointDir() + (full ? "/FULL" : "/INCR");
    if (int rc = ZELCreateVolumeImage(handle_, path.c_str(), &params)) return rc;
    uint64_t blocks = capacity / 4096;
    bitmap_.assign((blocks + 7) / 8, 0xff);
    if (bitmap) bitmap_ = *bitmap;
    uint64_t used = 0;
    for (uint64_t b = 0; b < blocks && b / 8 < bitmap_.size(); ++b) used += (bitmap_[b / 8] >> (b % 8)) & 1;
    std::vector<UINT8> index(ZEL_IMAGE_INDEX_SIZE, 0);
    uint64_t end = blocks ? blocks - 1 : 0;
    uint32_t length = static_cast<uint32_t>(bitmap_.size());
    uint16_t blockSize = 4096;
    const uint8_t* bits = bitmap_.data();
    memcpy(&index[ZEL_INDEX_USED_BLOCKS], &used, 8);
    memcpy(&index[ZEL_INDEX_DEVICE_SIZE], &capacity, 8);
    memcpy(&index[ZEL_INDEX_FS_TYPE], "ext4", 4);
    memcpy(&index[ZEL_INDEX_MOUNT_POINT], "/data", 5);
    memcpy(&index[ZEL_INDEX_DEVICE_NAME], "/dev/sdz1", 9);
    memcpy(&index[ZEL_INDEX_BLOCK_SIZE], &blockSize, 2);
    memcpy(&index[ZEL_INDEX_BITMAP_LEN], &length, 4);
    memcpy(&index[ZEL_INDEX_BITMAP_END], &end, 8);
    memcpy(&index[ZEL_INDEX_SESSION_GUID], session.data(), 16);
    memcpy(&index[ZEL_INDEX_BITMAP], &bits, sizeof bits);
    return ZELSaveImageIndex(handle_, index.data());
}

int Engine::Write(uint64_t offset, const std::vector<uint8_t>& data) {
    return ZELWriteBlockEx(handle_, data.data(), static_cast<UINT32>(data.size()), offset, 0);
}

int Engine::CloseImage() { return ZELCloseVolumeImage(handle_); }

int Engine::SavePoint(const std::string& excludeFiles) {
    std::list<_MountedDevices> volumes;
    std::map<std::string, std::string> settings;
    if (!excludeFiles.empty()) settings["excludefiles"] = excludeFiles;
    if (int rc = ZELSaveRecoveryPoint(handle_, node_, &point_, volumes, settings)) return rc;
    return ZELCloseRecoveryPoint(handle_);
}

std::string Engine::ImagePath(uint8_t volumeSeed) const {
    std::vector<UINT8> vol = Guid(volumeSeed);
    char name[64] = {};
    strGUID(vol.data(), name, sizeof name);
    return pointDir() + "/" + name + ".qcow2";
}

}  // namespace zeltest
