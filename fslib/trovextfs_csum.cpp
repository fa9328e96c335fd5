// Table-driven CRC-16 and CRC-32C for the ext descriptor checksums.

#include "trovextfs_csum.h"

#include <array>

namespace trovfs::ext {
namespace {

// Builds a reflected byte table at compile time. Entry i is byte i shifted right eight times, with
// Poly xored in whenever the bit shifted out is 1.
template <typename T, T Poly>
constexpr std::array<T, 256> MakeTable() {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = (T)i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (T)((crc >> 1) ^ Poly) : (T)(crc >> 1);
        table[i] = crc;
    }
    return table;
}

// 0xA001 is the bit-reversed form of 0x8005, and 0x82F63B78 is the bit-reversed Castagnoli
// polynomial.
constexpr auto kCrc16Table = MakeTable<uint16_t, 0xA001>();
constexpr auto kCrc32cTable = MakeTable<uint32_t, 0x82F63B78u>();

}  // namespace

uint16_t Crc16(uint16_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    // One lookup per byte, with no inversion at either end; the caller supplies the seed and
    // chains calls.
    for (size_t i = 0; i < len; ++i) crc = (uint16_t)((crc >> 8) ^ kCrc16Table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint32_t Crc32c(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ kCrc32cTable[(crc ^ p[i]) & 0xFF];
    return crc;
}

}  // namespace trovfs::ext
