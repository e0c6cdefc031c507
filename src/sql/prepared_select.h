// A prepared SELECT: the tokens `prepare` keeps and, where it can, the query compiled once,
// so that each run binds its parameters without parsing again. The query entry's
// query_prepared runs it; the binding keeps one per PreparedQuery handle, read-only once made.
//
// A text without parameters keeps its compiled query whole, unless its compile reads the
// clock (NOW()): that one is compiled at each run. A text with parameters keeps
// its pipeline when every parameter only fills a value of it that the compile takes as
// written: the value of an equality or inequality filter, the query text of an ORDER BY
// BM25(f, $n), the slug whose hash seeds a `_key = $n` lookup, or the vector of a
// VECTOR_NEAR. That is found by compiling with two sets of placeholders (strings; vectors of
// two lengths for a parameter written only as a VECTOR_NEAR vector) and comparing: steps that
// differ must differ exactly there. A run binds such a pipeline only when every parameter has
// its placeholder's type (a string, or an array of numbers), as the compile takes another
// road for other types; any other run parses the tokens again, as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/select_query.h"
#include "sql/token.h"

namespace qv {

class PreparedSelect;

// The highest $n a prepared query takes. The compile kept at prepare sizes its placeholder
// lists by the highest $n of the text, so that number is checked before anything is made
// of it: a short text must not cost memory or time by the number it names.
inline constexpr uint64_t kMaxPreparedParam = 65535;

// The highest $n among the tokens, 0 without parameters.
uint64_t highest_param(const std::vector<Token>& tokens);

// The tokens of prepare_tokens(text) made a PreparedSelect; a $n above kMaxPreparedParam is
// refused with a QueryError naming it.
PreparedSelect prepare_select(std::string_view text);

class PreparedSelect {
 public:
  // Tokens naming a $n above kMaxPreparedParam keep no compile: each run parses again, and
  // meets its parameter out of range there.
  explicit PreparedSelect(std::vector<Token> tokens);

  const std::vector<Token>& tokens() const { return tokens_; }
  // Unique to this prepared query and its copies in the process: what a thread keeps for
  // it (the query entry's bound pipelines) is found by it.
  uint64_t serial() const { return serial_; }
  // Whether runs with string parameters skip the parse (tests ask).
  bool keeps_compiled() const { return compiled_.has_value(); }

  // What compile_tokens(tokens, params) gives, errors included.
  SelectQuery compile(const std::vector<JsonValue>& params) const;
  // The same, handing the parameters to a parse that needs them instead of copying them.
  SelectQuery compile(std::vector<JsonValue>&& params) const;
  // For a query whose one parameter is a VECTOR_NEAR vector: the kept compile with `v` in
  // its place, what a parse of that vector gives; none without a kept compile of that form.
  std::optional<SelectQuery> bind_vector(std::vector<float> v) const;
  // bind_vector's pipeline made in `steps`, which is empty or holds what an earlier call
  // left there: the kept pipeline is copied in once, after that only the VECTOR_NEAR vector
  // is written, each number narrowed as to_f32_nearest narrows it. False, `steps` untouched,
  // without a kept compile of that form.
  bool bind_vector_in_place(std::span<const double> v, Pipeline& steps) const;
  // The place of that vector in `steps` (copied in from the kept pipeline when it is empty),
  // for a caller that writes the numbers itself, each narrowed as to_f32_nearest narrows
  // it; null, `steps` untouched, without a kept compile of that form.
  std::vector<float>* vector_slot(Pipeline& steps) const;
  // Whether bind_vector can bind here: the kept compile takes the one parameter as its
  // VECTOR_NEAR vector.
  bool binds_one_vector() const {
    return compiled_ && param_count_ == 1 && vector_[0] && slots_.size() == 1;
  }

 private:
  // Where parameter `param` (from 0) goes in the kept pipeline's step `step`.
  struct Slot {
    size_t step = 0;
    size_t param = 0;
    // The step is the lookup One whose id is the hash of `prefix` and the value.
    bool slug_hash = false;
    std::string prefix;
  };

  // The kept compile with these parameters bound; none when it cannot take them.
  std::optional<SelectQuery> bind(const std::vector<JsonValue>& params) const;

  std::vector<Token> tokens_;
  uint64_t serial_ = 0;
  size_t param_count_ = 0;
  // Per parameter: written only as a VECTOR_NEAR vector, so bound from an array of numbers.
  std::vector<bool> vector_;
  std::optional<SelectQuery> compiled_;
  std::vector<Slot> slots_;
};

}  // namespace qv
