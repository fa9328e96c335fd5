// Checksums of ext2/3/4 group descriptors: crc16 under gdt_csum, the low
// half of crc32c under metadata_csum.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace trovfs::ext {

// CRC-16 (polynomial 0x8005, reflected), continuing from crc.
uint16_t Crc16(uint16_t crc, const void* data, size_t len);

// CRC-32C (Castagnoli, reflected), continuing from crc, without the final
// inversion (the form ext4 chains its checksums with).
uint32_t Crc32c(uint32_t crc, const void* data, size_t len);

}  // namespace trovfs::ext
