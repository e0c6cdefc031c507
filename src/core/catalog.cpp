/*
 * Converts table schemas, column definitions and index declarations to and from compact JSON. The
 * writers append to the caller's string and nest by handing the string that `field` returns to the
 * next writer. The readers share one loop: RecordReader turns a key into its position in a name
 * array, and the code acts on that position, so an array and its reader have to change together.
 * Column types go through a name table in the same way, indexed by the enum value.
 */
#include "core/catalog.h"

#include <array>

#include "common/json_writer.h"
#include "core/record_reader.h"

namespace qv {

namespace {

// Indexed by the enum value when writing, and the position found when reading is cast back to
// ColumnType, so this order has to equal the enum's. Geo, for example, is value 5 and entry 5.
constexpr std::array<std::string_view, 8> kColumnTypeNames = {
    "Text", "Integer", "Real", "Bool", "Timestamptz", "Geo", "Vector", "Json"};

constexpr std::string_view kSchemaFields[] = {"collection", "fields", "indexes"};
// Position is meaning in read_index_hint: 0 to 5 pick a plain string list, 6 is `search` and 7 is
// `build_versions`. The first five are the ones the writer emits even when they are empty.
constexpr std::string_view kHintFields[] = {"hash",    "range",  "fulltext", "bm25",
                                            "spatial", "vector", "search",   "build_versions"};
constexpr std::string_view kFieldDefFields[] = {"name",           "ty",          "is_primary_key",
                                                "is_timestamptz", "default_now", "default_uuid4",
                                                "default_uuid5",  "generated"};

void serialize_index_hint(const IndexHint& h, std::string& out) {
  JsonRecordWriter w(out);
  w.string_list_field("hash", h.hash);
  w.string_list_field("range", h.range);
  w.string_list_field("fulltext", h.fulltext);
  w.string_list_field("bm25", h.bm25);
  w.string_list_field("spatial", h.spatial);
  // Empty here means absent in the text, and the reader leaves an absent list empty, so the value
  // survives a round trip.
  if (!h.vector.empty()) w.string_list_field("vector", h.vector);
  if (!h.search.empty()) {
    std::string& o = w.field("search");
    o.push_back('[');
    for (size_t i = 0; i < h.search.size(); ++i) {
      if (i > 0) o.push_back(',');
      write_string_list(h.search[i], o);
    }
    o.push_back(']');
  }
  if (!h.build_versions.empty()) {
    JsonRecordWriter bv(w.field("build_versions"));
    // The map is a flat_hash_map with no fixed iteration order, so two equal hints can give texts
    // that differ in the order of these keys. Compare hints by value, not by their JSON.
    for (const auto& [key, version] : h.build_versions) bv.u32_field(key, version);
    bv.finish();
  }
  w.finish();
}

IndexHint read_index_hint(JsonReader& r) {
  IndexHint h;
  RecordReader rec(r, "struct IndexHint", kHintFields, 5);
  std::vector<std::string>* lists[] = {&h.hash, &h.range,   &h.fulltext,
                                       &h.bm25, &h.spatial, &h.vector};
  for (int i; (i = rec.next_field()) >= 0;) {
    if (i < 6) {
      *lists[i] = read_string_list(r);
    } else if (i == 6) {
      h.search.clear();
      open_array(r, "a sequence");
      bool first = true;
      while (next_array_element(r, first)) h.search.push_back(read_string_list(r));
    } else {
      h.build_versions.clear();
      open_object(r, "a map");
      bool first = true;
      std::string key;
      // A key repeated inside the map keeps its last value.
      while (next_object_key(r, first, key)) h.build_versions.insert_or_assign(key, read_u32(r));
    }
  }
  rec.require_first(5);
  return h;
}

// Reads exactly two strings. Surplus elements are still walked so that the refusal can report the
// real length: for ["a","b",1,2] `n` starts at 2, rises to 4, and 4 is reported.
std::pair<std::string, std::string> read_string_pair(JsonReader& r) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  open_array(r, kExpected);
  bool first = true;
  if (!next_array_element(r, first)) fail_invalid_length(r, 0, kExpected);
  std::string a = r.read_string();
  if (!next_array_element(r, first)) fail_invalid_length(r, 1, kExpected);
  std::string b = r.read_string();
  if (next_array_element(r, first)) {
    size_t n = 2;
    do {
      skip_any_value(r);
      ++n;
    } while (next_array_element(r, first));
    fail_invalid_length(r, n, kExpected);
  }
  return {std::move(a), std::move(b)};
}

}  // namespace

