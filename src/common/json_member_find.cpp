#include "common/json_member_find.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "common/json_skip.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_MEMBER_FIND_X86 1
#endif

namespace qv {

// Reads a finder's prepared names for the pass below.
struct MemberFinderAccess {
  static std::string_view name(const MemberFinder& f, size_t k) { return f.names_[k]; }
  static uint64_t head(const MemberFinder& f, size_t k) { return f.heads_[k]; }
  static uint32_t searched(const MemberFinder& f) { return f.searched_; }
  static size_t count(const MemberFinder& f) { return f.count_; }
  static size_t longest(const MemberFinder& f) { return f.longest_; }
};

namespace {

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t open;   // '{' and '['
  uint64_t close;  // '}' and ']'
};

// The masks of the 64 bytes at t[at..], those past the text's end clear. The last block of
// a text of 64 bytes or more is read as the text's last 64 bytes, shifted: no read past it
// and no copy (whose stores a wide load would wait for). The same in every kernel, and a
// member of each, so that it is compiled for the kernel's instruction set and inlined.
#define QV_MEMBER_FIND_TAIL_READS                                                       \
  static BlockMasks masks_at(std::string_view t, size_t at) {                           \
    if (at + 64 <= t.size()) return masks(t.data() + at);                               \
    const size_t shift = at - (t.size() - 64);                                          \
    const BlockMasks m = masks(t.data() + t.size() - 64);                               \
    return BlockMasks{m.quote >> shift, m.backslash >> shift, m.open >> shift,          \
                      m.close >> shift};                                                \
  }                                                                                     \
  static uint64_t equal_at(std::string_view t, size_t at, char c) {                     \
    if (at + 64 <= t.size()) return equal(t.data() + at, c);                            \
    if (at >= t.size()) return 0;                                                       \
    return equal(t.data() + t.size() - 64, c) >> (at - (t.size() - 64));                \
  }

// Byte by byte: for processors other than x86-64, whose vector compares are not used here.
struct WordKernel {
  QV_MEMBER_FIND_TAIL_READS
  static uint64_t equal(const char* p, char c) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == c) << i;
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
  QV_MEMBER_FIND_TAIL_READS
  static uint64_t eq16(__m128i v, char c) {
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  }
  static __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static uint64_t equal(const char* p, char c) {
    uint64_t m = 0;
    for (unsigned k = 0; k < 4; ++k) m |= eq16(load(p + 16 * k), c) << (16 * k);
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
  QV_MEMBER_FIND_TAIL_READS
  static uint64_t eq32(__m256i v, char c) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
  }
  static __m256i load(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static uint64_t equal(const char* p, char c) {
    return eq32(load(p), c) | eq32(load(p + 32), c) << 32;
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
  QV_MEMBER_FIND_TAIL_READS
  static __m512i load(const char* p) { return _mm512_loadu_si512(p); }
  static uint64_t eq(__m512i v, char c) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)); }
  static uint64_t equal(const char* p, char c) { return eq(load(p), c); }
  static BlockMasks masks(const char* p) {
    const __m512i v = load(p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    return BlockMasks{eq(v, '"'), eq(v, '\\'), eq(folded, '{'), eq(folded, '}')};
  }
  static uint64_t prefix_xor(uint64_t x) { return Avx2Kernel::prefix_xor(x); }
};
#pragma GCC pop_options

#endif

#undef QV_MEMBER_FIND_TAIL_READS

constexpr size_t kNone = static_cast<size_t>(-1);

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // The first byte in the low bits, as same_name masks them.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// A name's first eight bytes (zeros past its end), as load_word would read them; put
// together in a register, as a word loaded from bytes just stored would wait for them.
inline uint64_t name_head(std::string_view name) {
  uint64_t w = 0;
  for (size_t i = 0; i < std::min<size_t>(name.size(), 8); ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
  }
  return w;
}

// Whether the name's bytes stand at t[at..]: one word compare for a name of up to 8 bytes
// where 8 bytes are readable there (`readable`), without a call.
inline __attribute__((always_inline)) bool same_name(const char* p, bool readable,
                                                     std::string_view name, uint64_t head) {
  const size_t n = name.size();
  if (!readable) return std::memcmp(p, name.data(), n) == 0;
  const uint64_t diff = load_word(p) ^ head;
  if (n < 8) return (diff & ((uint64_t{1} << (8 * n)) - 1)) == 0;
  return diff == 0 && std::memcmp(p + 8, name.data() + 8, n - 8) == 0;
}

