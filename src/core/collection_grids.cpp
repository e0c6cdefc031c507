// Grids over one collection's documents, derived from the spatial grid. The spatial grid
// holds every document of every collection, so a query of 300 depots beside 200,000
// customers would walk the customers near the point; and it boxes each document's
// find_geometry pick only, which for a member other than "geometry" is not always that
// member. A collection grid holds one collection's boxes, of the pick or of one member.
//
// The spatial grid logs the ids every write inserts or removes; a collection grid takes the
// log up at its next use and re-reads only those documents. Queries never run beside a
// write, so the grid handed out is not changed while a query reads it: the catching up
// happens at the start of the next query, under the lock.
#include <algorithm>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "geo/geojson.h"

namespace qv {
namespace {

// The box a collection grid keeps for the id, or none when the id is no document of the
// collection or has nothing to box.
std::optional<SpatialMeta> collection_box(const Database& db, const SpatialGrid& source,
                                          uint64_t collection_id, std::string_view member,
                                          uint64_t id) {
  NodeRef node = db.node(id);
  if (!node || node->collection.empty() || seahash(node->collection) != collection_id) {
    return std::nullopt;
  }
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
  if (it != collection_grids.end() &&
      (it->second.caught_up < source.writes_from() || it->second.geo != geo)) {
    // The log forgot writes it had not taken, or the table's GEO columns changed what its
    // members read as.
    collection_grids.erase(it);
    it = collection_grids.end();
  }
  if (it == collection_grids.end()) {
    std::vector<SpatialEntry> entries;
    for (uint64_t id : collection_members(collection_id).value_or(std::vector<uint64_t>{})) {
      if (std::optional<SpatialMeta> m = collection_box(*this, source, collection_id, member, id)) {
        entries.emplace_back(id, *m);
      }
    }
    CollectionGrid made;
    made.grid = std::make_shared<SpatialGrid>(SpatialGrid::build(entries));
    made.caught_up = source.writes_end();
    made.geo = std::move(geo);
    it = collection_grids.emplace(std::move(key), std::move(made)).first;
  } else {
    CollectionGrid& kept = it->second;
    for (uint64_t id : source.writes_since(kept.caught_up)) {
      kept.grid->remove(id);
      if (std::optional<SpatialMeta> m = collection_box(*this, source, collection_id, member, id)) {
        kept.grid->insert(id, *m);
        kept.grid->store_entry(id, *m);
      }
    }
    kept.caught_up = source.writes_end();
  }
  uint64_t least = source.writes_end();
  for (const auto& [k, g] : collection_grids) least = std::min(least, g.caught_up);
  source.forget_writes_before(least);
  return it->second.grid;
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
