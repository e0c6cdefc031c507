// The query runner: turns a CompiledQuery into the result rows of a SELECT. Callers are the
// query methods of the binding, statement execution (DELETE, MATCH … INSERT, materialized
// views) and EXPLAIN ANALYZE.
//
// A query passes these stages, in order; each either answers it or passes it on:
//   1. precomputed rows (graph forms, answered by the query-statement
//      runner) are the answer as they are ............................... query_statement.cpp
//   2. the pipeline is looked up: the first Select, ScoreProject, GroupBy,
//      Sort, Distinct and Collection, every Having; the score tables are
//      prepared; Skip and Take leave the pipeline when they count rows
//      rather than documents (groups, whole-set aggregates, DISTINCT), and
//      Sort too for groups ................................................ query_runner.cpp
//   3. execute_steps runs the rest: seeds, traversals, filters, index
//      ways (the top-N walk of one sorted index included), Sort, Skip,
//      Take ............................................................... step_executor.cpp
//   4. exactly one row builder:
//        groups with HAVING, then Sort, Distinct, Skip, Take on the rows ... grouping.cpp
//        one whole-set aggregate row, then Skip, Take ..................... grouping.cpp
//        plain-field projection, or general projection with score
//        columns; then Distinct, Skip, Take, vector columns ............... projection.cpp
//      (run_query_texts: whole documents are written as text from their
//      stored bytes instead, when nothing after the projection reads them) projection.cpp
//
// Nothing is written, and only a query vector that does not fit its field fails it
// (check_query_vectors, before any step): missing nodes, payloads, fields and indexes make
// rows, values or index ways fall away, never the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/compiled_query.h"

namespace qv {

std::vector<ResultRow> run_query_plan(CompiledQuery query);

// The same rows with each payload as its compact JSON text, for callers that hand payloads
// out as text: a query whose rows are whole documents writes each straight from its stored
// bytes (projection.h's project_document_texts), one whose rows are plain members writes
// those straight from them (project_member_texts); any other writes the rows' values.
std::vector<TextRow> run_query_texts(const Database& db, CompiledQuery query);

// run_query_texts for a pipeline the caller keeps (a collection SELECT's, run over `db`):
// read, never consumed, so that a query run again and again is not copied for each run.
std::vector<TextRow> run_pipeline_texts(const Database& db, const Pipeline& steps);

// What of run_pipeline_texts' choice of road the steps alone decide: a caller that keeps a
// pipeline and runs it again and again keeps this beside it, valid while the steps keep their
// kinds, their order and their Select's columns (writing a new vector into a VectorNear
// keeps it). Whether the database's tables attach vector columns is asked at each run.
struct PipelineTexts {
  static constexpr size_t kNoSelect = SIZE_MAX;
  // Documents and Members write rows from the stored text unless vector columns are to be
  // attached; Values always writes the rows' values.
  enum class Road : uint8_t { Values, Documents, Members };
  Road road = Road::Values;
  size_t select = kNoSelect;  // the position of the first Select
};
PipelineTexts plan_pipeline_texts(const Pipeline& steps);

// run_pipeline_texts with the steps' plan made before.
std::vector<TextRow> run_pipeline_texts(const Database& db, const Pipeline& steps,
                                        const PipelineTexts& plan);

// Takes the rows of a query as texts while they are written, a morsel at a time on the
// data-parallel pool, for a caller that turns each into something else at once: the text
// is used while it is in the core's cache, and no string is kept per row.
class QueryTextSink {
 public:
  virtual ~QueryTextSink() = default;
  // Once, after the query's steps have run and before any row: the number of morsels. What
  // it throws is the query's failure.
  virtual void start(size_t morsels) = 0;
  // A row of morsel k: its payload's compact JSON text, null for a row without a payload;
  // the text lives only for the call. A morsel's rows come in row order on one thread, its
  // finish after them on that thread; the morsels in ascending order hold the rows in order.
  virtual void row(size_t morsel, const std::string* text) = 0;
  virtual void finish(size_t morsel) = 0;
};

// run_query_texts' rows, each handed to `sink` instead of gathered.
void run_query_texts(const Database& db, CompiledQuery query, QueryTextSink& sink);

}  // namespace qv
