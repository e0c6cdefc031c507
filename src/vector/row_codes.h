// RowCodes: an 8-bit copy of an arena of rows that an exact cosine ranking reads instead of the
// rows themselves. From the codes a pass bounds each row's cosine distance from a query, as
// cosine_from_dot_run gives it, from below and above; only the rows whose lower bound does not
// exceed the count-th smallest upper bound can be among the nearest, and only those are then
// measured in full. The answer is the exact ranking's, while the pass reads a quarter of the
// bytes and does a sixteenth of the arithmetic. HnswSearchIndex::nearest_by_scan keeps one
// beside its arena (RowCodesCache) once the rows have served a few scans unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qv {

class RowCodes {
 public:
  // Longest rows coded: the rounding bound of a measured dot product grows with the length.
  static constexpr size_t kMaxDim = 4096;

  // Whether this processor runs the codes' pass (its 8-bit dot products take AVX-512 VNNI);
  // elsewhere the rows are read in full.
  static bool available();

  // Turns the pass off while it lives, as on a processor without those instructions, so that
  // tests on any machine reach the road that reads the rows in full. For tests only; not while
  // scans run on other threads.
  class OffForTests {
   public:
    OffForTests();
    ~OffForTests();
    OffForTests(const OffForTests&) = delete;
    OffForTests& operator=(const OffForTests&) = delete;

   private:
    bool was_;
  };

  // The codes of `count` rows of `dim` values at rows, rows + dim, ...; norms[j] is row j's
  // cosine_norm. None when a row cannot be bounded: a value that is not finite, a nonzero
  // norm outside [1e-12, 1e12], rows longer than kMaxDim, or none at all.
  static std::optional<RowCodes> make(const float* rows, size_t dim, size_t count,
                                      const float* norms);

  // Into `out`, in ascending order, the rows (by index) whose cosine distance from `query`
  // (cosine_norm query_norm) may be among the `count` smallest: every row of the `count` first
  // by (distance, index) is there, whatever the order of equal distances. False, with out
  // untouched, when the query cannot be bounded (a value not finite, a norm outside [1e-12,
  // 1e12], another length) or count is 0 or not below the number of rows.
  bool candidates(std::span<const float> query, float query_norm, size_t count,
                  std::vector<uint32_t>& out) const;

  size_t rows() const { return rows_; }

 private:
  size_t dim_ = 0;
  size_t rows_ = 0;
  // Row length padded to whole groups of 16 codes.
  size_t quads_ = 0;
  // Blocks of 16 rows: for each group of four components, the 16 rows' four codes side by side
  // (64 bytes), stored biased by 128 (the pass multiplies unsigned by signed bytes). Padding
  // codes stand for 0.
  std::vector<uint8_t> codes_;
  // Per row, padded to whole blocks, each over the row's kept norm (all 0 for a zero norm):
  // the code's step, a bound on how far the row lies from its coded form, and a bound on the
  // norm of either.
  std::vector<float> w_, o_, h_;
};

// The codes an index keeps for its rows, with the version of the rows they were made from.
// Made only once `kScansBeforeCodes` scans in a row found the rows unchanged: a field that
// changes between scans would pay for codes it barely uses. Copies start empty.
class RowCodesCache {
 public:
  static constexpr uint32_t kScansBeforeCodes = 4;

  RowCodesCache() = default;
  RowCodesCache(const RowCodesCache&) {}
  RowCodesCache& operator=(const RowCodesCache&) {
    std::lock_guard lock(mu_);
    codes_.reset();
    scans_ = 0;
    return *this;
  }

  // The codes for the rows at `version`, made by `make` on the scan that earns them; none
  // before, or when `make` gives none.
  bool holds(uint64_t version) const {
    std::lock_guard lock(mu_);
    return codes_ && version_ == version;
  }

  template <typename Make>
  std::shared_ptr<const RowCodes> for_scan(uint64_t version, const Make& make) {
    std::lock_guard lock(mu_);
    if (version != version_) {
      version_ = version;
      codes_.reset();
      scans_ = 0;
    }
    if (codes_ || scans_ > kScansBeforeCodes) return codes_;
    if (++scans_ <= kScansBeforeCodes) return nullptr;
    if (std::optional<RowCodes> made = make()) {
      codes_ = std::make_shared<const RowCodes>(std::move(*made));
    }
    return codes_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t version_ = UINT64_MAX;
  uint32_t scans_ = 0;
  std::shared_ptr<const RowCodes> codes_;
};

}  // namespace qv
