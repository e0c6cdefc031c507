// A growable byte buffer for the in-memory payload store. It grows by remapping its
// pages instead of copying them, so appending hundreds of megabytes of documents costs
// no copy of what is already stored.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ByteArena(ByteArena&& other) noexcept;
  ByteArena& operator=(ByteArena&& other) noexcept;
  ~ByteArena();

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  void append(std::string_view bytes);
  // Grows the used bytes by n and returns where the new bytes start, for the caller to
  // write them in place; valid until the next growth.
  char* extend(size_t n);
  // Gives back the pages past the used bytes.
  void shrink_to_fit();

 private:
  void grow(size_t min_capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qv
