/*
 * Each next() resumes from a cursor kept in the producer, passes over entries that fail its test,
 * and returns one item by value, or nullopt at the end. The cursor moves before an entry is
 * tested, so a skipped entry is not looked at again and a producer makes a single pass. The
 * database, schemas, spans and seen sets are borrowed, so they must outlive the producer and stay
 * unchanged under it, apart from the inserts into a seen set.
 */
#include "exec/item_producers.h"

#include "core/database.h"

namespace qv {

namespace {

const std::vector<std::string>& list_of(const TableSchema& t, IndexListKind kind) {
  switch (kind) {
    case IndexListKind::Range:
      return t.indexes.range;
    case IndexListKind::Fulltext:
      return t.indexes.fulltext;
    case IndexListKind::Bm25:
      break;
  }
  return t.indexes.bm25;
}

// Versions are keyed by kind and field joined with a colon, so kind "gin" and field "title" look
// up "gin:title". An absent entry stays distinct from a recorded 0.
std::optional<uint32_t> build_version(const TableSchema& t, std::string_view kind,
                                      std::string_view field) {
  std::string key(kind);
  key.push_back(':');
  key.append(field);
  auto it = t.indexes.build_versions.find(key);
  if (it == t.indexes.build_versions.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> UniqueStrings::next() {
  while (pos_ < texts_.size()) {
    const std::string& t = texts_[pos_++];
    // The insert both tests and records the text, so producers sharing the set also suppress each
    // other's repeats.
    if (seen_.insert(t).second) return t;
  }
  return std::nullopt;
}

std::optional<std::string> IdsToSlugs::next() {
  while (pos_ < ids_.size()) {
    if (NodeRef n = db_.node(ids_[pos_++])) return n->slug;
  }
  return std::nullopt;
}

std::optional<PayloadsForIds::Item> PayloadsForIds::next() {
  while (pos_ < ids_.size()) {
    uint64_t id = ids_[pos_++];
    auto it = db_.nodes.find(id);
    if (it == db_.nodes.end()) continue;
    const Node& n = it->second;
    std::optional<std::string> text = payload_json(db_.payload_store, n.payload_offset, n.payload_len);
    if (text) return Item(n.slug, id, std::move(*text));
  }
  return std::nullopt;
}

std::optional<std::string> MissingColumns::next() {
  while (pos_ < columns_.size()) {
    const std::string& c = columns_[pos_++];
    if (fields_.find(c) == nullptr) return c;
  }
  return std::nullopt;
}

// Members are loaded one collection at a time and kept between calls. Ids are not de-duplicated:
// one found in two collections is yielded for both.
std::optional<TextBuildItems::Item> TextBuildItems::next() {
  for (;;) {
    if (!loaded_) {
      if (coll_ >= collections_.size()) return std::nullopt;
      members_ = db_.collection_members(collections_[coll_++]).value_or(std::vector<uint64_t>{});
      pos_ = 0;
      loaded_ = true;
    }
    while (pos_ < members_.size()) {
      uint64_t id = members_[pos_++];
      auto it = db_.nodes.find(id);
      if (it == db_.nodes.end()) continue;
      const Node& n = it->second;
      if (auto item = payload_text_field(db_.payload_store, field_, id, n.payload_offset,
                                         n.payload_len)) {
        return item;
      }
    }
    // Makes the next turn load the following collection; an empty or unknown one yields no members
    // and lands here at once.
    loaded_ = false;
  }
}

std::optional<SortedIndexRebuildItems::Item> SortedIndexRebuildItems::next() {
  const std::vector<std::string>& fields = table_.indexes.range;
  while (pos_ < fields.size()) {
    const std::string& f = fields[pos_++];
    // An index with no recorded version is reported as version 0.
    uint32_t version = build_version(table_, "btree", f).value_or(0);
    if (skip_current_ && version == kBtreeBuildVersion) continue;
    return Item(table_.collection, f, version);
  }
  return std::nullopt;
}

std::optional<std::string> FieldsToRebuild::next() {
  const std::vector<std::string>& fields = list_of(table_, kind_);
  std::string_view kind = kind_ == IndexListKind::Bm25 ? "bm25" : "gin";
  uint32_t current = kind_ == IndexListKind::Bm25 ? kBm25BuildVersion : kGinBuildVersion;
  while (pos_ < fields.size()) {
    const std::string& f = fields[pos_++];
    // An absent version compares unequal, so it counts as outdated. Testing this before the insert
    // keeps a current field out of the shared set, where it would hide the same field outdated in
    // another table.
    if (build_version(table_, kind, f) == current) continue;
    if (seen_.insert(f).second) return f;
  }
  return std::nullopt;
}

DeclaredIndexFields::DeclaredIndexFields(const Database& db, IndexListKind kind, SeenTexts& seen)
    : kind_(kind), seen_(seen) {
  for (const auto& [name, t] : db.schemas) tables_.push_back(&t);
}

std::optional<std::string> DeclaredIndexFields::next() {
  while (table_ < tables_.size()) {
    const std::vector<std::string>& fields = list_of(*tables_[table_], kind_);
    while (pos_ < fields.size()) {
      const std::string& f = fields[pos_++];
      if (seen_.insert(f).second) return f;
    }
    ++table_;
    // Without this reset the next table's list would be entered partway through.
    pos_ = 0;
  }
  return std::nullopt;
}

TableSchemaCopies::TableSchemaCopies(const Database& db) {
  for (const auto& [name, t] : db.schemas) tables_.push_back(&t);
}

std::optional<TableSchema> TableSchemaCopies::next() {
  if (pos_ >= tables_.size()) return std::nullopt;
  return *tables_[pos_++];
}

}  // namespace qv
