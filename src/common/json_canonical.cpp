#include "common/json_canonical.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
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
};
thread_local Scratch t_scratch;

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
  CanonicalWriter(const char* end, std::string& out, std::vector<WrittenMember>& members)
      : end_(end), out_(out), members_(members) {}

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
  int open_ = 0;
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

}  // namespace

void order_written_members(std::string& out, size_t from, std::span<WrittenMember> members) {
  Scratch& scratch = t_scratch;
  // The documents of a collection mostly list their members in one order: the last object's
  // ordering serves again when its keys come in the same sequence.
  if (same_keys_as_last(scratch, members)) {
    scratch.order = scratch.last_order;
  } else {
    sort_members(scratch, members);
    scratch.last_keys.clear();
    scratch.last_key_ends.clear();
    for (const WrittenMember& m : members) {
      scratch.last_keys.append(m.key);
      scratch.last_key_ends.push_back(scratch.last_keys.size());
    }
    scratch.last_order = scratch.order;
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

bool write_canonical_json(std::string_view text, std::string& out) {
  const char* end = text.data() + text.size();
  std::vector<WrittenMember>& members = t_scratch.members;
  const size_t base = members.size();
  bool ok = false;
  try {
    CanonicalWriter w(end, out, members);
    const char* p = w.value(skip_ws(text.data(), end));
    ok = p != nullptr && skip_ws(p, end) == end;
  } catch (const JsonError&) {
    ok = false;
  }
  members.resize(base);
  return ok;
}

}  // namespace qv
