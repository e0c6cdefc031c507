// Grids over one collection's documents, derived from the spatial grid. The spatial grid
// holds every document of every collection, so a query of 300 depots beside 200,000
// customers would walk the customers near the point; and it boxes each document's
// find_geometry pick only, which for a member other than "geometry" is not always that
// member. A collection grid holds one collection's boxes, of the pick or of one member.
//
// The spatial grid logs the ids every write inserts or removes; the collection grids take
// the log up after each write (and at a query, for a write that passed no hook), re-reading
// only those documents. Queries never run beside a write, so a grid handed out is not
// changed while a query reads it.
#include <algorithm>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "geo/geojson.h"

namespace qv {
namespace {

bool in_collection(const Database& db, uint64_t collection_id, uint64_t id) {
  NodeRef node = db.node(id);
  return node && !node->collection.empty() && seahash(node->collection) == collection_id;
}

// The box a collection grid keeps for the id, or none when the id is no document of the
// collection or has nothing to box.
std::optional<SpatialMeta> collection_box(const Database& db, const SpatialGrid& source,
                                          uint64_t collection_id, std::string_view member,
                                          uint64_t id) {
  if (!in_collection(db, collection_id, id)) return std::nullopt;
  if (member.empty()) return source.entry(id);
  std::optional<JsonValue> doc;
  try {
    doc = db.node_payload(id);
  } catch (const IoError&) {
    // A document that cannot be read is a candidate of every query, which reads it and says
    // what is wrong, as the spatial grid does with a summary it cannot make.
    return unknown_spatial_meta();
  }
  if (!doc) return unknown_spatial_meta();
  const std::vector<std::string> geo = db.document_geo_columns(*doc);
  const JsonValue* g = member_geometry(*doc, member, geo);
  if (g == nullptr) return std::nullopt;
  return found_spatial_meta(*g);
}

std::vector<std::string> table_geo_columns(const Database& db, uint64_t collection_id) {
  std::optional<std::string_view> name = db.collection_name(collection_id);
  return name ? db.geo_columns(*name) : std::vector<std::string>{};
}

// The collection's grid made afresh from the spatial grid's entries or its documents. Where
// the collection holds every entry of the spatial grid (a database of one collection), that
// grid serves as it is rather than as a copy.
Database::CollectionGrid make_grid(const Database& db, const SpatialGrid& source,
                                   uint64_t collection_id, std::string_view member) {
  Database::CollectionGrid made;
  made.caught_up = source.writes_end();
  if (member.empty()) {
    // Every document a member: every entry is the collection's, with nothing to walk.
    const MemberList* list = db.member_list(collection_id);
    if (list != nullptr && list->size() == db.document_count()) {
      made.whole = true;
      return made;
    }
  }
  std::vector<SpatialEntry> entries;
  for (uint64_t id : db.collection_members(collection_id).value_or(std::vector<uint64_t>{})) {
    if (std::optional<SpatialMeta> m = collection_box(db, source, collection_id, member, id)) {
      entries.emplace_back(id, *m);
    }
  }
  if (member.empty() && entries.size() == source.entry_count()) {
    made.whole = true;
    return made;
  }
  made.grid = std::make_shared<SpatialGrid>(SpatialGrid::build(entries));
  return made;
}

// Takes up the logged writes; false when the grid must be made afresh (the log forgot some
// of them, or the collection no longer holds every entry of the spatial grid it served as).
bool catch_up(const Database& db, const SpatialGrid& source, uint64_t collection_id,
              std::string_view member, Database::CollectionGrid& kept) {
  if (kept.caught_up < source.writes_from()) return false;
  for (uint64_t id : source.writes_since(kept.caught_up)) {
    if (kept.whole) {
      if (source.entry(id) && !in_collection(db, collection_id, id)) return false;
      continue;
    }
    kept.grid->remove(id);
    if (std::optional<SpatialMeta> m = collection_box(db, source, collection_id, member, id)) {
      kept.grid->insert(id, *m);
      kept.grid->store_entry(id, *m);
    }
  }
  kept.caught_up = source.writes_end();
  return true;
}

}  // namespace

std::shared_ptr<const SpatialGrid> Database::collection_grid(uint64_t collection_id,
                                                             std::string_view member) const {
  if (!spatial_grid) return nullptr;
  const SpatialGrid& source = *spatial_grid;
  std::lock_guard<std::mutex> lock(collection_grids_lock);
  if (collection_grids_source != source.serial()) {
    // The spatial grid was built, loaded or dropped since: nothing kept describes it.
    collection_grids.clear();
    collection_grids_source = source.serial();
  }
  source.watch_writes();
  std::vector<std::string> geo;
  if (!member.empty()) geo = table_geo_columns(*this, collection_id);
  auto key = std::make_pair(collection_id, std::string(member));
  auto it = collection_grids.find(key);
  // The table's GEO columns decide what its members read as.
  if (it != collection_grids.end() &&
      (it->second.geo != geo || !catch_up(*this, source, collection_id, member, it->second))) {
    collection_grids.erase(it);
    it = collection_grids.end();
  }
  if (it == collection_grids.end()) {
    CollectionGrid made = make_grid(*this, source, collection_id, member);
    made.geo = std::move(geo);
    it = collection_grids.emplace(std::move(key), std::move(made)).first;
  }
  uint64_t least = source.writes_end();
  for (const auto& [k, g] : collection_grids) least = std::min(least, g.caught_up);
  source.forget_writes_before(least);
  if (it->second.whole) {
    // Not owned: the spatial grid outlives the query that asks.
    return std::shared_ptr<const SpatialGrid>(std::shared_ptr<const void>(), &source);
  }
  return it->second.grid;
}

void Database::catch_up_collection_grids() const {
  if (!spatial_grid) return;
  const SpatialGrid& source = *spatial_grid;
  std::lock_guard<std::mutex> lock(collection_grids_lock);
  if (collection_grids.empty() || collection_grids_source != source.serial()) return;
  if (source.writes_end() == source.writes_from()) return;
  // A grid that cannot catch up goes, for its next query to make.
  for (auto it = collection_grids.begin(); it != collection_grids.end();) {
    auto here = it++;
    bool kept = false;
    try {
      kept = catch_up(*this, source, here->first.first, here->first.second, here->second);
    } catch (const std::exception&) {
      // The write is done; a document that fails its read is met by the next query.
      kept = false;
    }
    if (!kept) collection_grids.erase(here);
  }
  uint64_t least = source.writes_end();
  for (const auto& [k, g] : collection_grids) least = std::min(least, g.caught_up);
  source.forget_writes_before(least);
}

void Database::adopt_collection_grids(uint64_t old_serial) const {
  if (!spatial_grid) return;
  std::lock_guard<std::mutex> lock(collection_grids_lock);
  if (collection_grids_source != old_serial) {
    collection_grids.clear();
    return;
  }
  collection_grids_source = spatial_grid->serial();
  if (collection_grids.empty()) return;
  spatial_grid->watch_writes();
  for (auto& [k, g] : collection_grids) g.caught_up = spatial_grid->writes_end();
}

void Database::prepare_collection_grids(std::string_view table,
                                        std::span<const std::string> members) {
  const uint64_t collection_id = seahash(table);
  collection_grid(collection_id, "");
  for (const std::string& m : members) {
    // "geometry" is served by the spatial grid's own boxes (see exec/nearest_seed.cpp).
    if (m != "geometry") collection_grid(collection_id, m);
  }
}

void Database::forget_collection_grids() const {
  std::lock_guard<std::mutex> lock(collection_grids_lock);
  collection_grids.clear();
}

}  // namespace qv
