// Projection: turns the node ids of a SELECT without grouping into result rows, one per id
// whose document exists, in id order. The plain way reads only the top-level members the
// Select names; the general way evaluates any column and the score columns of a
// ScoreProject. Output names are those of grouping.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/compiled_query.h"
#include "exec/step_executor.h"
#include "query/score_expr.h"
#include "query/step.h"

namespace qv {

class Database;
class QueryTextSink;

// True when a column names a top-level member by itself: no "__", no "->", none of '*',
// '(' and ')'.
bool is_plain_column(std::string_view column);

// Each row holds, under each column's output name, the document's top-level member of
// that name when the document has it. Every column must be plain.
std::vector<ResultRow> project_plain_rows(const Database& db, std::span<const uint64_t> ids,
                                          std::span<const std::string> columns);

// Without columns: the document itself (absent when unreadable), with each score column
// added when there are score columns. With columns: an object of the values the columns
// yield, then the scores (a score replaces a column of the same name). A score that is
// not finite is null.
std::vector<ResultRow> project_rows(
    const Database& db, std::span<const uint64_t> ids, const std::vector<std::string>* columns,
    const std::vector<std::pair<ScoreExpr, std::string>>* scores, const ScoreInputs& inputs);

// The rows of project_plain_rows (`plain`, every column plain) or of project_rows, then
// distinct_rows, without a row per document held at once: each morsel makes its rows a few
// thousand at a time and keeps those whose row key it has not met, and the morsels' rows are
// then kept in order when no earlier morsel had their key. What is held is the distinct rows.
// `scan`: the member locations of a collection scan when `ids` are its member list; plain
// columns are read through them (filling them for the next scans when they are new).
std::vector<ResultRow> project_distinct_rows(
    const Database& db, std::span<const uint64_t> ids, bool plain,
    const std::vector<std::string>* columns,
    const std::vector<std::pair<ScoreExpr, std::string>>* scores, const ScoreInputs& inputs,
    MemberScan* scan = nullptr);

// The compact JSON text of each row's payload, in row order (none for a row without one),
// written on every core for many rows.
std::vector<std::optional<std::string>> row_payload_texts(const Database& db,
                                                          std::span<const ResultRow> rows);

// The rows of the ids as project_rows makes them without columns or scores, each document
// written as text straight from its stored bytes; where those do not read that way, the
// document as project_rows reads it, written. `found`: empty, or the ids' node table entries
// as execute_steps found them (one per id), used instead of looking the nodes up again.
std::vector<TextRow> project_document_texts(const Database& db, std::span<const uint64_t> ids,
                                            std::span<const FoundNode* const> found = {});

// The same rows handed to `sink` morsel by morsel as they are written (query_runner.h).
void sink_document_texts(const Database& db, std::span<const uint64_t> ids,
                         QueryTextSink& sink);

// The rows of the ids as project_plain_rows makes them, each written as text: the members
// straight from the stored JSON text, each value written from its own text; a row whose
// bytes are of another form or do not read that way is made as project_plain_rows makes it,
// then written. Every column must be plain. `found` as project_document_texts takes it.
std::vector<TextRow> project_member_texts(const Database& db, std::span<const uint64_t> ids,
                                          std::span<const std::string> columns,
                                          std::span<const FoundNode* const> found = {});

// Refuses (InvalidInput) a pipeline over a declared table that groups, orders, aggregates
// or computes on one of its Vector columns, or shows one in grouped, aggregated or distinct
// rows: those read the documents, which do not hold the stored vectors. Plain filters and
// plain columns read them (vector_columns.h, attach_vector_columns).
void check_vector_column_uses(const Database& db, const Pipeline& steps);

// Whether attach_vector_columns would add anything to rows of this pipeline.
bool has_vector_columns(const Database& db, const std::vector<std::string>* columns,
                        const Pipeline& steps);

// Adds the stored vectors of a declared table's Vector columns to the rows whose payload is
// an object: the table the rows belong to (the first Collection step's, or the `_collection`
// a seeded run tests; none for a run over every collection), its Vector columns in table
// order, only those the Select shows as they are (by name or under an alias) when there is
// one; each becomes an array of numbers (null for a component that is not finite), replacing
// a member of the name the row shows it by.
void attach_vector_columns(const Database& db, std::vector<ResultRow>& rows,
                           const std::vector<std::string>* columns, const Pipeline& steps);

// The Vector columns attach_vector_columns gives rows of this pipeline (its Select's
// columns): (the name a row shows it by, the field).
std::vector<std::pair<std::string, std::string>> shown_vector_columns(const Database& db,
                                                                      const Pipeline& steps);

}  // namespace qv
