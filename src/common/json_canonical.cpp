#include "common/json_canonical.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/json_bytes.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"

namespace qv {

namespace {

// The reader's nesting budget: at most this many arrays and objects open at once.
constexpr int kMaxOpen = JsonReader::kNestingBudget - 1;
// Integers of at most this many digits read as themselves whatever their sign, so their
// text is already the written one ("-0" aside, which reads as the float -0.0).
constexpr size_t kVerbatimDigits = 18;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

// Objects of at most this many members are ordered by insertion.
constexpr size_t kInsertionSortMembers = 48;

// The last object document the object road wrote: its top-level key tokens as they stood in
// its text (then kTokenPad bytes of padding), where each ends, which had escapes, and the members it wrote, in order. The
// documents of a collection mostly list the same keys in the same order.
struct DocumentKeys {
  std::string tokens;
  std::vector<uint32_t> ends;
  std::vector<uint8_t> escaped;
  std::vector<uint32_t> emit;
};

// Reused by every document a thread writes; an object's members sit above the base they
// found, as the reader's stacks do. One thread-local, reached once per document or object.
struct Scratch {
  std::vector<WrittenMember> members;
  std::vector<uint32_t> order;
  std::vector<uint64_t> prefix;
  std::string moved;
  // The keys of the object ordered last, one after another, where each ends, and its order.
  std::string last_keys;
  std::vector<size_t> last_key_ends;
  std::vector<uint32_t> last_order;
  // The object road's top-level members, and the text of those not copied from the source.
  std::vector<WrittenMember> top;
  std::vector<std::string_view> key_tokens;
  std::vector<uint8_t> key_escaped;
  std::string pieces;
  DocumentKeys last_document;
};
thread_local Scratch t_scratch;

// The thread's scratch, reached through a call the compiler does not see into: it would
// otherwise recompute the thread-local's address (a call into the loader, in a shared
// object) at every use instead of keeping it.
[[gnu::noinline]] Scratch& thread_scratch() { return t_scratch; }

// The key's first eight bytes as a big-endian number, zeros past its end: prefixes in
// ascending order belong to keys in ascending byte order.
uint64_t key_prefix(std::string_view key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() >= 8) {
    uint64_t v;
    std::memcpy(&v, b, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < key.size() ? b[i] : 0u);
  return v;
}

class CanonicalWriter {
 public:
  // `open`: the arrays and objects already open around what it writes.
  CanonicalWriter(const char* end, std::string& out, std::vector<WrittenMember>& members,
                  int open = 0)
      : end_(end), out_(out), members_(members), open_(open) {}

  // The value at p (whitespace skipped): the position past it, or null when refused.
  const char* value(const char* p) {
    if (p == end_) return nullptr;
    switch (*p) {
      case '"':
        return string(p, nullptr);
      case '{':
        return object(p);
      case '[':
        return array(p);
      case 't':
        return literal(p, "true", 4);
      case 'f':
        return literal(p, "false", 5);
      case 'n':
        return literal(p, "null", 4);
      default:
        return number(p);
    }
  }

 private:
  const char* literal(const char* p, const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
    out_.append(word, n);
    return p + n;
  }

  const char* number(const char* p) {
    if (*p != '-' && static_cast<unsigned char>(*p - '0') >= 10) return nullptr;
    const char* q = scan_json_number(p, end_);
    if (q == nullptr) return nullptr;
    std::string_view token(p, static_cast<size_t>(q - p));
    const bool negative = token.front() == '-';
    std::string_view digits = token.substr(negative ? 1 : 0);
    bool integer = true;
    for (size_t i = 0; integer && i < digits.size(); ++i) {
      integer = static_cast<unsigned char>(digits[i] - '0') < 10;
    }
    if (integer) {
      if (digits.size() <= kVerbatimDigits && !(negative && digits == "0")) {
        out_.append(token);
        return q;
      }
    } else {
      // The reader's doubles are the correctly rounded ones, as from_chars gives them;
      // what it cannot give (underflow) the reader reads.
      double d = 0;
      auto [at, ec] = std::from_chars(p, q, d);
      if (ec == std::errc() && at == q) {
        write_f64(d, out_);
        return q;
      }
    }
    write_json_value(parse_json(token), out_);
    return q;
  }

