// Texts that differ only in their VECTOR_NEAR vector literal. A loop that writes each query
// vector into its SQL text makes a new text every time, which no cache of whole texts keeps,
// and tokenizing and parsing the rest of the text again costs more than reading the vector.
// The query entry keeps one set per thread: a shape (the bytes before and after the literal)
// met a second time is kept with its compile, and a text of a kept shape binds its literal,
// read in one pass by the tokenizer's own list reader, into that compile. A literal that
// reader declines, an empty one, and every other text take the full road.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/met_once.h"
#include "exec/query_runner.h"
#include "query/select_query.h"
#include "sql/prepared_select.h"

namespace qv {

class NearTextShapes {
 public:
  // What compile_select(text, {}) gives, when `text` is of a kept shape with a literal the
  // one-pass reader takes; none otherwise.
  std::optional<SelectQuery> bind(std::string_view text) const;
  // The same query's pipeline, bound in place into the one the shape keeps for its runs, with
  // the plan of its rows' texts (plan_pipeline_texts), made once per shape: both valid until
  // the next call on this set. None where bind gives none.
  struct InPlace {
    const Pipeline* steps;
    const PipelineTexts* texts;
  };
  std::optional<InPlace> bind_in_place(std::string_view text);

  // compile_select(text, {}), errors included, noting the text's shape when it has one
  // vector literal; a shape met the second time is kept.
  SelectQuery compile(std::string_view text);

  size_t kept() const { return shapes_.size(); }

 private:
  struct Shape {
    std::string prefix;
    std::string suffix;
    PreparedSelect prepared;  // the text with its literal as $1
    Pipeline bound;           // the last literal bound in place (bind_in_place)
    std::optional<PipelineTexts> texts;  // plan_pipeline_texts(bound), once bound
  };

  // The place in shapes_ of the kept shape `text` is of, its literal read into `numbers`.
  std::optional<size_t> shape_of(std::string_view text, std::vector<double>& numbers) const;

  std::vector<Shape> shapes_;  // the most recently kept last
  MetOnce met_once_{4096};  // shapes met once, bounded as the query cache bounds texts
};

}  // namespace qv