// The pass, inlined into one function per kernel so that each is compiled for its own
// instruction set.
template <class K>
inline __attribute__((always_inline)) bool find_pass(std::string_view t, const MemberFinder& f,
                                                     std::span<std::string_view> found) {
  using json_skip_detail::skip_space;
  using A = MemberFinderAccess;
  const size_t n = t.size();
  const size_t count = A::count(f);
  const uint32_t searched = A::searched(f);
  const size_t first = skip_space(t, 0);
  if (first >= n || t[first] != '{') return false;
  // Per name: the colon after the last top-level key that is the name.
  size_t colon_at[kMaxFindNames];
  for (size_t k = 0; k < count; ++k) colon_at[k] = kNone;
  uint64_t in_string = 0;  // all ones while a string is open across a block's end
  int64_t depth = 0;       // brackets open at the block's start
  // The block at `base`; in the bulk of the text (kTail false) `p` holds its 64 bytes and
  // `reach` readable past its start, at the end they are read from the text through
  // masks_at and equal_at.
  auto block = [&](bool kTail, const char* p, size_t base) {
    const BlockMasks m = kTail ? K::masks_at(t, base) : K::masks(p);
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
        const std::string_view name = A::name(f, k);
        // Opening quotes with the name's closing quote, and its first byte, where they
        // would stand.
        const size_t len = name.size();
        uint64_t candidates =
            starts & (kTail ? K::equal_at(t, base + len + 1, '"') : K::equal(p + len + 1, '"'));
        if (len != 0 && candidates != 0) {
          candidates &= kTail ? K::equal_at(t, base + 1, name[0]) : K::equal(p + 1, name[0]);
        }
        while (candidates != 0) {
          const unsigned bit = static_cast<unsigned>(std::countr_zero(candidates));
          candidates &= candidates - 1;
          const size_t at = base + bit + 1;
          if (kTail ? !same_name(t.data() + at, at + 8 <= n, name, A::head(f, k))
                    : !same_name(p + bit + 1, true, name, A::head(f, k))) {
            continue;
          }
          const uint64_t below = (uint64_t{1} << bit) - 1;
          if (depth + std::popcount(open & below) - std::popcount(close & below) != 1) continue;
          // A string directly inside the top-level object is a key when a colon follows.
          const size_t after = skip_space(t, at + len + 1);
          if (after < n && t[after] == ':') colon_at[k] = after;
        }
      }
    }
    depth += std::popcount(open) - std::popcount(close);
    return true;
  };
  constexpr size_t kBlock = 64;
  // The bytes read from a block's start in the bulk: the block, and the names' compares
  // past it (a name's closing quotes looked for a block at a time, its first word read
  // whole).
  const size_t reach = kBlock + std::max<size_t>(A::longest(f) + 1, 8);
  // A text shorter than a block is read from a copy padded with spaces: neither quotes nor
  // brackets.
  const char* bytes = t.data();
  size_t readable = n;
  char small[kBlock + kBlock + kMaxFindName + 1];
  if (n < kBlock) {
    std::memcpy(small, t.data(), n);
    std::memset(small + n, ' ', sizeof small - n);
    bytes = small;
    readable = sizeof small;
  }
  size_t base = 0;
  for (; base < n && base + reach <= readable; base += kBlock) {
    if (!block(false, bytes + base, base)) return false;
  }
  for (; base < n; base += kBlock) {
    if (!block(true, nullptr, base)) return false;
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

using FindFn = bool (*)(std::string_view, const MemberFinder&, std::span<std::string_view>);

bool find_word(std::string_view t, const MemberFinder& f, std::span<std::string_view> found) {
  return find_pass<WordKernel>(t, f, found);
}

#if defined(QV_MEMBER_FIND_X86)
__attribute__((flatten)) bool find_sse2(std::string_view t, const MemberFinder& f,
                                        std::span<std::string_view> found) {
  return find_pass<Sse2Kernel>(t, f, found);
}

__attribute__((target("avx2,bmi,popcnt,pclmul"), flatten)) bool find_avx2(
    std::string_view t, const MemberFinder& f, std::span<std::string_view> found) {
  return find_pass<Avx2Kernel>(t, f, found);
}

__attribute__((target("avx512f,avx512bw,bmi,popcnt,pclmul"), flatten)) bool find_avx512(
    std::string_view t, const MemberFinder& f, std::span<std::string_view> found) {
  return find_pass<Avx512Kernel>(t, f, found);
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

MemberFinder::MemberFinder(std::span<const std::string_view> names, MemberFindKernel kernel) {
  // Too many names, or one too long: every text goes to the walk.
  if (names.size() > kMaxFindNames) return;
  for (std::string_view name : names) {
    if (name.size() > kMaxFindName) return;
  }
  count_ = names.size();
  for (size_t k = 0; k < count_; ++k) {
    names_[k] = names[k];
    heads_[k] = name_head(names[k]);
    longest_ = std::max(longest_, names[k].size());
    // A name holding a quote is no unescaped key, and a text the pass settles has no
    // escaped one: it is absent. (Searched for, it could match a key, its value and the
    // next key together.)
    if (names[k].find('"') == std::string_view::npos) searched_ |= uint32_t{1} << k;
  }
  fn_ = kernel_fn(kernel);
}

bool MemberFinder::find(std::string_view text, std::span<std::string_view> found) const {
  return fn_ != nullptr && fn_(text, *this, found);
}

std::optional<std::string_view> last_member_string(std::string_view text, std::string_view name) {
  // Back from the end: `"value"}` whose value has no quote or backslash, so its opening quote
  // is the first quote met; then `"name":` right before it, whose opening quote follows a
  // byte that cannot escape it. Anything else, white space included, is left to the walk.
  const size_t n = text.size();
  if (n < name.size() + 7 || text.front() != '{' || text[n - 1] != '}' || text[n - 2] != '"') {
    return std::nullopt;
  }
  for (const char c : name) {
    if (c == '\\' || c == '"') return std::nullopt;
  }
  size_t open = n - 3;  // the value's opening quote, once found
  while (true) {
    const char c = text[open];
    if (c == '"') break;
    if (c == '\\' || open == 0) return std::nullopt;
    --open;
  }
  // text[open - 1] is ':', text[open - 2] the key's closing quote, the key before it.
  if (open < name.size() + 4 || text[open - 1] != ':' || text[open - 2] != '"') {
    return std::nullopt;
  }
  const size_t key = open - 2 - name.size();
  if (text.substr(key, name.size()) != name || text[key - 1] != '"') return std::nullopt;
  const char before = text[key - 2];
  if (before != ',' && before != '{') return std::nullopt;
  return text.substr(open, n - 1 - open);
}

bool find_top_level_members(std::string_view text, std::span<const std::string_view> names,
                            std::span<std::string_view> found, MemberFindKernel kernel) {
  return MemberFinder(names, kernel).find(text, found);
}

}  // namespace qv
