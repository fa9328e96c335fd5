// GUIDs from the kernel's random UUID source and their two text forms, plus
// a small random-byte source.

#include "zeluuid.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace {

constexpr const char* kKernelUuid = "/proc/sys/kernel/random/uuid";
constexpr size_t kUuidTextLen = 36;
constexpr int kMaxReadLosses = 17;  // the 18th loss in a row ends the read

constexpr const char* kGuidFormat =
    "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx";
constexpr const char* kUuidFormat = "%08x-%04hx-%04hx-%04hx-%08x%04hx";

int random_fd = -2;

void StoreLe32(UINT8* p, UINT32 v) {
    for (int i = 0; i < 4; ++i) p[i] = (UINT8)(v >> (8 * i));
}
void StoreLe16(UINT8* p, UINT16 v) {
    p[0] = (UINT8)v;
    p[1] = (UINT8)(v >> 8);
}
UINT32 LoadLe32(const UINT8* p) {
    return (UINT32)p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16 | (UINT32)p[3] << 24;
}
UINT16 LoadLe16(const UINT8* p) { return (UINT16)(p[0] | p[1] << 8); }

// The hexadecimal value of text[0..len), or false when it is not hexadecimal.
bool HexValue(const char* text, size_t len, UINT32* value) {
    UINT32 v = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v << 4 | (UINT32)d;
    }
    *value = v;
    return true;
}

}  // namespace

