#include "common/crc32.h"

#include <array>
#include <cstddef>

#include "common/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_CRC32_HAVE_CLMUL 1
#endif

namespace qv {
namespace {

// Throughout, `reg` is the raw shift register: the finished checksum with the final xor undone.

constexpr uint32_t kPolyReflected = 0xEDB88320u;

// Slicing-by-16: table k maps a byte to its effect on the register after k further zero bytes,
// so sixteen independent lookups advance the register by sixteen bytes.
constexpr size_t kSlices = 16;

constexpr std::array<std::array<uint32_t, 256>, kSlices> make_tables() {
  std::array<std::array<uint32_t, 256>, kSlices> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (kPolyReflected & (0u - (c & 1u)));
    t[0][i] = c;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = make_tables();

uint32_t update_tables(uint32_t reg, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 16) {
    const uint64_t a = load_u64_le(p) ^ reg;
    const uint64_t b = load_u64_le(p + 8);
    reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
          t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
          t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^
          t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
          t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    const uint64_t w = load_u64_le(p) ^ reg;
    reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
          t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
  return reg;
}

#ifdef QV_CRC32_HAVE_CLMUL

// Folding constants: x^e mod P in the bit-reflected domain, shifted left by one so that a
// 64x64 carry-less product lands aligned with the reflected 128-bit lanes. Computed here rather
// than written out so the exponents stay visible.
constexpr uint64_t fold_constant(unsigned e) {
  // x^e mod P over the normal (unreflected) polynomial 0x104C11DB7.
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r >> 32) r ^= 0x104C11DB7ull;
  }
  uint64_t reflected = 0;
  for (int b = 0; b < 32; ++b) reflected |= ((r >> b) & 1u) << (31 - b);
  return reflected << 1;
}

// Four lanes of 128 bits fold forward by 512 bits; one lane folds by 128 bits.
constexpr uint64_t kFold512Lo = fold_constant(4 * 128 + 32);
constexpr uint64_t kFold512Hi = fold_constant(4 * 128 - 32);
constexpr uint64_t kFold128Lo = fold_constant(128 + 32);
constexpr uint64_t kFold128Hi = fold_constant(128 - 32);
static_assert(kFold512Lo == 0x154442bd4ull && kFold128Hi == 0xccaa009eull);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the message down to 128 bits congruent to it modulo P, then lets the table kernel turn
// those 16 bytes and the short tail into the register: cheaper to get right than a Barrett
// reduction, and it costs at most 31 bytes of table work per call.
__attribute__((target("pclmul,sse4.1"))) uint32_t update_clmul(uint32_t reg, const uint8_t* p,
                                                               size_t n) {
  if (n < 64) return update_tables(reg, p, n);

  // Starting from register `reg` equals starting from 0 with reg xored into the first 4 bytes.
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load128(p + 16);
  __m128i x2 = load128(p + 32);
  __m128i x3 = load128(p + 48);
  p += 64;
  n -= 64;

  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  while (n >= 64) {
    x0 = fold(x0, k512, load128(p));
    x1 = fold(x1, k512, load128(p + 16));
    x2 = fold(x2, k512, load128(p + 32));
    x3 = fold(x3, k512, load128(p + 48));
    p += 64;
    n -= 64;
  }

  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  x0 = fold(x0, k128, x1);
  x0 = fold(x0, k128, x2);
  x0 = fold(x0, k128, x3);
  while (n >= 16) {
    x0 = fold(x0, k128, load128(p));
    p += 16;
    n -= 16;
  }

  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  return update_tables(update_tables(0, rest, 16), p, n);
}

bool detect_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif  // QV_CRC32_HAVE_CLMUL

uint32_t update_register(uint32_t reg, const uint8_t* p, size_t n) {
#ifdef QV_CRC32_HAVE_CLMUL
  if (crc32_uses_clmul()) return update_clmul(reg, p, n);
#endif
  return update_tables(reg, p, n);
}

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~update_register(~crc, bytes.data(), bytes.size());
}

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  return crc32_update(crc, byte_span(bytes));
}

uint32_t crc32_ieee(std::span<const uint8_t> bytes) { return crc32_update(0, bytes); }

uint32_t crc32_ieee(std::string_view bytes) { return crc32_update(0, byte_span(bytes)); }

uint32_t crc32_update_portable(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~update_tables(~crc, bytes.data(), bytes.size());
}

bool crc32_uses_clmul() {
#ifdef QV_CRC32_HAVE_CLMUL
  static const bool use_clmul = detect_clmul();
  return use_clmul;
#else
  return false;
#endif
}

}  // namespace qv
