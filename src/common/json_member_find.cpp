#include "common/json_member_find.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/json_skip.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_MEMBER_FIND_X86 1
#endif

namespace qv {

namespace {

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t open;   // '{' and '['
  uint64_t close;  // '}' and ']'
};

// Byte by byte: for processors without the vector compares, and the reference the tests
// hold the others to.
struct WordKernel {
  static uint64_t quotes(const char* p) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == '"') << i;
    return m;
  }
  static BlockMasks masks(const char* p) {
    BlockMasks m{0, 0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
      const char c = p[i];
      // Bit 0x20 turns '[' into '{' and ']' into '}', and no other byte into either.
      const char folded = static_cast<char>(c | 0x20);
      m.quote |= static_cast<uint64_t>(c == '"') << i;
      m.backslash |= static_cast<uint64_t>(c == '\\') << i;
      m.open |= static_cast<uint64_t>(folded == '{') << i;
      m.close |= static_cast<uint64_t>(folded == '}') << i;
    }
    return m;
  }
  // Bit i: the parity of the quotes at or below i.
  static uint64_t prefix_xor(uint64_t x) {
    for (unsigned shift = 1; shift < 64; shift <<= 1) x ^= x << shift;
    return x;
  }
};

#if defined(QV_MEMBER_FIND_X86)

// Every x86-64 processor has these sixteen-byte compares.
struct Sse2Kernel {
  static uint64_t eq16(__m128i v, char c) {
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  }
  static __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static uint64_t quotes(const char* p) {
    uint64_t m = 0;
    for (unsigned k = 0; k < 4; ++k) m |= eq16(load(p + 16 * k), '"') << (16 * k);
    return m;
  }
  static BlockMasks masks(const char* p) {
    BlockMasks m{0, 0, 0, 0};
    const __m128i fold = _mm_set1_epi8(0x20);
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i v = load(p + 16 * k);
      const __m128i folded = _mm_or_si128(v, fold);
      m.quote |= eq16(v, '"') << (16 * k);
      m.backslash |= eq16(v, '\\') << (16 * k);
      m.open |= eq16(folded, '{') << (16 * k);
      m.close |= eq16(folded, '}') << (16 * k);
    }
    return m;
  }
  static uint64_t prefix_xor(uint64_t x) { return WordKernel::prefix_xor(x); }
};

#pragma GCC push_options
#pragma GCC target("avx2,bmi,popcnt,pclmul")
struct Avx2Kernel {
  static uint64_t eq32(__m256i v, char c) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
  }
  static __m256i load(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static uint64_t quotes(const char* p) {
    return eq32(load(p), '"') | eq32(load(p + 32), '"') << 32;
  }
  static BlockMasks masks(const char* p) {
    const __m256i lo = load(p);
    const __m256i hi = load(p + 32);
    const __m256i fold = _mm256_set1_epi8(0x20);
    const __m256i lo_folded = _mm256_or_si256(lo, fold);
    const __m256i hi_folded = _mm256_or_si256(hi, fold);
    return BlockMasks{eq32(lo, '"') | eq32(hi, '"') << 32,
                      eq32(lo, '\\') | eq32(hi, '\\') << 32,
                      eq32(lo_folded, '{') | eq32(hi_folded, '{') << 32,
                      eq32(lo_folded, '}') | eq32(hi_folded, '}') << 32};
  }
  // A carry-less multiply by all ones is the running parity in one instruction.
  static uint64_t prefix_xor(uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)),
                                                 _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
  }
};
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,bmi,popcnt,pclmul")
struct Avx512Kernel {
  static __m512i load(const char* p) { return _mm512_loadu_si512(p); }
  static uint64_t eq(__m512i v, char c) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)); }
  static uint64_t quotes(const char* p) { return eq(load(p), '"'); }
  static BlockMasks masks(const char* p) {
    const __m512i v = load(p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    return BlockMasks{eq(v, '"'), eq(v, '\\'), eq(folded, '{'), eq(folded, '}')};
  }
  static uint64_t prefix_xor(uint64_t x) { return Avx2Kernel::prefix_xor(x); }
};
#pragma GCC pop_options

#endif

constexpr size_t kNone = static_cast<size_t>(-1);

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // The first byte in the low bits, as same_name masks them.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// A name's first eight bytes (zeros past its end), as load_word would read them.
inline uint64_t name_head(std::string_view name) {
  char bytes[8] = {};
  std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 8));
  return load_word(bytes);
}

// Whether the bytes at p start with the name. Most names are short, and p has 8 bytes
// readable past any name: one word compare settles them, without a call.
inline __attribute__((always_inline)) bool same_name(const char* p, std::string_view name,
                                                     uint64_t head) {
  const size_t n = name.size();
  const uint64_t diff = load_word(p) ^ head;
  if (n < 8) return (diff & ((uint64_t{1} << (8 * n)) - 1)) == 0;
  return diff == 0 && std::memcmp(p + 8, name.data() + 8, n - 8) == 0;
}

