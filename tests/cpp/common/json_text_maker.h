// Random JSON object texts for the tests of the member readers (json_skip.h,
// json_member_find.h).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv {

// Random JSON texts whose strings hold quotes, backslashes, brackets and multi-byte
// characters at every offset within a machine word, so that the word-at-a-time search meets
// each of them at each byte of a word and across word boundaries.
class JsonTextMaker {
 public:
  // Without `escapes`, no string or key holds a backslash.
  explicit JsonTextMaker(uint32_t seed, bool escapes = true) : rng_(seed), escapes_(escapes) {}

  std::string string_token() {
    static const std::vector<std::string> pieces = {
        "a", "bc", "\\\"", "\\\\", "\\n", "\\u00e9", "{", "}", "[", "]", ",", ":", " ",
        "\xc3\xa9", "\xe2\x82\xac", "xyzxyzxy", "\\/", "'"};
    std::string s = "\"";
    size_t n = pick(20);
    for (size_t i = 0; i < n; ++i) {
      const std::string& piece = pieces[pick(pieces.size())];
      if (escapes_ || piece.find('\\') == std::string::npos) s += piece;
    }
    return s + "\"";
  }

  std::string value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()) - (1LL << 31));
      case 1:
        return pick(2) ? "true" : "null";
      case 2:
        return "-1.5e-3";
      case 3:
      case 4:
        return string_token();
      case 5: {
        std::string a = "[";
        size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) a.append(",").append(space());
          a.append(value(depth + 1));
        }
        a.append(space()).append("]");
        return a;
      }
      default:
        return object(depth + 1);
    }
  }

  // Operator+ on temporaries trips a false -Wrestrict in g++ 12: the pieces are appended.
  std::string object(int depth) {
    std::string o = "{";
    o.append(space());
    size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (i) o.append(space()).append(",").append(space());
      if (escapes_ && pick(4) == 0) {
        o.append("\"k\\u0031\"");
      } else {
        o.append("\"k").append(std::to_string(pick(4))).append("\"");
      }
      o.append(space()).append(":").append(space()).append(value(depth));
    }
    o.append(space()).append("}");
    return o;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string space() {
    static const char* spaces[] = {"", "", "", " ", "\n\t", "\r\n  "};
    return spaces[pick(6)];
  }
  std::mt19937 rng_;
  bool escapes_;
};

}  // namespace qv
