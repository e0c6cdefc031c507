/*
 * Packs 64-bit integers into 1, 2, 4 or 8 bytes each, with the widths kept apart as 2-bit codes,
 * and unpacks them again. The encoder fills two buffers; read_packed splits one buffer at the
 * position it computes from n and hands both halves to decode_packed.
 */
#include "common/packed_ints.h"

#include <utility>

#include "common/byte_order.h"

namespace qv {

void encode_packed(std::span<const uint64_t> values, std::string& width_bytes,
                   std::string& value_bytes) {
  const size_t first = width_bytes.size();
  width_bytes.append(packed_width_byte_count(values.size()), '\0');
  // Points into width_bytes, so value_bytes must be another string: its growth could move the
  // buffer.
  char* codes = width_bytes.data() + first;
  for (size_t k = 0; k < values.size(); ++k) {
    const uint64_t v = values[k];
    const unsigned code = packed_width_code(v);
    // For example, 300 at k = 5 has code 1, which sets bit 2 of codes[1].
    codes[k / 4] = static_cast<char>(static_cast<uint8_t>(codes[k / 4]) | (code << (2 * (k % 4))));
    switch (code) {
      case 0:
        value_bytes.push_back(static_cast<char>(v));
        break;
      case 1:
        append_u16_le(value_bytes, static_cast<uint16_t>(v));
        break;
      case 2:
        append_u32_le(value_bytes, static_cast<uint32_t>(v));
        break;
      default:
        append_u64_le(value_bytes, v);
        break;
    }
  }
}

std::optional<PackedValues> decode_packed(std::span<const uint8_t> width_bytes,
                                          std::span<const uint8_t> value_bytes, size_t n) {
  // Every value takes at least one byte, so a count beyond the bytes at hand is damage; checking
  // it first also keeps a damaged count from asking for a huge allocation.
  if (width_bytes.size() < packed_width_byte_count(n) || value_bytes.size() < n) {
    return std::nullopt;
  }
  PackedValues out;
  out.values.resize(n);
  const uint8_t* p = value_bytes.data();
  size_t used = 0;
  const size_t size = value_bytes.size();
  for (size_t k = 0; k < n; ++k) {
    const unsigned code = (width_bytes[k / 4] >> (2 * (k % 4))) & 3u;
    const size_t width = size_t{1} << code;
    // used never exceeds size, so this subtraction cannot wrap.
    if (size - used < width) return std::nullopt;
    uint64_t v;
    switch (code) {
      case 0:
        v = p[used];
        break;
      case 1:
        v = load_u16_le(p + used);
        break;
      case 2:
        v = load_u32_le(p + used);
        break;
      default:
        v = load_u64_le(p + used);
        break;
    }
    out.values[k] = v;
    used += width;
  }
  out.value_bytes_used = used;
  return out;
}

std::optional<std::vector<uint64_t>> read_packed(std::span<const uint8_t> bytes, size_t& pos,
                                                 size_t n) {
  // Checked first because the unsigned subtraction below would otherwise wrap.
  if (pos > bytes.size()) return std::nullopt;
  const size_t width_count = packed_width_byte_count(n);
  if (bytes.size() - pos < width_count) return std::nullopt;
  // The value span runs to the end of bytes, since the values' total length is known only after
  // decoding.
  auto decoded =
      decode_packed(bytes.subspan(pos, width_count), bytes.subspan(pos + width_count), n);
  if (!decoded) return std::nullopt;
  pos += width_count + decoded->value_bytes_used;
  return std::move(decoded->values);
}

}  // namespace qv
