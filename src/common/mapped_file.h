// A read-only, private memory map of a file's first bytes, released when the object goes. The
// readers of the data files (field indexes, vector files, grids) use their files in place
// through it; a failed mapping is never an error for them, so map() reports it as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { reset(); }
  MappedFile(MappedFile&& other) noexcept : addr_(other.addr_), len_(other.len_) {
    other.addr_ = nullptr;
    other.len_ = 0;
  }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `len` bytes of the open descriptor fd (PROT_READ, MAP_PRIVATE, normal
  // access advice). Absent when len is 0 or the system refuses the mapping.
  static std::optional<MappedFile> map(int fd, size_t len);

  std::span<const uint8_t> bytes() const { return {addr_, len_}; }
  const uint8_t* data() const { return addr_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Unmaps; the object then holds no bytes.
  void reset();

  // Test seam: while an instance lives, every map() call is refused, as a system without
  // room for the mapping would; the callers' fallbacks can then be exercised.
  class RefuseForTesting {
   public:
    RefuseForTesting();
    ~RefuseForTesting();
    RefuseForTesting(const RefuseForTesting&) = delete;
    RefuseForTesting& operator=(const RefuseForTesting&) = delete;
  };

 private:
  MappedFile(const uint8_t* addr, size_t len) : addr_(addr), len_(len) {}
  const uint8_t* addr_ = nullptr;
  size_t len_ = 0;
};

}  // namespace qv
