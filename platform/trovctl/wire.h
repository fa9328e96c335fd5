// Request codes and records as they arrive: the same requests come in the
// i386 layout and in the x86-64 layout of the records that hold a pointer,
// told apart by the size the code carries.
#pragma once

#include <stdint.h>

namespace trovemu {

enum class Request {
    Unknown,
    Init,
    GetVerifyInfo,
    CheckSnapshot,
    TakeSnapshot,
    TakeSnapshotNoFreeze,
    SetExpBitmap,
    GetIncrBitmap,
    ReleaseSnapshot,
    GetSnapBitmap,
    SetCtlParas,
    InstbmrGetEndio,
};

struct DecodedRequest {
    Request request = Request::Unknown;
    const char* name = "UNKNOWN";
    const char* layout = "";  // "i386" or "x86-64" for the records with a pointer
    unsigned int size = 0;
};

DecodedRequest DecodeRequest(unsigned long code);

// A readbuf record of either layout.
struct BufferArg {
    uint64_t start_pos = 0;
    uint32_t buflen = 0;
    uint8_t* buf = nullptr;
};
// 0, or EFAULT when the record's pointer does not fit this process.
int ReadBufferArg(const void* record, unsigned int size, BufferArg* out);

struct CtlParasArg {
    int32_t queue_depth = 0;
    int32_t pre_queue_depth = 0;
    int32_t throughput = 0;
    uint64_t autorecovery_endio = 0;
};
void ReadCtlParas(const void* record, unsigned int size, CtlParasArg* out);

}  // namespace trovemu