  // The string at p (on its opening quote); `decoded`, when given, receives its text.
  const char* string(const char* p, std::string_view* decoded) {
    bool escaped = false;
    const char* q = scan_json_string(p + 1, end_, &escaped);
    if (q == nullptr) return nullptr;
    std::string_view token(p, static_cast<size_t>(q - p));
    if (!escaped) {
      out_.append(token);
      if (decoded != nullptr) *decoded = token.substr(1, token.size() - 2);
      return q;
    }
    // Decoded keys must outlive the object's ordering, so each has a string of its own.
    std::string& text =
        decoded != nullptr ? *keys_.emplace_back(std::make_unique<std::string>()) : scratch_;
    std::string_view d = decode_json_string_token(token, text);
    write_json_string(d, out_);
    if (decoded != nullptr) *decoded = d;
    return q;
  }

  const char* array(const char* p) {
    if (open_ == kMaxOpen) return nullptr;
    ++open_;
    out_.push_back('[');
    p = skip_ws(p + 1, end_);
    if (p != end_ && *p == ']') {
      out_.push_back(']');
      --open_;
      return p + 1;
    }
    for (;;) {
      p = value(p);
      if (p == nullptr) return nullptr;
      p = skip_ws(p, end_);
      if (p == end_) return nullptr;
      if (*p == ']') break;
      if (*p != ',') return nullptr;
      out_.push_back(',');
      p = skip_ws(p + 1, end_);
    }
    out_.push_back(']');
    --open_;
    return p + 1;
  }

  const char* object(const char* p) {
    if (open_ == kMaxOpen) return nullptr;
    ++open_;
    out_.push_back('{');
    const size_t from = out_.size();
    const size_t base = members_.size();
    p = skip_ws(p + 1, end_);
    if (p != end_ && *p == '}') {
      out_.push_back('}');
      --open_;
      return p + 1;
    }
    for (;;) {
      if (p == end_ || *p != '"') return nullptr;
      WrittenMember m;
      m.begin = out_.size();
      p = string(p, &m.key);
      if (p == nullptr) return nullptr;
      p = skip_ws(p, end_);
      if (p == end_ || *p != ':') return nullptr;
      out_.push_back(':');
      p = value(skip_ws(p + 1, end_));
      if (p == nullptr) return nullptr;
      m.end = out_.size();
      members_.push_back(m);
      p = skip_ws(p, end_);
      if (p == end_) return nullptr;
      if (*p == '}') break;
      if (*p != ',') return nullptr;
      out_.push_back(',');
      p = skip_ws(p + 1, end_);
    }
    std::span<WrittenMember> members(members_.data() + base, members_.size() - base);
    if (!members_in_order(members)) order_written_members(out_, from, members);
    members_.resize(base);
    out_.push_back('}');
    --open_;
    return p + 1;
  }

  const char* end_;
  std::string& out_;
  std::vector<WrittenMember>& members_;
  int open_;
  std::vector<std::unique_ptr<std::string>> keys_;
  std::string scratch_;
};

}  // namespace

bool members_in_order(std::span<const WrittenMember> members) {
  for (size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].key < members[i].key)) return false;
  }
  return true;
}

namespace {

// The order of members by key: stable, so that of a repeated key the last one written comes
// last and is the one kept. Documents have a few dozen members at most, where an insertion
// sort needs no buffer; keys mostly differ in their first eight bytes, compared as one number.
void sort_members(Scratch& scratch, std::span<const WrittenMember> members) {
  std::vector<uint32_t>& order = scratch.order;
  order.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::vector<uint64_t>& prefix = scratch.prefix;
  prefix.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) prefix[i] = key_prefix(members[i].key);
  auto less = [&](uint32_t a, uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return members[a].key < members[b].key;
  };
  if (order.size() > kInsertionSortMembers) {
    std::stable_sort(order.begin(), order.end(), less);
    return;
  }
  for (size_t i = 1; i < order.size(); ++i) {
    const uint32_t m = order[i];
    size_t j = i;
    for (; j > 0 && less(m, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = m;
  }
}

// Whether the members' keys are, in sequence, those of the object ordered last.
bool same_keys_as_last(const Scratch& scratch, std::span<const WrittenMember> members) {
  if (scratch.last_key_ends.size() != members.size()) return false;
  size_t at = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const size_t end = scratch.last_key_ends[i];
    if (std::string_view(scratch.last_keys).substr(at, end - at) != members[i].key) return false;
    at = end;
  }
  return true;
}

// Keeps the members' keys and their order for the next object.
void remember_order(Scratch& scratch, std::span<const WrittenMember> members) {
  scratch.last_keys.clear();
  scratch.last_key_ends.clear();
  for (const WrittenMember& m : members) {
    scratch.last_keys.append(m.key);
    scratch.last_key_ends.push_back(scratch.last_keys.size());
  }
  scratch.last_order = scratch.order;
}

}  // namespace

