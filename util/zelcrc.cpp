// The checksum class of the image names: table-driven CRC-32 over the
// reflected polynomial 0xEDB88320, without the usual initial and final
// inversion.

#include "zelunicode.h"

namespace {

constexpr UINT32 kPolynomial = 0xEDB88320u;

UINT32 Update(const UINT32* table, UINT32 crc, const char* buffer, unsigned length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
    for (unsigned i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

_Native_NOXA_CRC::_Native_NOXA_CRC() : CRCTableInitialized(0), VerifyCRC(0), CRCTable{}, chkSum(0) {}

void _Native_NOXA_CRC::BuildCRCTable() {
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        CRCTable[i] = crc;
    }
}

void _Native_NOXA_CRC::ZCKCheckSum(char* buffer, unsigned length) {
    if (!CRCTableInitialized) {
        BuildCRCTable();
        CRCTableInitialized = 1;
    }
    if (!buffer) return;
    chkSum = Update(CRCTable, chkSum, buffer, length);
}

void _Native_NOXA_CRC::ZCKCheckSum(char* buffer, unsigned length, unsigned* result) {
    if (!CRCTableInitialized) {
        BuildCRCTable();
        CRCTableInitialized = 1;
    }
    if (!result) return;
    *result = buffer ? Update(CRCTable, length, buffer, length) : length;
}

extern "C" void generate_crc(const void* buffer, int bufsize, unsigned* pCRC) {
    if (!pCRC) return;
    if (!buffer || bufsize < 0) bufsize = 0;
    _Native_NOXA_CRC crc;
    crc.ZCKCheckSum(static_cast<char*>(const_cast<void*>(buffer)), (unsigned)bufsize, pCRC);
}
