// Document INSERT: every row is completed against the collection's declared table (Geo
// vectors, UUID defaults, generated columns, key and slug, column types) and checked before
// the first write, then stored through the core's put.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json_value.h"
#include "core/database.h"
#include "sql/statement.h"
#include "statements/commit_journal.h"

namespace qv {

// Throws QueryError InvalidValue "field '{}': expected {}, got {}" when a present, non-null
// value's JSON kind does not fit the column type.
void check_column_value(const FieldDef& def, const JsonValue& value);
// What a column stores of a written value when that is not the value itself: for a GEO
// column, the object a JSON text holds (a GeoJSON object passed as a parameter, which stays
// a string). None otherwise.
std::optional<JsonValue> stored_column_value(const FieldDef& def, const JsonValue& value);
// check_column_value for every declared field the object holds, in declaration order.
void validate_column_types(const TableSchema& schema, const JsonValue& object);

// Whether the table declares `field` as a VECTOR column, whose values live in the field's
// vectors and not in the document.
bool declares_vector_column(const TableSchema& schema, std::string_view field);

// A row ready to store: its slug and its completed object.
struct PreparedRow {
  std::string slug;
  JsonValue payload;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

// Completes and checks one row of an INSERT into `table` (schema null when undeclared).
// Throws QueryError (MissingField for `_key`, InvalidValue) without changing anything.
PreparedRow prepare_insert_row(std::string_view table, const TableSchema* schema,
                               const InsertRow& row);

// Database::put with its refusals (non-object payload, hash collision, I/O) as QueryError
// InvalidValue carrying their text. `collection`, when the caller knows it, is the text's
// "_collection", which the commit journal then need not read out of the text.
void store_document(Database& db, std::string_view slug, std::string_view text,
                    std::optional<std::string_view> collection = std::nullopt);

// store_document of a text written into `table` by build_row, which kept where its
// members lie: the put does not scan it again. `id`, the slug's node id when the caller
// has it.
void store_written(Database& db, std::string_view slug, std::string_view text,
                   std::string_view table, const WrittenMembers& written,
                   std::optional<uint64_t> id = std::nullopt);

// The refusals of a vector write, before anything is written: put_vector's own (as
// InvalidValue), and a length other than that of the field's earlier vectors in the same
// statement while the field has no store yet.
class VectorChecks {
 public:
  void check(const Database& db, const std::string& field, const std::vector<float>& data);

 private:
  absl::flat_hash_map<std::string, size_t> dims_;
};

// Whether the document `slug` (node id `id`) holds a vector of `field`: the running COMMIT's
// last staged write of it decides, else the field's store.
bool holds_vector(const Database& db, std::string_view slug, uint64_t id, std::string_view field);

// Logs the put_vector entry of a statement's vector (a remove_vector entry for a removal).
// Its store write waits until the entry is durable: inside COMMIT the commit stores it,
// otherwise it joins `later`, which the statement hands to store_staged_vectors once its
// frame is closed and synced.
void log_statement_vector(Database& db, StagedVector v, std::vector<StagedVector>& later);
// Stores vectors whose entries are durable, in order, then rebuilds once the graph of every
// field among them that some table declares an HNSW index on (recorded parameters and
// metric). Empties the list.
void store_staged_vectors(Database& db, std::vector<StagedVector>& vectors);

// INSERT of one row: 1, or a thrown QueryError with nothing stored.
uint64_t run_insert(Database& db, const Statement::Insert& s);
// run_insert of a row without vector columns given by its parts (the slug empty when the
// row named no key), as a transaction keeps it.
uint64_t run_insert_text(Database& db, std::string_view table, std::string_view slug,
                         std::string_view json);
// run_insert_text of each row in order, each its own INSERT (its own put and log entry): the
// rows of consecutive single-row INSERTs into one table, as a transaction keeps them, with
// what build_row kept of each row's text where it kept it (`written` empty, or one for each
// row). The number of rows; the first refused row throws, the rows before it stay stored.
uint64_t run_insert_texts(Database& db, std::string_view table,
                          std::span<const std::pair<std::string_view, std::string_view>> rows,
                          std::span<const std::optional<WrittenMembers>> written = {});
// INSERT of several rows in one bulk window: the number of rows. Every row is checked
// (types, keys repeated within the batch, node-id collisions) before the first write.
uint64_t run_insert_many(Database& db, const Statement::InsertMany& s);
// run_insert_many of rows without vector columns given as (slug, JSON text), as a
// transaction keeps them, with what build_row kept of each row's text (`written` empty, or
// one for each row).
uint64_t run_insert_many_texts(Database& db, std::string_view table,
                               std::span<const std::pair<std::string_view, std::string_view>> rows,
                               std::span<const std::optional<WrittenMembers>> written = {});

}  // namespace qv
