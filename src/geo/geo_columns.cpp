/*
 * Finds which columns of a document may hold a bare position, and reads such an array as a point.
 * The lookup goes from the document's "_collection" string to the names its table declared. The
 * spans handed out view vectors owned by the map, so they end when that table is declared again or
 * the declarations go away.
 */
#include "geo/geo_columns.h"

#include <absl/strings/string_view.h>

#include <algorithm>
#include <cmath>

namespace qv {

bool is_geo_column(GeoColumns columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

bool read_bare_position(const JsonValue& v, GeoPoint& out) {
  if (!v.is_array()) return false;
  const JsonValue::Array& a = v.as_array();
  if (a.size() != 2 && a.size() != 3) return false;
  for (const JsonValue& x : a) {
    if (!x.is_number() || !std::isfinite(x.as_f64())) return false;
  }
  // Longitude comes first: [13.4, 52.5] gives lat 52.5, lon 13.4.
  const double lon = a[0].as_f64(), lat = a[1].as_f64();
  if (!(std::fabs(lon) <= 180.0) || !(std::fabs(lat) <= 90.0)) return false;
  out = GeoPoint{lat, lon};
  return true;
}

void GeoDeclarations::add(std::string table, std::vector<std::string> columns) {
  // An empty list is ignored, so it neither adds a table nor clears an earlier declaration.
  if (!columns.empty()) by_table_.insert_or_assign(std::move(table), std::move(columns));
}

GeoColumns GeoDeclarations::of_table(std::string_view table) const {
  // The system packages' Abseil has a string_view type of its own.
  auto it = by_table_.find(absl::string_view(table.data(), table.size()));
  return it == by_table_.end() ? GeoColumns{} : GeoColumns(it->second);
}

GeoColumns GeoDeclarations::of_document(const JsonValue& doc) const {
  if (by_table_.empty() || !doc.is_object()) return {};
  const JsonValue* table = doc.get("_collection");
  if (table == nullptr || !table->is_string()) return {};
  return of_table(table->as_string());
}

}  // namespace qv
