#include "wire.h"

#include <errno.h>
#include <string.h>

#include "trovctl_def.h"

namespace trovemu {

namespace {

struct Known {
    unsigned int nr;
    unsigned int dir;
    Request request;
    const char* name;
    unsigned int size_a;
    unsigned int size_b;  // the other layout's size, or the same
};

constexpr unsigned int kRW = TROVCTL_IOC_READ | TROVCTL_IOC_WRITE;

const Known kKnown[] = {
    {TROVCTL_NR_INIT, TROVCTL_IOC_WRITE, Request::Init, "INIT", 8, 8},
    {TROVCTL_NR_GET_VERIFYINFO, TROVCTL_IOC_READ, Request::GetVerifyInfo, "GET_VERIFYINFO", 52, 52},
    {TROVCTL_NR_CHECK_SNAPSHOT, kRW, Request::CheckSnapshot, "CHECK_SNAPSHOT", 52, 52},
    {TROVCTL_NR_TAKE_SNAPSHOT, kRW, Request::TakeSnapshot, "TAKE_SNAPSHOT", 52, 52},
    {TROVCTL_NR_SET_EXPBITMAP, TROVCTL_IOC_WRITE, Request::SetExpBitmap, "SET_EXPBITMAP", 16, 24},
    {TROVCTL_NR_GET_INCRBITMAP, TROVCTL_IOC_WRITE, Request::GetIncrBitmap, "GET_INCRBITMAP", 16, 24},
    {TROVCTL_NR_RELEASE_SNAPSHOT, TROVCTL_IOC_WRITE, Request::ReleaseSnapshot, "RELEASE_SNAPSHOT", 20, 20},
    {TROVCTL_NR_GET_SNAPBITMAP, kRW, Request::GetSnapBitmap, "GET_SNAPBITMAP", 16, 24},
    {TROVCTL_NR_TAKE_SNAPSHOT_NOFREEZE, kRW, Request::TakeSnapshotNoFreeze, "TAKE_SNAPSHOT_NOFREEZE", 52, 52},
    {TROVCTL_NR_SET_CTLPARAS, TROVCTL_IOC_WRITE, Request::SetCtlParas, "SET_CTLPARAS", 16, 24},
    {TROVCTL_NR_INSTBMR_GET_ENDIO, TROVCTL_IOC_READ, Request::InstbmrGetEndio, "INSTBMR_GET_ENDIO", 4, 4},
};

}  // namespace

DecodedRequest DecodeRequest(unsigned long code) {
    DecodedRequest decoded;
    if (code > 0xFFFFFFFFul || TROVCTL_IOC_TYPEOF(code) != TROVCTL_IOC_TYPE) return decoded;
    unsigned int nr = TROVCTL_IOC_NR(code), dir = TROVCTL_IOC_DIR(code), size = TROVCTL_IOC_SIZE(code);
    for (const Known& known : kKnown) {
        if (known.nr != nr || known.dir != dir) continue;
        if (size != known.size_a && size != known.size_b) return decoded;
        decoded.request = known.request;
        decoded.name = known.name;
        decoded.size = size;
        if (known.size_a != known.size_b) decoded.layout = size == known.size_a ? "i386" : "x86-64";
        return decoded;
    }
    return decoded;
}

int ReadBufferArg(const void* record, unsigned int size, BufferArg* out) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    memcpy(&out->start_pos, bytes, 8);
    memcpy(&out->buflen, bytes + 8, 4);
    uint64_t pointer = 0;
    if (size == TROVCTL_READBUF_SIZE_I386) {
        uint32_t p32 = 0;
        memcpy(&p32, bytes + 12, 4);
        pointer = p32;
    } else {
        memcpy(&pointer, bytes + 16, 8);
    }
    if (pointer > UINTPTR_MAX) return EFAULT;
    out->buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pointer));
    return 0;
}

void ReadCtlParas(const void* record, unsigned int size, CtlParasArg* out) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    memcpy(&out->queue_depth, bytes, 4);
    memcpy(&out->pre_queue_depth, bytes + 4, 4);
    memcpy(&out->throughput, bytes + 8, 4);
    if (size == TROVCTL_CTLPARAS_SIZE_I386) {
        uint32_t p32 = 0;
        memcpy(&p32, bytes + 12, 4);
        out->autorecovery_endio = p32;
    } else {
        memcpy(&out->autorecovery_endio, bytes + 16, 8);
    }
}

}  // namespace trovemu