extern "C" {

int get_uuid_from(const char* source, struct uuid* puuid) {
    if (!source || !puuid) return -1;
    trov::UniqueFd fd(open(source, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(0, "Open UUID file failed (%s)!\n", strerror(errno));
        return -1;
    }
    char text[128] = {0};
    size_t got = 0;
    while (got < kUuidTextLen) {
        ssize_t n = read(fd.get(), text + got, kUuidTextLen - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got < kUuidTextLen) {
        ZEL_LOG(0, "Wrong UUID format (%s)!\n", text);
        return -1;
    }
    char rest[128] = {0};
    struct uuid uu = {};
    int fields = sscanf(text, "%x-%hx-%hx-%hx-%127s", &uu.time_low, &uu.time_mid,
                        &uu.time_hi_and_version, &uu.clock_seq, rest);
    if (fields < 5) {
        ZEL_LOG(0, "Wrong UUID format (%s)!\n", text);
        return -1;
    }
    if (strlen(rest) != 12) {
        ZEL_LOG(0, "Wrong UUID format: the last number should be 12 chars!\n");
        return -1;
    }
    // The last group aabbccddeeff is kept as the numbers aabbccdd and eeff,
    // each stored little-endian: node = dd cc bb aa ff ee. (Unsigned 32-bit
    // arithmetic: a signed long would clamp values above 0x7fffffff on i386.)
    UINT32 high;
    UINT32 low;
    if (!HexValue(rest, 8, &high) || !HexValue(rest + 8, 4, &low)) {
        ZEL_LOG(0, "Wrong UUID format (%s)!\n", text);
        return -1;
    }
    StoreLe32(uu.node, high);
    StoreLe16(uu.node + 4, (UINT16)low);
    *puuid = uu;
    return 0;
}

int get_uuid(struct uuid* puuid) { return get_uuid_from(kKernelUuid, puuid); }

void uuid_pack(const struct uuid* uu, GUID ptr) {
    UINT8* out = ptr;
    UINT32 tmp = uu->time_low;
    out[3] = (UINT8)tmp;
    out[2] = (UINT8)(tmp >> 8);
    out[1] = (UINT8)(tmp >> 16);
    out[0] = (UINT8)(tmp >> 24);
    out[5] = (UINT8)uu->time_mid;
    out[4] = (UINT8)(uu->time_mid >> 8);
    out[7] = (UINT8)uu->time_hi_and_version;
    out[6] = (UINT8)(uu->time_hi_and_version >> 8);
    out[9] = (UINT8)uu->clock_seq;
    out[8] = (UINT8)(uu->clock_seq >> 8);
    memcpy(out + 10, uu->node, 6);
}

void uuid_unpack(const GUID in, struct uuid* uu) {
    const UINT8* p = in;
    uu->time_low = (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3];
    uu->time_mid = (UINT16)(p[4] << 8 | p[5]);
    uu->time_hi_and_version = (UINT16)(p[6] << 8 | p[7]);
    uu->clock_seq = (UINT16)(p[8] << 8 | p[9]);
    memcpy(uu->node, p + 10, 6);
}

int genGUID(GUID guid) {
    if (!guid) return 0;
    struct uuid uu;
    if (get_uuid(&uu) != 0) return -1;
    uuid_pack(&uu, guid);
    return 0;
}

int strGUID(const GUID guid, char* buf, int size) {
    if (!guid || !buf || size < GUID_TEXT_SIZE) return -1;
    struct uuid uu;
    uuid_unpack(guid, &uu);
    int n = snprintf(buf, (size_t)size, kUuidFormat, uu.time_low, uu.time_mid,
                     uu.time_hi_and_version, uu.clock_seq, LoadLe32(uu.node),
                     LoadLe16(uu.node + 4));
    return n == GUID_TEXT_SIZE - 1 ? 0 : -1;
}

int GUIDToStr(const UINT8* guid, char* buf, int size) {
    if (!guid || !buf || size < GUID_TEXT_SIZE) return -1;
    snprintf(buf, (size_t)size, kGuidFormat, guid[0], guid[1], guid[2], guid[3], guid[4],
             guid[5], guid[6], guid[7], guid[8], guid[9], guid[10], guid[11], guid[12],
             guid[13], guid[14], guid[15]);
    return 0;
}

int StrToGUID(const char* buf, GUID guid) {
    if (!buf || !guid) return -1;
    UINT8* g = guid;
    sscanf(buf, kGuidFormat, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7], &g[8],
           &g[9], &g[10], &g[11], &g[12], &g[13], &g[14], &g[15]);
    return 0;
}

int StrToGUIDBigEnd(const char* buf, GUID guid) {
    if (!buf || !guid) return -1;
    UINT8* g = guid;
    sscanf(buf, kGuidFormat, &g[3], &g[2], &g[1], &g[0], &g[5], &g[4], &g[7], &g[6], &g[8],
           &g[9], &g[10], &g[11], &g[12], &g[13], &g[14], &g[15]);
    return 0;
}

int OldStrToGUID(const char* buf, GUID out_guid) {
    if (!buf || !out_guid) return -1;
    struct uuid uu = {};
    UINT32 high = 0;
    UINT16 low = 0;
    sscanf(buf, kUuidFormat, &uu.time_low, &uu.time_mid, &uu.time_hi_and_version, &uu.clock_seq,
           &high, &low);
    StoreLe32(uu.node, high);
    StoreLe16(uu.node + 4, low);
    uuid_pack(&uu, out_guid);
    return 0;
}

int ConvertOldUUIDStr(const char* old_uuid, char* buf, int size) {
    GUID guid = {0};
    if (OldStrToGUID(old_uuid, guid) != 0) return -1;
    return GUIDToStr(guid, buf, size) == 0 ? 0 : -1;
}

int genStrGUID(char* buf, int size) {
    if (!buf || size < GUID_TEXT_SIZE) return -1;
    GUID guid;
    if (genGUID(guid) != 0) return -1;
    return strGUID(guid, buf, size);
}

int get_random_fd(void) {
    struct timeval tv;
    if (random_fd == -2) {
        gettimeofday(&tv, nullptr);
        random_fd = open("/dev/urandom", O_RDONLY);
        if (random_fd == -1) random_fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
        if (random_fd >= 0) {
            int flags = fcntl(random_fd, F_GETFD);
            if (flags >= 0) fcntl(random_fd, F_SETFD, flags | FD_CLOEXEC);
        }
        srand((unsigned)((getpid() << 16) ^ getuid() ^ tv.tv_sec ^ tv.tv_usec));
    }
    // Skip ahead a little in the rand() sequence.
    gettimeofday(&tv, nullptr);
    for (long i = (tv.tv_usec ^ tv.tv_sec) & 31; i > 0; --i) rand();
    return random_fd;
}

void get_random_bytes(void* buf, int nbytes) {
    if (!buf || nbytes <= 0) return;
    unsigned char* cp = static_cast<unsigned char*>(buf);
    int fd = get_random_fd();
    if (fd >= 0) {
        int remaining = nbytes;
        int losses = 0;
        unsigned char* pos = cp;
        while (remaining > 0) {
            ssize_t n = read(fd, pos, (size_t)remaining);
            if (n <= 0) {
                if (losses++ >= kMaxReadLosses) break;
                continue;
            }
            pos += n;
            remaining -= (int)n;
            losses = 0;
        }
    }
    // Mix in rand() as well, in case the device gave nothing or too little.
    for (int i = 0; i < nbytes; ++i) cp[i] ^= (unsigned char)((rand() >> 7) & 0xFF);
}

}  // extern "C"
