// AES algorithm names and types, and hexadecimal texts of buffers.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zelencrypt.h"
#include "zellog.h"

namespace {

// The longest name and its terminator.
constexpr int kAlgoNameRoom = 7;

}  // namespace

extern "C" {

int QMPKIGetEncType(const char* encAlgoName) {
    if (!encAlgoName || !*encAlgoName) {
        ZEL_LOG(0, "%s: enc alog name is empty.\n", __func__);
        return 0;
    }
    static const struct {
        const char* name;
        int type;
    } kTypes[] = {{"AES-128", 0x10001}, {"AES128", 0x10001}, {"AES-192", 0x10002},
                  {"AES192", 0x10002},  {"AES-256", 0x10003}, {"AES256", 0x10003}};
    for (const auto& t : kTypes) {
        if (strcasecmp(encAlgoName, t.name) == 0) return t.type;
    }
    ZEL_LOG(0, "%s: invalid algo name %s.\n", __func__, encAlgoName);
    return 0;
}

int QMPKIGetEncAlgoName(int encType, char* algoName, int algoNameSize) {
    if (encType == 0) return 0;
    if (!algoName || algoNameSize < kAlgoNameRoom) {
        ZEL_LOG(0, "%s: algo name size is too small %d.\n", __func__, algoNameSize);
        return -1;
    }
    const char* name = nullptr;
    switch (encType & 0xFF) {
        case 1: name = "AES128"; break;
        case 2: name = "AES192"; break;
        case 3: name = "AES256"; break;
        default:
            ZEL_LOG(0, "%s: Not supported enc type: %d\n", __func__, encType);
            return -1;
    }
    snprintf(algoName, static_cast<size_t>(algoNameSize), "%s", name);
    return 0;
}

int BinaryToHexString(const unsigned char* buffer, int bufSize, char* str, int strSize) {
    if (!buffer || bufSize <= 0) {
        ZEL_LOG(0, "%s: buffer is empty.\n", __func__);
        return -1;
    }
    if (!str || strSize < 2 * bufSize + 1) {
        ZEL_LOG(0, "%s: buffer size is %d, but string size is only %d.\n", __func__, bufSize, strSize);
        return -1;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < bufSize; ++i) {
        str[2 * i] = kDigits[buffer[i] >> 4];
        str[2 * i + 1] = kDigits[buffer[i] & 0x0F];
    }
    str[2 * bufSize] = '\0';
    return 0;
}

int HexStringToBinary(const char* str, unsigned char* buffer, int bufSize) {
    if (!str || !buffer) {
        ZEL_LOG(0, "%s: Invalide parameter.\n", __func__);
        return -1;
    }
    const size_t length = strlen(str);
    const size_t needed = (length + 1) / 2;
    if (bufSize < 0 || needed > static_cast<size_t>(bufSize)) {
        ZEL_LOG(0, "%s: buffer size %d is too small, string is %s.\n", __func__, bufSize, str);
        return -1;
    }
    for (size_t i = 0; i < needed; ++i) {
        char pair[3] = {str[2 * i], 2 * i + 1 < length ? str[2 * i + 1] : '\0', '\0'};
        buffer[i] = static_cast<unsigned char>(strtol(pair, nullptr, 16));
    }
    return 0;
}

}  // extern "C"
