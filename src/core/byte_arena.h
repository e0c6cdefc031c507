// A growable byte buffer for the in-memory payload store. It grows by remapping its
// pages instead of copying them, so appending hundreds of megabytes of documents costs
// no copy of what is already stored. A writer that announces a large batch (reserve) has
// the pages of the batch faulted in on a thread of their own, a chunk ahead of the bytes it
// writes, so that its own first touches find them present.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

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
  // Mapped room; its pages come in as they are written (or as a batch reaches them).
  size_t capacity() const { return capacity_; }
  void append(std::string_view bytes);
  // Grows the used bytes by n and returns where the new bytes start, for the caller to
  // write them in place; valid until the next growth.
  char* extend(size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    if (size_ + n > populate_at_) populate_ahead(size_ + n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  // Room for about n more bytes that the caller is about to append, taken at once. From a
  // few megabytes on, their pages are faulted in ahead of the appends, never past the n
  // bytes announced; the announcement ends when they are used or the next reserve comes.
  void reserve(size_t n);
  // Gives back the pages past the used bytes.
  void shrink_to_fit();

 private:
  void grow(size_t min_capacity);
  void remap(size_t cap);
  // Starts faulting in the next chunk of the announced bytes once the writer's bytes
  // reach `end`; lets go of the chunks the writer has passed.
  void populate_ahead(size_t end);
  // Waits for every chunk being faulted in: before the mapping moves or goes.
  void finish_populating();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  // The announced bytes end here (an offset from data_); chunks up to populated_ are
  // started. Once the writer's bytes pass populate_at_ the next chunk is started.
  size_t populate_end_ = 0;
  size_t populated_ = 0;
  size_t populate_at_ = static_cast<size_t>(-1);
  // The offsets of the chunks whose faulting in was started and not yet waited for.
  std::vector<size_t> populating_;
};

}  // namespace qv
