// Character-set conversion with iconv and the 16-bit (UTF-16LE) string
// helpers.

#include <ctype.h>
#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <vector>

#include "zellog.h"
#include "zelunicode.h"

namespace {

constexpr const char* kSource = "unicode";

// Bytes of a 16-bit string of units, terminator included.
size_t Utf16Bytes(const short* s) { return ((size_t)utf16WcsLen(s) + 1) * 2; }

// UCS-2LE to UTF-8 into a buffer sized for the worst case (3 bytes a unit
// plus the terminator).
bool ToUtf8(const short* text, std::vector<char>& out) {
    size_t inBytes = Utf16Bytes(text);
    out.assign(inBytes / 2 * 3 + 1, '\0');
    return convert("UCS-2LE", "UTF-8", text, inBytes, out.data(), out.size()) == 0;
}

}  // namespace

extern "C" {

int convert(const char* fromcode, const char* tocode, const void* inbuf, size_t insize,
            void* outbuf, size_t outsize) {
    if (!fromcode || !tocode || !inbuf || !insize || !outbuf || !outsize) {
        ZEL_LOG(0,
                "%s: invalid parameter: fromcode=%d, tocode=%d, inbuf=%d, insize=%d, outbuf=%d, "
                "outsize=%d.\n",
                kSource, fromcode != nullptr, tocode != nullptr, inbuf != nullptr, (int)insize,
                outbuf != nullptr, (int)outsize);
        return -1;
    }
    iconv_t cd = iconv_open(tocode, fromcode);
    if (cd == (iconv_t)-1) {
        ZEL_LOG(0, "%s: iconv_open error: %s\n", kSource, strerror(errno));
        return -1;
    }
    char* in = const_cast<char*>(static_cast<const char*>(inbuf));
    char* out = static_cast<char*>(outbuf);
    size_t inLeft = insize;
    size_t outLeft = outsize;
    int rc = 0;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == (size_t)-1) {
        ZEL_LOG(0, "%s: iconv error: %s\n", kSource, strerror(errno));
        rc = -1;
    }
    iconv_close(cd);
    return rc;
}

int utf16WcsLen(const short* pwstring) {
    if (!pwstring) return 0;
    int n = 0;
    while (pwstring[n]) ++n;
    return n;
}

int lengthOfUTF16(const char* widecharbuf, size_t count) {
    if (!widecharbuf || count < 2) return 0;
    size_t i = 0;
    for (; i + 1 < count; i += 2) {
        if (widecharbuf[i] == 0 && widecharbuf[i + 1] == 0) break;
    }
    return (int)(i / 2);
}

int utf16WcsCmp(const short* pstr1, const short* pstr2) {
    if (!pstr1 && !pstr2) return 0;
    if (!pstr1) return -1;
    if (!pstr2) return 1;
    while (*pstr1 && *pstr2 && *pstr1 == *pstr2) {
        ++pstr1;
        ++pstr2;
    }
    if (*pstr1 < *pstr2) return -1;
    if (*pstr1 > *pstr2) return 1;
    return 0;
}

int utf16WcsCaseCmp(const short* pstr1, const short* pstr2) {
    if (!pstr1 && !pstr2) return 0;
    if (!pstr1) return -1;
    if (!pstr2) return 1;
    if (Utf16Bytes(pstr1) != Utf16Bytes(pstr2)) return 2;
    std::vector<char> a;
    std::vector<char> b;
    try {
        if (!ToUtf8(pstr1, a) || !ToUtf8(pstr2, b)) return UTF16_CMP_ERROR;
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "%s: not enough memory 1.\n", "utf16WcsCaseCmp");
        return UTF16_CMP_ERROR;
    }
    const unsigned char* p1 = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* p2 = reinterpret_cast<const unsigned char*>(b.data());
    for (; *p1 && *p2; ++p1, ++p2) {
        int c1 = tolower(*p1);
        int c2 = tolower(*p2);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return 0;
}

}  // extern "C"