std::string_view column_type_name(ColumnType ty) {
  // Needs a declared enumerator, since the value indexes the table unchecked.
  return kColumnTypeNames[static_cast<size_t>(ty)];
}

std::span<const std::string_view> column_type_names() { return kColumnTypeNames; }

void serialize_field_def(const FieldDef& def, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("name", def.name);
  w.column_type_field(column_type_name(def.ty));
  w.bool_field("is_primary_key", def.is_primary_key);
  w.bool_field("is_timestamptz", def.is_timestamptz);
  w.bool_field("default_now", def.default_now);
  w.bool_field("default_uuid4", def.default_uuid4);
  std::string& u = w.field("default_uuid5");
  if (def.default_uuid5) {
    u.push_back('[');
    write_json_string(def.default_uuid5->first, u);
    u.push_back(',');
    write_json_string(def.default_uuid5->second, u);
    u.push_back(']');
  } else {
    // An unset default is written as null rather than left out; read_field_def takes null and a
    // missing key alike.
    u.append("null");
  }
  std::string& g = w.field("generated");
  if (def.generated) {
    serialize_gen_expr(*def.generated, g);
  } else {
    g.append("null");
  }
  w.finish();
}

void serialize_table_schema(const TableSchema& schema, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("collection", schema.collection);
  std::string& f = w.field("fields");
  f.push_back('[');
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i > 0) f.push_back(',');
    serialize_field_def(schema.fields[i], f);
  }
  f.push_back(']');
  serialize_index_hint(schema.indexes, w.field("indexes"));
  w.finish();
}

ColumnType read_column_type(JsonReader& r, bool lenient) {
  return static_cast<ColumnType>(
      read_unit_variant(r, kColumnTypeNames, "enum ColumnType", lenient));
}

FieldDef read_field_def(JsonReader& r, bool lenient_column_type) {
  FieldDef def;
  RecordReader rec(r, "struct FieldDef", kFieldDefFields, 5);
  for (int i; (i = rec.next_field()) >= 0;) {
    switch (i) {
      case 0:
        def.name = r.read_string();
        break;
      case 1:
        def.ty = read_column_type(r, lenient_column_type);
        break;
      case 2:
        def.is_primary_key = read_bool(r);
        break;
      case 3:
        def.is_timestamptz = read_bool(r);
        break;
      case 4:
        def.default_now = read_bool(r);
        break;
      case 5:
        def.default_uuid4 = read_bool(r);
        break;
      case 6:
        def.default_uuid5.reset();
        if (!consume_null(r)) def.default_uuid5 = read_string_pair(r);
        break;
      case 7:
        def.generated.reset();
        if (!consume_null(r)) def.generated = read_gen_expr(r);
        break;
    }
  }
  // The last three fields may be absent and then keep the defaults of FieldDef, although
  // serialize_field_def writes them each time.
  rec.require_first(5);
  return def;
}

std::vector<FieldDef> read_field_defs(JsonReader& r) {
  // Columns of a stored schema are read with the strict type spelling, since `lenient_column_type`
  // stays false here; the ALTER TABLE reader passes true.
  return read_list(r, [](JsonReader& in) { return read_field_def(in); });
}

TableSchema deserialize_table_schema(JsonReader& r) {
  TableSchema schema;
  RecordReader rec(r, "struct TableSchema", kSchemaFields, 3);
  for (int i; (i = rec.next_field()) >= 0;) {
    switch (i) {
      case 0:
        schema.collection = r.read_string();
        break;
      case 1:
        schema.fields = read_field_defs(r);
        break;
      case 2:
        schema.indexes = read_index_hint(r);
        break;
    }
  }
  rec.require_first(3);
  return schema;
}

TableSchema deserialize_table_schema(std::string_view text) {
  JsonReader r(text);
  TableSchema schema = deserialize_table_schema(r);
  r.finish();
  return schema;
}

}  // namespace qv
