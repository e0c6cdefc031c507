// Item producers: lazy walks over an engine table that yield the entries a caller gathers
// (the slugs of ids, the texts an index build needs, the index fields a rebuild must redo, a
// projection's missing columns). Each yields its next item from next() and nothing once its
// source is exhausted; collect_items gathers them in order. The de-duplicating members
// share a set of texts with their caller, so a text is yielded once, at its first sight.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/catalog.h"

namespace qv {

class Database;

template <class P>
auto collect_items(P&& producer) {
  std::vector<typename std::decay_t<P>::Item> out;
  while (auto item = producer.next()) out.push_back(std::move(*item));
  return out;
}

using SeenTexts = absl::flat_hash_set<std::string>;

// Each text of a list once.
class UniqueStrings {
 public:
  using Item = std::string;
  UniqueStrings(std::span<const std::string> texts, SeenTexts& seen) : texts_(texts), seen_(seen) {}
  std::optional<Item> next();

 private:
  std::span<const std::string> texts_;
  size_t pos_ = 0;
  SeenTexts& seen_;
};

// The slug of each id that names a node; other ids are passed over.
class IdsToSlugs {
 public:
  using Item = std::string;
  IdsToSlugs(const Database& db, std::span<const uint64_t> ids) : db_(db), ids_(ids) {}
  std::optional<Item> next();

 private:
  const Database& db_;
  std::span<const uint64_t> ids_;
  size_t pos_ = 0;
};

// (slug, id, document as JSON text) of each id held by the node table with a readable
// payload.
class PayloadsForIds {
 public:
  using Item = std::tuple<std::string, uint64_t, std::string>;
  PayloadsForIds(const Database& db, std::span<const uint64_t> ids) : db_(db), ids_(ids) {}
  std::optional<Item> next();

 private:
  const Database& db_;
  std::span<const uint64_t> ids_;
  size_t pos_ = 0;
};

// Each column text that the field map does not hold.
class MissingColumns {
 public:
  using Item = std::string;
  MissingColumns(std::span<const std::string> columns, const JsonValue::Object& fields)
      : columns_(columns), fields_(fields) {}
  std::optional<Item> next();

 private:
  std::span<const std::string> columns_;
  const JsonValue::Object& fields_;
  size_t pos_ = 0;
};

// (id, text) of each member of the collections whose node-table entry exists and whose
// document holds `field` as a string: what a GIN or BM25 build indexes.
class TextBuildItems {
 public:
  using Item = std::pair<uint64_t, std::string>;
  TextBuildItems(const Database& db, std::vector<uint64_t> collections, std::string field)
      : db_(db), collections_(std::move(collections)), field_(std::move(field)) {}
  std::optional<Item> next();

 private:
  const Database& db_;
  std::vector<uint64_t> collections_;
  std::string field_;
  size_t coll_ = 0;
  std::vector<uint64_t> members_;
  size_t pos_ = 0;
  bool loaded_ = false;
};

// The fields of one kind of index that a table declares, de-duplicated.
enum class IndexListKind : uint8_t { Range, Fulltext, Bm25 };

// (collection, field, build version) of each sorted index a table declares; with
// `skip_current`, those built at the current version are passed over.
class SortedIndexRebuildItems {
 public:
  using Item = std::tuple<std::string, std::string, uint32_t>;
  SortedIndexRebuildItems(const TableSchema& table, bool skip_current)
      : table_(table), skip_current_(skip_current) {}
  std::optional<Item> next();

 private:
  const TableSchema& table_;
  bool skip_current_;
  size_t pos_ = 0;
};

// Each GIN (Fulltext) or BM25 field of a table whose recorded build version is absent or
// not the current one, de-duplicated.
class FieldsToRebuild {
 public:
  using Item = std::string;
  FieldsToRebuild(const TableSchema& table, IndexListKind kind, SeenTexts& seen)
      : table_(table), kind_(kind), seen_(seen) {}
  std::optional<Item> next();

 private:
  const TableSchema& table_;
  IndexListKind kind_;
  SeenTexts& seen_;
  size_t pos_ = 0;
};

// Each field of one index kind declared by any table of the catalog, de-duplicated.
class DeclaredIndexFields {
 public:
  using Item = std::string;
  DeclaredIndexFields(const Database& db, IndexListKind kind, SeenTexts& seen);
  std::optional<Item> next();

 private:
  std::vector<const TableSchema*> tables_;
  IndexListKind kind_;
  SeenTexts& seen_;
  size_t table_ = 0;
  size_t pos_ = 0;
};

// A copy of each table schema of the catalog.
class TableSchemaCopies {
 public:
  using Item = TableSchema;
  explicit TableSchemaCopies(const Database& db);
  std::optional<Item> next();

 private:
  std::vector<const TableSchema*> tables_;
  size_t pos_ = 0;
};

}  // namespace qv