void order_written_members(std::string& out, size_t from, std::span<WrittenMember> members) {
  Scratch& scratch = thread_scratch();
  // The documents of a collection mostly list their members in one order: the last object's
  // ordering serves again when its keys come in the same sequence.
  if (same_keys_as_last(scratch, members)) {
    scratch.order = scratch.last_order;
  } else {
    sort_members(scratch, members);
    remember_order(scratch, members);
  }
  const std::vector<uint32_t>& order = scratch.order;
  std::string& moved = scratch.moved;
  moved.assign(out, from, std::string::npos);
  out.resize(from);
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const WrittenMember& m = members[order[k]];
    if (k + 1 < order.size() && members[order[k + 1]].key == m.key) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(moved, m.begin - from, m.end - m.begin);
  }
}

namespace {

// ---- The object road: a document object whose members are mostly spelled as written ----
//
// A stored document is mostly canonical already apart from the order of its top-level
// members: compact, strings without escapes, integers, short decimals. Such a member is
// copied from the source as one stretch, and only the others are written member by member;
// the copies then go out in key order. Each check below answers true only for text that the
// reader accepts and that the writer would spell byte for byte the same; anything else (and
// any text the reader refuses) is left to CanonicalWriter, which decides it.

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// A string's body from just past its opening quote: past its closing quote when the bytes are
// valid and every escape is one the writer writes (\" \\ \b \t \n \f \r, \u00xx for the other
// control characters, lower-case hex); `escaped` tells whether there was one.
const char* verbatim_string(const char* p, const char* end, bool* escaped) {
  for (;;) {
    p = json_bytes::string_run(p, end);
    if (p == end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c >= 0x80) {
      size_t n = json_bytes::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                  reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    if (c != '\\' || end - p < 2) return nullptr;
    *escaped = true;
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        p += 2;
        continue;
      case 'u': {
        if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) {
          return nullptr;
        }
        const char h = p[5];
        const int low = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1;
        if (low < 0) return nullptr;
        const int code = (p[4] - '0') * 16 + low;
        if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') {
          return nullptr;
        }
        p += 6;
        continue;
      }
      default:
        return nullptr;
    }
  }
}

// A number whose text is the writer's spelling of what the reader reads: an integer of at
// most kVerbatimDigits digits other than -0, or a decimal without exponent that the shortest
// round-trip form spells the same. A decimal of at most 15 significant digits (the digits a
// double always keeps) is its own shortest form when its fraction ends in a non-zero digit,
// or is ".0" after a non-zero integer part; the writer then lays it out plainly while the
// leading digit's exponent lies in [-5, 15]. "0.0" and "-0.0" are written as they read.
const char* verbatim_number(const char* p, const char* end) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* int_begin = p;
  if (p == end || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  const size_t int_digits = static_cast<size_t>(p - int_begin);
  if (p == end || *p != '.') {
    if (p != end && (*p == 'e' || *p == 'E' || is_digit(*p))) return nullptr;
    if (int_digits > kVerbatimDigits || (negative && *int_begin == '0')) return nullptr;
    return p;
  }
  const char* frac_begin = ++p;
  while (p != end && is_digit(*p)) ++p;
  const size_t frac_digits = static_cast<size_t>(p - frac_begin);
  if (frac_digits == 0 || (p != end && (*p == 'e' || *p == 'E'))) return nullptr;
  const bool zero_int = *int_begin == '0';
  if (frac_digits == 1 && *frac_begin == '0') {
    if (zero_int) return p;
    // An integral value: the integer part's significant digits are all it keeps.
    if (int_digits > 16) return nullptr;
    const char* last = int_begin + int_digits;
    while (last[-1] == '0') --last;
    return last - int_begin <= 15 ? p : nullptr;
  }
  if (p[-1] == '0') return nullptr;
  if (zero_int) {
    size_t zeros = 0;
    while (frac_begin[zeros] == '0') ++zeros;
    return zeros <= 4 && frac_digits - zeros <= 15 ? p : nullptr;
  }
  return int_digits <= 16 && int_digits + frac_digits <= 15 ? p : nullptr;
}

