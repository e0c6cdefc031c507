// Finding named top-level members of a JSON object text in one pass of block compares: 64
// bytes at a time, the quotes and brackets become bit masks, the strings' extent a running
// parity of the quotes, the nesting depth a count of the brackets outside strings; a key is
// a string at depth one followed by a colon. Scans that read one or two fields of every
// document use it before the member walk (json_skip.h), which passes over each value in turn.
//
// It settles only what it can settle exactly as the walk would: a text holding a backslash
// (escaped keys and quotes), one that does not start with a brace or whose quotes and
// brackets do not balance, more than kMaxFindNames names or a name longer than
// kMaxFindName bytes are left to the walk. Like the walk it does not validate: it assumes
// a text the JSON reader accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv {

inline constexpr size_t kMaxFindName = 62;
inline constexpr size_t kMaxFindNames = 8;

// The block compares: the widest the processor has, picked once at start-up (AVX-512 with
// its compares straight into bit masks, else AVX2, both with the carry-less multiply for
// the quotes' parity, else SSE2), and a portable one byte by byte.
enum class MemberFindKernel : uint8_t { Best, Avx512, Avx2, Sse2, Word };

// Whether the kernel can run here (Best always can).
bool member_find_kernel_available(MemberFindKernel kernel);

// Names prepared once for the many texts of a scan. The names are viewed, not copied: their
// bytes must stay where they are while the finder is used.
class MemberFinder {
 public:
  explicit MemberFinder(std::span<const std::string_view> names,
                        MemberFindKernel kernel = MemberFindKernel::Best);

  // For each name k, found[k] (found as long as the names) is the value text of the last
  // top-level member named so (as the walk and the reader see it), or has no data() when
  // there is none. False when the text is one the walk must settle; `found` is then
  // unspecified.
  bool find(std::string_view text, std::span<std::string_view> found) const;

 private:
  friend struct MemberFinderAccess;
  std::string_view names_[kMaxFindNames];
  uint64_t heads_[kMaxFindNames] = {};  // each name's first 8 bytes, for one compare
  uint32_t searched_ = 0;               // bit k: name k can be an unescaped key
  size_t count_ = 0;
  size_t longest_ = 0;
  bool (*fn_)(std::string_view, const MemberFinder&, std::span<std::string_view>) = nullptr;
};

// The value text of the object text's last member, when that member is named `name` and its
// value is a string holding no quote or backslash: read back from the closing brace, so the
// members before it are never touched. The last member is the one the walk meets last, so it
// is the walk's answer for that name, whatever repeats it earlier; the documents' own system
// members are written last, which makes this the usual case for them. None otherwise (the
// walk decides). Like the walk it assumes a text the JSON reader accepted.
std::optional<std::string_view> last_member_string(std::string_view text, std::string_view name);

// A MemberFinder made for one text.
bool find_top_level_members(std::string_view text, std::span<const std::string_view> names,
                            std::span<std::string_view> found,
                            MemberFindKernel kernel = MemberFindKernel::Best);

}  // namespace qv
