// Character-set conversion (iconv), 16-bit string helpers and the CRC-32 of
// the image names.
//
// 16-bit strings are UTF-16/UCS-2 little-endian units ended by a 0x0000
// unit; lengths count units unless said otherwise.
#pragma once

#include <stddef.h>

#include "zel_basic_types.h"
#include "zel_export.h"

// utf16WcsCaseCmp's result when a text cannot be converted or memory runs out
// (distinct from -1, "less").
#define UTF16_CMP_ERROR (-2)

ZEL_BEGIN_C

// One iconv conversion of insize bytes of inbuf from fromcode to tocode into
// outbuf (outsize bytes). Nothing is terminated or cleared: zero the output
// first and count the input's terminator in insize for a terminated result.
// 0, or -1 (logged) for a null or zero argument or a failed conversion; the
// bytes converted before a failure stay in outbuf.
ZEL_API int convert(const char* fromcode, const char* tocode, const void* inbuf, size_t insize,
                    void* outbuf, size_t outsize);
// Units before the terminator; 0 for null.
ZEL_API int utf16WcsLen(const short* pwstring);
// Units before the first 0x0000 unit among the first count bytes; 0 for null.
ZEL_API int lengthOfUTF16(const char* widecharbuf, size_t count);
// -1, 0 or 1, comparing units as signed 16-bit values (null sorts first).
ZEL_API int utf16WcsCmp(const short* pstr1, const short* pstr2);
// Compares after conversion to UTF-8, byte by byte without regard to ASCII
// case: -1, 0 or 1; 2 when the lengths differ; UTF16_CMP_ERROR on failure.
ZEL_API int utf16WcsCaseCmp(const short* pstr1, const short* pstr2);
// The checksum of the image names: CRC-32 (reflected, 0xEDB88320) with the
// register starting at the byte count and no final inversion.
ZEL_API void generate_crc(const void* buffer, int bufsize, unsigned* pCRC);

ZEL_END_C

// Table-driven CRC-32 (reflected polynomial 0xEDB88320).
class ZEL_API _Native_NOXA_CRC {
public:
    _Native_NOXA_CRC();
    void BuildCRCTable();
    // Runs the update over the bytes from chkSum (0 at construction) and
    // stores the result in chkSum.
    void ZCKCheckSum(char* buffer, unsigned length);
    // Runs the update from the value length and stores the final register
    // in *result (no final inversion); chkSum is not touched.
    void ZCKCheckSum(char* buffer, unsigned length, unsigned* result);

    int CRCTableInitialized;
    int VerifyCRC;
    UINT32 CRCTable[256];
    UINT32 chkSum;
};
