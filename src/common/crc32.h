// CRC-32 as published for IEEE 802.3, gzip and PNG (reflected polynomial 0xEDB88320, initial
// value and final xor 0xFFFFFFFF): the checksum of log frames, qvbin documents, the field table
// and checkpoints. The checksum of no bytes is 0.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

uint32_t crc32_ieee(std::span<const uint8_t> bytes);
uint32_t crc32_ieee(std::string_view bytes);

// Extends a finished checksum with more bytes, so that
// crc32_update(crc32_ieee(a), b) == crc32_ieee(a followed by b); start a stream from 0.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t crc32_update(uint32_t crc, std::string_view bytes);

// The table-driven kernel alone, whatever the processor offers (tests and benchmarks).
uint32_t crc32_update_portable(uint32_t crc, std::span<const uint8_t> bytes);
inline uint32_t crc32_ieee_portable(std::span<const uint8_t> bytes) {
  return crc32_update_portable(0, bytes);
}

// Whether crc32_ieee runs on the carry-less-multiply kernel on this processor.
bool crc32_uses_clmul();

}  // namespace qv
