// writerbench spans DEVICE
//     prints the bytes that the used 64 KiB spans of the ext file system on
//     DEVICE hold (what a writer reads and writes);
// writerbench sync|async DEVICE ROOT [UNIT]
//     copies the file system's used blocks from DEVICE into a new full image
//     of a new recovery point under ROOT with the synchronous writer (reads
//     of at most UNIT bytes, default 1 MiB) or the asynchronous one, and
//     prints the seconds from the image's creation to its close.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "libzel.h"
#include "trovfs.h"
#include "usedblocks.h"
#include "volumeimage.h"
#include "volumewriter.h"
#include "zeljobstate.h"

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Fail(const char* what) {
    fprintf(stderr, "writerbench: %s failed (engine code %d)\n", what, getZELLastError());
    return 1;
}

struct Volume {
    std::vector<uint8_t> bitmap;
    UsedBlockMap map;
    uint64_t size = 0;
};

bool Load(const char* device, Volume& v) {
    extfs_fs* fs = trovextfs_fs_open(device, 1024, O_RDONLY);
    if (!fs) return false;
    v.map.blockSize = static_cast<uint32_t>(fs->blocksize);
    v.map.start = trovextfs_bitmap_get_block_start(fs);
    v.map.end = trovextfs_bitmap_get_block_end(fs);
    const uint64_t bits = v.map.end - v.map.start + 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(fs->bitmap->bitmap);
    v.bitmap.assign(bytes, bytes + (bits + 7) / 8);
    trovextfs_fs_close(fs);
    v.map.bitmap = v.bitmap.data();
    v.map.bitmapLen = v.bitmap.size();
    const int fd = open(device, O_RDONLY);
    if (fd < 0) return false;
    v.size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    close(fd);
    return true;
}

int Copy(bool async, const char* device, const char* root, uint32_t unit, const Volume& v) {
    ZELHandle handle = nullptr;
    if (ZELConnectEx("", 0, "", "", &handle, nullptr) != 0) return Fail("ZELConnectEx");
    if (ZELSetRootPath(handle, root) != 0) return Fail("ZELSetRootPath");
    ZELTargetMachineDef node{};
    snprintf(node.nodename, sizeof node.nodename, "bench");
    ZELRecoveryPointDef point{};
    int rc = ZELCreateRecoveryPoint(handle, node, &point);
    if (rc != 0 && rc != ZEL_RC_RECOVERY_SET_CHECK) return Fail("ZELCreateRecoveryPoint");
    const std::string dir = std::string(root) + "/bench/" + point.recoveryPointName;
    UINT8 disk[16], session[16];
    for (int i = 0; i < 16; ++i) disk[i] = static_cast<UINT8>(i + 1), session[i] = static_cast<UINT8>(i + 101);

    const double start = Now();
    if (create_volume_image(handle, dir.c_str(), v.size, disk, session, 1) != 0) return Fail("create_volume_image");
    ImageIndexSource index;
    index.deviceSize = v.size;
    index.deviceName = device;
    index.fsType = "ext4";
    index.blockSize = v.map.blockSize;
    index.bitmapLen = v.bitmap.size();
    index.bitmapStart = v.map.start;
    index.bitmapEnd = v.map.end;
    index.bitmap = v.bitmap.data();
    index.sessionGuid = session;
    if (SaveImageIndex(handle, index) != 0) return Fail("set_image_index");
    WriterTarget target;
    target.handle = handle;
    target.mountPoint = "/bench";
    target.device = device;
    target.map = v.map;
    target.unitSize = unit;
    rc = async ? WriteVolumeAsync(target) : WriteVolumeSync(target);
    if (rc != 0) {
        fprintf(stderr, "writerbench: the writer failed (%d)\n", rc);
        return 1;
    }
    if (ZELCloseVolumeImage(handle) != 0) return Fail("ZELCloseVolumeImage");
    const double seconds = Now() - start;
    std::list<_MountedDevices> volumes;
    std::map<std::string, std::string> settings;
    if (ZELSaveRecoveryPoint(handle, node, &point, volumes, settings) != 0 || ZELCloseRecoveryPoint(handle) != 0)
        return Fail("saving the recovery point");
    ZELDisconnect(handle);
    printf("%.3f\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool spans = argc == 3 && strcmp(argv[1], "spans") == 0;
    const bool copy = (argc == 4 || argc == 5) && (strcmp(argv[1], "sync") == 0 || strcmp(argv[1], "async") == 0);
    if (!spans && !copy) {
        fprintf(stderr, "usage: writerbench spans DEVICE | writerbench sync|async DEVICE ROOT [UNIT]\n");
        return 2;
    }
    Volume v;
    if (!Load(argv[2], v)) {
        fprintf(stderr, "writerbench: no ext file system on %s\n", argv[2]);
        return 1;
    }
    if (spans) {
        SpanCursor cursor(v.map, 1u << 21);
        SpanGroup group;
        unsigned long long bytes = 0;
        while (cursor.Next(group)) bytes += group.length;
        printf("%llu\n", bytes);
        return 0;
    }
    const uint32_t unit = argc == 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)) : 1u << 20;
    return Copy(strcmp(argv[1], "async") == 0, argv[2], argv[3], unit, v);
}
