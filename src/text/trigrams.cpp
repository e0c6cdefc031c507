#include "text/trigrams.h"

#include <absl/container/flat_hash_set.h>

#include "common/fnv.h"
#include "text/unicode_text.h"

namespace qv {

namespace {

// Lower-cases, then folds the final small sigma into the ordinary one. Whether a sigma is final
// depends on what follows it, so a pattern piece cut out of a word and the text it should match
// can lower-case differently; folding keeps the index from missing such a match.
std::string trigram_fold(std::string_view text) {
  std::string s = unicode_lowercase(text);
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xCF && static_cast<unsigned char>(s[i + 1]) == 0x82) {
      s[i + 1] = static_cast<char>(0x83);  // U+03C2 -> U+03C3
    }
  }
  return s;
}

// Byte offsets where each character starts, plus the end offset. A byte that is not part of
// well-formed UTF-8 counts as a character of its own.
void char_bounds(std::string_view s, std::vector<size_t>& bounds) {
  bounds.clear();
  size_t pos = 0;
  while (pos < s.size()) {
    bounds.push_back(pos);
    char32_t c;
    pos += utf8_decode(s, pos, c);
  }
  bounds.push_back(s.size());
}

// Calls emit(window bytes) for every three-character window of `s` (character bounds given),
// with a space before it when pad_front and after it when pad_back.
template <class Emit>
void emit_windows(std::string_view s, bool pad_front, bool pad_back, Emit&& emit) {
  std::vector<size_t> bounds;
  char_bounds(s, bounds);
  if (bounds.size() - 1 < 3) return;
  std::string padded;
  padded.reserve(s.size() + 2);
  if (pad_front) padded.push_back(' ');
  padded.append(s);
  if (pad_back) padded.push_back(' ');
  // Re-base the bounds onto the padded text.
  const size_t shift = pad_front ? 1 : 0;
  std::vector<size_t> pb;
  pb.reserve(bounds.size() + 2);
  if (pad_front) pb.push_back(0);
  for (size_t b : bounds) pb.push_back(b + shift);
  if (pad_back) pb.push_back(padded.size());
  const size_t chars = pb.size() - 1;
  for (size_t i = 0; i + 3 <= chars; ++i) {
    emit(std::string_view(padded).substr(pb[i], pb[i + 3] - pb[i]));
  }
}

}  // namespace

uint32_t trigram_term_id(std::string_view trigram) { return fnv1a32(trigram); }

std::vector<std::string> text_trigrams(std::string_view text) {
  std::vector<std::string> out;
  emit_windows(trigram_fold(text), true, true, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

void text_trigram_ids(std::string_view text, std::vector<uint32_t>& out) {
  if (ascii_trigram_ids(text, [&](uint32_t id) { out.push_back(id); })) return;
  emit_windows(trigram_fold(text), true, true,
               [&](std::string_view t) { out.push_back(trigram_term_id(t)); });
}

std::vector<std::string> like_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.empty()) return out;
  const bool open_start = pattern.front() == '%';
  const bool open_end = pattern.back() == '%';
  const size_t first = pattern.find_first_not_of('%');
  if (first == std::string_view::npos) return out;
  const size_t last = pattern.find_last_not_of('%');
  const std::string_view core = pattern.substr(first, last - first + 1);

  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t cut = core.find('%', start);
    pieces.push_back(core.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() < 3) continue;
    // Padding marks an anchored end: only the pattern's own first and last piece can touch the
    // start or end of a matching text.
    const bool pad_front = i == 0 && !open_start;
    const bool pad_back = i + 1 == pieces.size() && !open_end;
    // A piece of fewer than three characters emits nothing.
    emit_windows(trigram_fold(pieces[i]), pad_front, pad_back,
                 [&](std::string_view t) { out.emplace_back(t); });
  }
  return out;
}

std::vector<std::string> dedupe_trigrams(const std::vector<std::string>& trigrams) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& t : trigrams) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace qv
