// zelbench MODE ROOT BYTES: writes BYTES of data in 64 KiB-aligned runs of
// 64 KiB to 2 MiB, with gaps between them like the used blocks of a volume,
// into a new full image under ROOT, through ZELWriteBlockEx (MODE sync) or
// the asynchronous chunks (MODE async), and prints the seconds from the
// image's creation to its close.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "libzel.h"
#include "zeljobstate.h"

namespace {

constexpr uint64_t kSpan = 65536;

struct Run {
    uint64_t offset;
    uint32_t length;
};

// Runs adding up to bytes; the image's capacity is where they end.
std::vector<Run> Layout(uint64_t bytes, uint64_t* capacity) {
    std::mt19937 rng(42);
    std::vector<Run> runs;
    uint64_t offset = 0, total = 0;
    while (total < bytes) {
        uint32_t length = static_cast<uint32_t>(kSpan * (1 + rng() % 32));
        if (total + length > bytes) length = static_cast<uint32_t>(bytes - total);
        runs.push_back({offset, length});
        total += length;
        offset += length + kSpan * (rng() % 3);  // a free span now and then
    }
    *capacity = offset + kSpan;
    return runs;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int Fail(const char* what) {
    fprintf(stderr, "zelbench: %s failed (engine code %d)\n", what, getZELLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "sync") != 0 && strcmp(argv[1], "async") != 0)) {
        fprintf(stderr, "usage: zelbench sync|async ROOT BYTES\n");
        return 2;
    }
    const bool async = strcmp(argv[1], "async") == 0;
    uint64_t capacity = 0;
    std::vector<Run> runs = Layout(strtoull(argv[3], nullptr, 10), &capacity);
    // Incompressible source data, as a snapshot read would bring it.
    std::vector<uint8_t> source(2u << 20);
    std::mt19937 rng(7);
    for (size_t i = 0; i < source.size(); i += 4) {
        uint32_t v = rng();
        memcpy(source.data() + i, &v, 4);
    }

    ZELHandle h = nullptr;
    if (ZELConnectEx("", 0, "", "", &h, nullptr) || ZELSetRootPath(h, argv[2])) return Fail("connect");
    ZELTargetMachineDef node{};
    snprintf(node.nodename, sizeof node.nodename, "bench");
    ZELRecoveryPointDef point{};
    int rc = ZELCreateRecoveryPoint(h, node, &point);
    if (rc && rc != ZEL_RC_RECOVERY_SET_CHECK) return Fail("recovery point");
    std::string path = std::string(argv[2]) + "/bench/" + point.recoveryPointName + "/FULL";

    double start = Now();
    ZELDiskCreateParams params{};
    for (int i = 0; i < 16; ++i) params.volumeID[i] = static_cast<UINT8>(i + 1);
    params.capacity = capacity;
    params.createFlag = ZEL_DISK_CREATE;
    params.isFull = 1;
    if (ZELCreateVolumeImage(h, path.c_str(), &params)) return Fail("image");
    std::vector<UINT8> index(ZEL_IMAGE_INDEX_SIZE, 0);
    memcpy(&index[ZEL_INDEX_DEVICE_SIZE], &capacity, 8);
    if (ZELSaveImageIndex(h, index.data())) return Fail("index");

    for (const Run& run : runs) {
        for (uint32_t done = 0; done < run.length;) {
            uint32_t piece = std::min<uint32_t>(run.length - done, ZEL_MEM_CHUNK_CAPACITY);
            if (async) {
                ZELMemChunk* chunk = nullptr;
                if (ZELAsyncFetchMemChunk(h, &chunk)) return Fail("fetch");
                UINT8* room = chunk->data;
                memcpy(room, source.data(), piece);  // the read into the chunk
                chunk->length = piece;
                chunk->offset = run.offset + done;
                if (ZELAsyncPutMemChunk(h, chunk, 24)) return Fail("put");
            } else if (ZELWriteBlockEx(h, source.data(), piece, run.offset + done, 0)) {
                return Fail("write");
            }
            done += piece;
        }
    }
    if (async && ZELAsyncWaitWriteFinish(h, 0)) return Fail("wait");
    if (ZELCloseVolumeImage(h)) return Fail("close");
    double seconds = Now() - start;
    ZELDeleteRecoveryPoint(h, node, &point);
    ZELDisconnect(h);
    printf("%.3f\n", seconds);
    return 0;
}
