// Statement: one parsed `execute` statement, complete and self-contained. parse_statement
// builds it; the statement executor dispatches on its variant number and owns it from then
// on (a transaction keeps variants 0 to 15 in its buffer until COMMIT), so nothing in it
// refers back to the SQL text or the tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_scan.h"
#include "common/json_value.h"
#include "core/catalog.h"
#include "core/catalog_alter_op.h"
#include "query/step.h"

namespace qv {

// One document row of an INSERT, ready to store.
struct InsertRow {
  // The slug (table + "/" + the _key column's string); empty without a _key column.
  std::string key;
  // Compact JSON object, keys in ascending byte order: "_collection", "_id" (when `key` is
  // set) and every written column except the vector columns.
  std::string json;
  // Columns whose value was a non-empty array of numbers, in column order.
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  // Where build_row wrote the members a put reads; none for a row written otherwise.
  std::optional<WrittenMembers> written;
  bool operator==(const InsertRow&) const = default;
};

struct EdgeInsertItem {
  std::string from;
  std::string to;
  std::string edge_type;
  // Compact JSON text of the metadata object; absent when none or empty was written.
  std::optional<std::string> meta;
  bool operator==(const EdgeInsertItem&) const = default;
};

struct EdgeDeleteItem {
  std::string from;
  std::string to;
  std::string edge_type;
  // The pairs an edge must carry; present (possibly empty) exactly when braces were written.
  std::optional<JsonValue> match_props;
  bool operator==(const EdgeDeleteItem&) const = default;
};

// The kind of an index; the value is the code the executor and the log use.
enum class IndexMethod : uint8_t { Btree, Hash, Gin, Gist, Bm25, Spatial, Hnsw, Search };
inline constexpr size_t kIndexMethodCount = 8;
// "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search".
std::string_view index_method_name(IndexMethod m);
// The method of a name in small letters, if any.
std::optional<IndexMethod> index_method_from_name(std::string_view lower_name);

// (field, value) pairs of an UPDATE's SET, in the order written (repeats kept).
using Assignments = std::vector<std::pair<std::string, JsonValue>>;

struct Statement {
  struct Insert {
    std::string table;
    InsertRow row;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    Pipeline steps;
    bool operator==(const Delete&) const = default;
  };
  struct Update {
    Pipeline steps;
    Assignments assignments;
    bool operator==(const Update&) const = default;
  };
  struct InsertMany {
    std::string table;
    std::vector<InsertRow> rows;  // two or more
    bool operator==(const InsertMany&) const = default;
  };
  struct InsertEdges {
    std::vector<EdgeInsertItem> edges;
    bool operator==(const InsertEdges&) const = default;
  };
  struct DeleteEdges {
    std::vector<EdgeDeleteItem> edges;
    bool operator==(const DeleteEdges&) const = default;
  };
  struct UpdateEdge {
    std::string from;
    std::string to;
    std::string edge_type;
    Assignments assignments;
    std::optional<JsonValue> match_props;  // an object; absent when no pair was given
    bool operator==(const UpdateEdge&) const = default;
  };
  struct MatchInsert {
    Pipeline steps;  // the source documents
    std::string target;
    std::string edge_type;
    std::optional<std::string> meta;
    bool operator==(const MatchInsert&) const = default;
  };
  struct CreateTable {
    std::string table;
    TableSchema schema;
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string table;
    std::vector<std::string> fields;
    IndexMethod method = IndexMethod::Btree;
    bool operator==(const CreateIndex&) const = default;
  };
  struct CreateMaterializedView {
    std::string name;
    std::string query_text;
    bool autoindex = false;
    bool operator==(const CreateMaterializedView&) const = default;
  };
  struct RefreshMaterializedView {
    std::string name;
    bool operator==(const RefreshMaterializedView&) const = default;
  };
  struct DropTable {
    std::string name;
    bool if_exists = false;
    // Written DROP [MATERIALIZED] VIEW: the name must be a view's.
    bool view = false;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {
    std::string table;
    std::string field;
    bool if_exists = false;
    IndexMethod method = IndexMethod::Btree;
    bool operator==(const DropIndex&) const = default;
  };
  struct AlterTable {
    std::string table;
    AlterTableOp op;
    bool operator==(const AlterTable&) const = default;
  };
  struct Reindex {
    std::string table;
    std::vector<std::string> fields;
    IndexMethod method = IndexMethod::Btree;
    bool operator==(const Reindex&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct Rollback {
    bool operator==(const Rollback&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  // json 0, binary 1.
  struct SetWalFormat {
    uint8_t wal_value = 0;
    bool operator==(const SetWalFormat&) const = default;
  };
  // physical 0, logical 1.
  struct SetWalMode {
    uint8_t wal_value = 0;
    bool operator==(const SetWalMode&) const = default;
  };
  // full 0, barrier 1, os 2.
  struct SetWalSync {
    uint8_t wal_value = 0;
    bool operator==(const SetWalSync&) const = default;
  };

  // The order is the contract with the executor: the position is the variant number.
  using Variant =
      std::variant<Insert, Delete, Update, InsertMany, InsertEdges, DeleteEdges, UpdateEdge,
                   MatchInsert, CreateTable, CreateIndex, CreateMaterializedView,
                   RefreshMaterializedView, DropTable, DropIndex, AlterTable, Reindex, Begin,
                   Commit, Rollback, Compact, SetWalFormat, SetWalMode, SetWalSync>;
  static constexpr size_t kVariantCount = 23;
  // Variants up to this number wait in a transaction's buffer until COMMIT.
  static constexpr size_t kLastBufferedVariant = 15;

  Variant value;

  size_t index() const { return value.index(); }
  // "Insert", "DeleteEdges", "SetWalSync", ...
  std::string_view name() const;
  bool buffered_in_transaction() const { return index() <= kLastBufferedVariant; }
  template <typename Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&value);
  }
  bool operator==(const Statement&) const = default;
};

// A compact JSON description, {"Variant":{fields...}}, with steps, catalog records and
// values in their own JSON forms: for diagnostics and tests.
std::string statement_debug_json(const Statement& s);

}  // namespace qv
