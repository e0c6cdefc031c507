// A growable byte buffer for the in-memory payload store. It grows by remapping its
// pages instead of copying them, so appending hundreds of megabytes of documents costs
// no copy of what is already stored. Once large, it has the pages a little ahead of its end
// faulted in on a thread of its own, so that a writer filling it does not stop at each
// first touch while the system clears the page.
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
  // Starts faulting in the next window past the end when the end comes near what is faulted.
  void prefault_ahead() {
    if (size_ + kPrefaultLead > faulted_ && faulted_ < capacity_ && capacity_ >= kPrefaultFrom) {
      start_next_prefault();
    }
  }
  void start_next_prefault();
  // Stops the running prefault, if any, and waits for it: before the mapping moves or goes.
  void stop_prefault();

  static constexpr size_t kPrefaultFrom = size_t{16} << 20;
  static constexpr size_t kPrefaultWindow = size_t{16} << 20;
  static constexpr size_t kPrefaultLead = size_t{8} << 20;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  // Bytes from the start that are faulted in or that the running prefault covers.
  size_t faulted_ = 0;
  // Where the running prefault began, its key; null when none runs.
  char* prefault_at_ = nullptr;
};

}  // namespace qv
