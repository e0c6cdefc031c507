// The spatial grid built anew from the documents, and the GEO columns the spatial summaries
// are computed with.
#include "core/database.h"

#include "common/errors.h"
#include "core/absl_string.h"
#include "geo/geojson.h"

namespace qv {

std::vector<std::string> Database::geo_columns(std::string_view table) const {
  std::vector<std::string> out;
  auto it = schemas.find(absl_view(table));
  if (it == schemas.end()) return out;
  for (const FieldDef& f : it->second.fields) {
    if (f.ty == ColumnType::Geo) out.push_back(f.name);
  }
  return out;
}

std::vector<std::string> Database::document_geo_columns(const JsonValue& doc) const {
  if (schemas.empty() || !doc.is_object()) return {};
  const JsonValue* table = doc.get("_collection");
  if (table == nullptr || !table->is_string()) return {};
  return geo_columns(table->as_string());
}

GeoDeclarations Database::geo_declarations() const {
  GeoDeclarations out;
  for (const auto& [name, schema] : schemas) out.add(name, geo_columns(name));
  return out;
}

std::optional<SpatialMeta> Database::spatial_meta_of(const JsonValue& doc) const {
  return compute_spatial_meta(doc, document_geo_columns(doc));
}

void Database::rebuild_spatial_grid() {
  // The collection grids describe the documents, not the grid they were made from: a second
  // table's CREATE INDEX must not throw away the first's.
  catch_up_collection_grids();
  const uint64_t old_serial = spatial_grid ? spatial_grid->serial() : 0;
  const std::vector<std::pair<uint64_t, SpatialMeta>> entries = collect_spatial_entries();
  SpatialGrid grid = SpatialGrid::build(entries);
  if (!topology) {
    for (const auto& [id, meta] : entries) {
      // A box of one point holds no ring worth caching: its payload is not read, which is
      // most of what an open spends on a grid of point documents. A NaN bound is no point.
      if (meta.bbox_min_lat == meta.bbox_max_lat && meta.bbox_min_lon == meta.bbox_max_lon) {
        continue;
      }
      // A document that fails its check keeps no rings: a containment test reads it, and
      // raises its damage there, as a query over the documents would.
      if (is_unknown_spatial_meta(meta)) continue;
      try {
        if (auto g = node_geometry(id)) grid.set_cached_rings(id, std::move(g->second));
      } catch (const IoError&) {
      }
    }
  }
  spatial_grid = std::move(grid);
  adopt_collection_grids(old_serial);
}

}  // namespace qv