// The value at p spelled as the writer spells it, with `open` arrays and objects open around
// it: the position past it, or null when it must be written (or is refused).
const char* verbatim_value(const char* p, const char* end, int open) {
  switch (*p) {
    case '"': {
      bool escaped = false;
      return verbatim_string(p + 1, end, &escaped);
    }
    case 't':
      return end - p >= 4 && std::memcmp(p, "true", 4) == 0 ? p + 4 : nullptr;
    case 'f':
      return end - p >= 5 && std::memcmp(p, "false", 5) == 0 ? p + 5 : nullptr;
    case 'n':
      return end - p >= 4 && std::memcmp(p, "null", 4) == 0 ? p + 4 : nullptr;
    case '[': {
      if (open == kMaxOpen) return nullptr;
      if (++p == end) return nullptr;
      if (*p == ']') return p + 1;
      for (;;) {
        p = verbatim_value(p, end, open + 1);
        if (p == nullptr || p == end) return nullptr;
        if (*p == ']') return p + 1;
        if (*p != ',' || ++p == end) return nullptr;
      }
    }
    case '{': {
      if (open == kMaxOpen) return nullptr;
      if (++p == end) return nullptr;
      if (*p == '}') return p + 1;
      // Keys without escapes, strictly ascending: already in order and none repeated.
      std::string_view previous;
      for (bool first = true;; first = false) {
        if (*p != '"') return nullptr;
        bool escaped = false;
        const char* q = verbatim_string(p + 1, end, &escaped);
        if (q == nullptr || escaped) return nullptr;
        std::string_view key(p + 1, static_cast<size_t>(q - p - 2));
        if (!first && !(previous < key)) return nullptr;
        previous = key;
        if (q == end || *q != ':' || ++q == end) return nullptr;
        p = verbatim_value(q, end, open + 1);
        if (p == nullptr || p == end) return nullptr;
        if (*p == '}') return p + 1;
        if (*p != ',' || ++p == end) return nullptr;
      }
    }
    default:
      return verbatim_number(p, end);
  }
}

// Positions at or past this bias in a top-level member's span lie in Scratch::pieces.
constexpr size_t kInPieces = size_t{1} << 62;

// Bytes readable past the last key token of DocumentKeys::tokens.
constexpr size_t kTokenPad = 16;

// Whether the text at p begins with the bytes of `token`, which may be read kTokenPad bytes
// past its end. Keys are mostly short: one vector compare instead of a call.
inline bool starts_with_token(const char* p, const char* end, std::string_view token) {
  const size_t n = token.size();
  const size_t avail = static_cast<size_t>(end - p);
  if (avail < n) return false;
#if defined(__SSE2__)
  if (n <= 16 && avail >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token.data()));
    const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    return (differ & ((1u << n) - 1)) == 0;
  }
#endif
  return std::memcmp(p, token.data(), n) == 0;
}

// Notes the document's key tokens and the members it emitted, for the next document.
void remember_document(DocumentKeys& last, std::span<const std::string_view> tokens,
                       std::span<const uint8_t> escaped, std::span<const uint32_t> emit) {
  last.tokens.clear();
  last.ends.clear();
  for (std::string_view t : tokens) {
    last.tokens.append(t);
    last.ends.push_back(static_cast<uint32_t>(last.tokens.size()));
  }
  last.tokens.append(kTokenPad, '\0');
  last.escaped.assign(escaped.begin(), escaped.end());
  last.emit.assign(emit.begin(), emit.end());
}

