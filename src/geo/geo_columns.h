// Declared GEO columns: where a document's bare position ([lon, lat] or [lon, lat, alt]) is
// read as a Point. Only a column its table declares GEO reads so; a numeric array anywhere
// else is no geometry, since it is as likely a vector. The spatial readers (geojson.h) take
// one document's columns; the executor and the core look them up through GeoDeclarations,
// which the Database fills from its catalog.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_point.h"

namespace qv {

// The GEO columns of one document's table; empty for a document of no table.
using GeoColumns = std::span<const std::string>;

bool is_geo_column(GeoColumns columns, std::string_view name);

// A bare position as the point (lat, lon): an array of two or three finite numbers whose
// first lies within ±180 and second within ±90. False for anything else, which is then no
// point at all (not a point off the globe).
bool read_bare_position(const JsonValue& v, GeoPoint& out);

// The GEO columns of every declared table that has one, by table name.
class GeoDeclarations {
 public:
  void add(std::string table, std::vector<std::string> columns);
  bool empty() const { return by_table_.empty(); }
  GeoColumns of_table(std::string_view table) const;
  // The columns of the table the document belongs to (its "_collection" member).
  GeoColumns of_document(const JsonValue& doc) const;

 private:
  absl::flat_hash_map<std::string, std::vector<std::string>> by_table_;
};

}  // namespace qv
