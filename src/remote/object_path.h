// Object paths of the object store: a key split into its "/"-separated segments. Empty
// segments are dropped, so "db/", "/db" and "db//" address the same keys as "db". The remote
// store and the block cache build every key through this one conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

class ObjectPath {
 public:
  ObjectPath() = default;
  // Splits `text` at every "/" and keeps the non-empty pieces.
  static ObjectPath from_text(std::string_view text);

  const std::vector<std::string>& segments() const { return segments_; }
  // The key as the store names it: the segments joined with "/".
  std::string key() const;
  // The key as it goes into a request URL: every segment percent-escaped (all but the
  // unreserved characters of RFC 3986), "." and ".." escaped whole so that no URL
  // normalisation can fold them away.
  std::string url_path() const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;

 private:
  std::vector<std::string> segments_;
};

// Escapes one path segment for a URL as `ObjectPath::url_path` does.
std::string escape_path_segment(std::string_view segment);

}  // namespace qv
