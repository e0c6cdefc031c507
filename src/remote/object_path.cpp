/*
 * Splits key text into segments and joins them again, plainly or escaped for a URL. Escaping works
 * per segment, so the joining slashes stay separators, while a slash inside text given to
 * escape_path_segment becomes "%2F".
 */
#include "remote/object_path.h"

namespace qv {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

ObjectPath ObjectPath::from_text(std::string_view text) {
  ObjectPath path;
  size_t start = 0;
  // For "a//b" start goes 0, 2, 3, 5: "a" is kept, the empty piece at 2 is skipped, "b" runs to
  // the end, and 5 exceeds the size 4.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) path.segments_.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return path;
}

std::string ObjectPath::key() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i) out.push_back('/');
    out += segments_[i];
  }
  return out;
}

std::string ObjectPath::url_path() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i) out.push_back('/');
    out += escape_path_segment(segments_[i]);
  }
  return out;
}

std::string escape_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  // The unsigned type keeps bytes above 0x7F from becoming negative table indexes; the UTF-8 bytes
  // C3 A9 become "%C3%A9".
  for (unsigned char c : segment) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace qv