// The object document at p (on its brace) into `out`; false when the reader refuses it.
bool write_object_document(const char* p, const char* end, std::string& out, Scratch& scratch) {
  const char* const text = p;
  std::vector<WrittenMember>& top = scratch.top;
  std::vector<std::string_view>& tokens = scratch.key_tokens;
  std::vector<uint8_t>& escaped = scratch.key_escaped;
  std::string& pieces = scratch.pieces;
  DocumentKeys& last = scratch.last_document;
  top.clear();
  tokens.clear();
  escaped.clear();
  pieces.clear();
  std::vector<std::unique_ptr<std::string>> decoded_keys;
  // The keys so far are, token for token, those of the last document.
  bool as_last = true;
  p = skip_ws(p + 1, end);
  if (p == end) return false;
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return false;
      const char* key_begin = p;
      const char* key_end = nullptr;
      bool key_escaped = false;
      const size_t i = top.size();
      if (as_last && i < last.ends.size()) {
        const uint32_t from = i == 0 ? 0 : last.ends[i - 1];
        // The same bytes make the same string token, accepted before.
        std::string_view token(last.tokens.data() + from, last.ends[i] - from);
        if (starts_with_token(p, end, token)) {
          key_end = p + token.size();
          key_escaped = last.escaped[i] != 0;
        }
      }
      if (key_end == nullptr) {
        as_last = false;
        key_end = verbatim_string(p + 1, end, &key_escaped);
        if (key_end == nullptr) {
          // Not valid, or escapes the writer spells otherwise: decided here.
          key_escaped = true;
          key_end = scan_json_string(p + 1, end, &key_escaped);
          if (key_end == nullptr) return false;
        }
      }
      WrittenMember m;
      std::string_view token(key_begin, static_cast<size_t>(key_end - key_begin));
      if (key_escaped) {
        std::string& k = *decoded_keys.emplace_back(std::make_unique<std::string>());
        m.key = decode_json_string_token(token, k);
      } else {
        m.key = token.substr(1, token.size() - 2);
      }
      tokens.push_back(token);
      escaped.push_back(key_escaped);
      p = key_end;
      const bool tight_key = p != end && *p == ':';
      p = skip_ws(p, end);
      if (p == end || *p != ':') return false;
      const char* value_begin = skip_ws(p + 1, end);
      if (value_begin == end) return false;
      const bool tight = tight_key && value_begin == p + 1 && !key_escaped;
      const char* value_end = verbatim_value(value_begin, end, 1);
      if (tight && value_end != nullptr) {
        m.begin = static_cast<size_t>(key_begin - text);
        m.end = static_cast<size_t>(value_end - text);
      } else {
        m.begin = kInPieces + pieces.size();
        write_json_string(m.key, pieces);
        pieces.push_back(':');
        if (value_end != nullptr) {
          pieces.append(value_begin, value_end);
        } else {
          CanonicalWriter w(end, pieces, scratch.members, 1);
          value_end = w.value(value_begin);
          if (value_end == nullptr) return false;
        }
        m.end = kInPieces + pieces.size();
      }
      top.push_back(m);
      p = skip_ws(value_end, end);
      if (p == end) return false;
      if (*p == '}') break;
      if (*p != ',') return false;
      p = skip_ws(p + 1, end);
      if (p == end) return false;
    }
  }
  if (skip_ws(p + 1, end) != end) return false;

  // The members to write, in key order, of a repeated key the last one.
  const std::vector<uint32_t>* emit = &last.emit;
  if (!as_last || top.size() != last.ends.size()) {
    std::vector<uint32_t>& order = scratch.order;
    if (members_in_order(top)) {
      order.resize(top.size());
      for (size_t k = 0; k < top.size(); ++k) order[k] = static_cast<uint32_t>(k);
    } else {
      sort_members(scratch, top);
      size_t kept = 0;
      for (size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && top[order[k + 1]].key == top[order[k]].key) continue;
        order[kept++] = order[k];
      }
      order.resize(kept);
    }
    remember_document(last, tokens, escaped, order);
  }
  size_t length = emit->empty() ? 2 : emit->size() + 1;
  for (uint32_t k : *emit) length += top[k].end - top[k].begin;
  const size_t mark = out.size();
  // The size is returned as computed: g++ 12's library may hand the callback a larger one.
  out.resize_and_overwrite(mark + length, [&](char* buf, size_t) {
    char* w = buf + mark;
    *w++ = '{';
    for (uint32_t k : *emit) {
      const WrittenMember& m = top[k];
      const char* from =
          m.begin >= kInPieces ? pieces.data() + (m.begin - kInPieces) : text + m.begin;
      std::memcpy(w, from, m.end - m.begin);
      w += m.end - m.begin;
      *w++ = ',';
    }
    if (!emit->empty()) --w;
    *w = '}';
    return mark + length;
  });
  return true;
}

}  // namespace

bool write_canonical_json(std::string_view text, std::string& out) {
  // A member's value that is a short integer (a projected count or id) is its own text: the
  // writer below would append it as it stands, after setting up what an object needs.
  if (const size_t n = text.size(); n != 0 && n <= kVerbatimDigits) {
    const bool negative = text[0] == '-';
    const size_t first = negative ? 1 : 0;
    bool integer = n > first && (text[first] != '0' || (n == first + 1 && !negative));
    for (size_t i = first; integer && i < n; ++i) {
      integer = static_cast<unsigned char>(text[i] - '0') < 10;
    }
    if (integer) {
      out.append(text);
      return true;
    }
  }
  const char* end = text.data() + text.size();
  Scratch& scratch = thread_scratch();
  std::vector<WrittenMember>& members = scratch.members;
  const size_t base = members.size();
  bool ok = false;
  try {
    const char* p = skip_ws(text.data(), end);
    if (p != end && *p == '{') {
      ok = write_object_document(p, end, out, scratch);
    } else {
      CanonicalWriter w(end, out, members);
      p = w.value(p);
      ok = p != nullptr && skip_ws(p, end) == end;
    }
  } catch (const JsonError&) {
    ok = false;
  }
  members.resize(base);
  return ok;
}

}  // namespace qv