// The pass, inlined into one function per kernel so that each is compiled for its own
// instruction set.
template <class K>
inline __attribute__((always_inline)) bool find_pass(std::string_view t,
                                                     std::span<const std::string_view> names,
                                                     std::span<std::string_view> found) {
  using json_skip_detail::skip_space;
  const size_t n = t.size();
  const size_t count = names.size();
  if (count > kMaxFindNames) return false;
  const size_t first = skip_space(t, 0);
  if (first >= n || t[first] != '{') return false;
  // Per name: the colon after the last top-level key that is the name.
  size_t colon_at[kMaxFindNames];
  uint64_t head[kMaxFindNames];
  // A name holding a quote is no unescaped key, and the text has no escaped one: it is
  // absent. (Searched for, it could match a key, its value and the next key together.)
  uint32_t searched = 0;
  for (size_t k = 0; k < count; ++k) {
    if (names[k].size() > kMaxFindName) return false;
    colon_at[k] = kNone;
    head[k] = name_head(names[k]);
    if (names[k].find('"') == std::string_view::npos) searched |= uint32_t{1} << k;
  }
  uint64_t in_string = 0;  // all ones while a string is open across a block's end
  int64_t depth = 0;       // brackets open at the block's start
  // `p` holds the 64 bytes of the block at `base` and, readable past them, as many as the
  // longest name and its quotes.
  auto block = [&](const char* p, size_t base) {
    const BlockMasks m = K::masks(p);
    if (m.backslash != 0) return false;
    // Without backslashes every quote opens or closes a string: the parity up to a byte
    // says whether it lies in one (an opening quote counts as inside, a closing one not).
    const uint64_t inside = K::prefix_xor(m.quote) ^ in_string;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    const uint64_t open = m.open & ~inside;
    const uint64_t close = m.close & ~inside;
    const uint64_t starts = m.quote & inside;
    if (starts != 0) {
      for (size_t k = 0; k < count; ++k) {
        if ((searched >> k & 1) == 0) continue;
        const std::string_view name = names[k];
        uint64_t candidates = starts & K::quotes(p + name.size() + 1);
        while (candidates != 0) {
          const unsigned bit = static_cast<unsigned>(std::countr_zero(candidates));
          candidates &= candidates - 1;
          if (!same_name(p + bit + 1, name, head[k])) continue;
          const uint64_t below = (uint64_t{1} << bit) - 1;
          if (depth + std::popcount(open & below) - std::popcount(close & below) != 1) continue;
          // A string directly inside the top-level object is a key when a colon follows.
          const size_t after = skip_space(t, base + bit + name.size() + 2);
          if (after < n && t[after] == ':') colon_at[k] = after;
        }
      }
    }
    depth += std::popcount(open) - std::popcount(close);
    return true;
  };
  constexpr size_t kBlock = 64;
  constexpr size_t kReach = 2 * kBlock;  // a block and the name compares past it
  size_t base = 0;
  for (; base + kReach <= n; base += kBlock) {
    if (!block(t.data() + base, base)) return false;
  }
  if (base < n) {
    // The last blocks are read from a copy padded with spaces: neither quotes nor brackets.
    char tail[kReach + kBlock];
    const size_t rest = n - base;
    std::memcpy(tail, t.data() + base, rest);
    std::memset(tail + rest, ' ', sizeof tail - rest);
    for (size_t at = 0; at < rest; at += kBlock) {
      if (!block(tail + at, base + at)) return false;
    }
  }
  if (in_string != 0 || depth != 0) return false;
  for (size_t k = 0; k < count; ++k) {
    found[k] = std::string_view();
    if (colon_at[k] == kNone) continue;
    const size_t begin = skip_space(t, colon_at[k] + 1);
    std::optional<size_t> end = skip_json_value(t, begin);
    if (!end) return false;
    found[k] = t.substr(begin, *end - begin);
  }
  return true;
}

using FindFn = bool (*)(std::string_view, std::span<const std::string_view>,
                        std::span<std::string_view>);

bool find_word(std::string_view t, std::span<const std::string_view> names,
               std::span<std::string_view> found) {
  return find_pass<WordKernel>(t, names, found);
}

#if defined(QV_MEMBER_FIND_X86)
__attribute__((flatten)) bool find_sse2(std::string_view t, std::span<const std::string_view> names,
               std::span<std::string_view> found) {
  return find_pass<Sse2Kernel>(t, names, found);
}

__attribute__((target("avx2,bmi,popcnt,pclmul"), flatten)) bool find_avx2(
    std::string_view t, std::span<const std::string_view> names, std::span<std::string_view> found) {
  return find_pass<Avx2Kernel>(t, names, found);
}

__attribute__((target("avx512f,avx512bw,bmi,popcnt,pclmul"), flatten)) bool find_avx512(
    std::string_view t, std::span<const std::string_view> names, std::span<std::string_view> found) {
  return find_pass<Avx512Kernel>(t, names, found);
}

bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("pclmul");
}

bool has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
}
#endif

FindFn kernel_fn(MemberFindKernel kernel) {
  switch (kernel) {
#if defined(QV_MEMBER_FIND_X86)
    case MemberFindKernel::Best: {
      static const FindFn best = has_avx512() ? find_avx512 : has_avx2() ? find_avx2 : find_sse2;
      return best;
    }
    case MemberFindKernel::Avx512:
      return has_avx512() ? find_avx512 : nullptr;
    case MemberFindKernel::Avx2:
      return has_avx2() ? find_avx2 : nullptr;
    case MemberFindKernel::Sse2:
      return find_sse2;
#else
    case MemberFindKernel::Best:
      return find_word;
    case MemberFindKernel::Avx512:
    case MemberFindKernel::Avx2:
    case MemberFindKernel::Sse2:
      return nullptr;
#endif
    case MemberFindKernel::Word:
      return find_word;
  }
  return nullptr;
}

}  // namespace

bool member_find_kernel_available(MemberFindKernel kernel) { return kernel_fn(kernel) != nullptr; }

bool find_top_level_members(std::string_view text, std::span<const std::string_view> names,
                            std::span<std::string_view> found, MemberFindKernel kernel) {
  FindFn fn = kernel_fn(kernel);
  return fn != nullptr && fn(text, names, found);
}

}  // namespace qv
