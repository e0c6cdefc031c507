// The door of read queries: SQL text (with positional parameters, or the tokens kept by
// `prepare`) to the CompiledQuery the step executor runs. The stages, in order:
//
//   1. SHOW test (text without parameters only): first word "show" in any case → SHOW runner
//      (a prepared query binds its parameters into its kept compiled query instead of
//      stages 2 and 3 where it can: prepared_select.h)
//   2. tokenize and nesting check        (compile_select.h, tokenizer.h, nesting.h)
//   3. parse_select → SelectQuery        (select_parser.h)
//      (a text without parameters met again on the thread takes its kept SelectQuery
//      instead of stages 2 and 3, unless it names NOW(); one with parameters is kept as a
//      prepared query and binds them as query_prepared does; a new text that differs from
//      one met before only in its VECTOR_NEAR vector literal binds the literal into that
//      text's kept compile: near_text_shapes.h; a caller that runs the pipeline itself
//      takes kept_vector_query or kept_near_text_query, whose pipelines the thread keeps
//      and only writes each run's vector into)
//   4. execute_query_statement           (exec/query_statement.h)
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "exec/compiled_query.h"
#include "exec/query_runner.h"
#include "sql/compile_select.h"
#include "sql/near_text_shapes.h"
#include "sql/prepared_select.h"
#include "sql/token.h"

namespace qv {

class Database;

// No parameters bound; a SHOW text goes to the SHOW runner.
CompiledQuery query(const Database& db, std::string_view text);

// The parameters are copied and bound positionally; there is no SHOW test on this path.
CompiledQuery query_with_params(const Database& db, std::string_view text,
                                const std::vector<JsonValue>& params);
// The same, binding the parameters themselves: a long vector parameter is not copied.
CompiledQuery query_with_params(const Database& db, std::string_view text,
                                std::vector<JsonValue>&& params);

// query_with_params with one parameter, the JSON array of these numbers (each finite): a
// text whose kept compile takes it as its VECTOR_NEAR vector binds the numbers narrowed
// to f32 there, without making the array.
CompiledQuery query_with_vector_param(const Database& db, std::string_view text,
                                      std::span<const double> v);

// The pipeline query_with_vector_param(db, text, v) runs, when the thread keeps the text
// with a compile that takes the vector: the thread keeps one such pipeline per kept text and
// only writes each run's vector into it, so the run copies and parses nothing. Null
// otherwise: the caller takes query_with_vector_param, which keeps the text from its second
// run on. What is returned is valid until the thread's next call into this entry; the
// compile depends on the text alone, and the run reads the database afresh each time.
const Pipeline* kept_vector_query(std::string_view text, std::span<const double> v);

// The pipeline kept_vector_query would give for `text`, with the place of its VECTOR_NEAR
// vector in it, for a caller that writes a vector parameter's numbers there itself (each
// narrowed as to_f32_nearest narrows it) before it runs the pipeline; what it finds there
// is the last run's. None where kept_vector_query gives null; valid as long as that. The
// pipeline's plan of its rows' road comes with it, for run_pipeline_texts.
struct KeptVectorQuery {
  const Pipeline* steps;
  std::vector<float>* query;
  const PipelineTexts* texts;
};
std::optional<KeptVectorQuery> kept_vector_slot(std::string_view text);

// kept_vector_slot for a prepared query: the pipeline query_prepared_vector(db, prepared, v)
// runs, kept by the thread for this prepared query (by its serial) and only written into.
std::optional<KeptVectorQuery> prepared_vector_slot(const PreparedSelect& prepared);

// The pipeline query(db, text) runs and the plan of its rows' texts, when the text differs
// from a kept shape only in its VECTOR_NEAR vector literal (near_text_shapes.h), the literal
// bound in; none otherwise, and for a SHOW text.
std::optional<NearTextShapes::InPlace> kept_near_text_query(std::string_view text);

// A prepared query (over prepare_tokens' tokens) with new parameters: bound into its kept
// compiled query where it has one, else compiled again.
CompiledQuery query_prepared(const Database& db, const PreparedSelect& prepared,
                             const std::vector<JsonValue>& params);
// query_prepared with one parameter, the JSON array of these numbers (each finite), bound as
// query_with_vector_param binds it.
CompiledQuery query_prepared_vector(const Database& db, const PreparedSelect& prepared,
                                    std::span<const double> v);

// True when the text's first word (split at Unicode white space) is "show" in any case.
bool is_show_text(std::string_view text);

}  // namespace qv
