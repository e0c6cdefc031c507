// Read-only bytes whose storage is shared by reference count: the mapping of an index file that
// several loaded indexes read from. The storage (a mapping, or a buffer in tests) goes away when
// the last holder does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

struct SharedBytes {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  std::span<const uint8_t> bytes;

  size_t size() const { return bytes.size(); }
  const uint8_t* data() const { return bytes.data(); }
  // True when [offset, offset + len) lies within the bytes, without overflow.
  bool contains(uint64_t offset, uint64_t len) const {
    return offset <= bytes.size() && len <= bytes.size() - offset;
  }
};

}  // namespace qv
