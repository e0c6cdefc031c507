/*
 * Converts the snapshot's HNSW and sorted-field index records to and from compact JSON. The
 * writers append to a string the caller owns, and nested values go straight into that output. The
 * readers work in one pass over a shared JsonReader cursor: a list reader calls a record reader
 * for each element, which hands the graph, metric or entries to a reader of their own. Each reader
 * must consume exactly its own value, since the next one continues from where the cursor stands.
 * Writers and readers have to change together, because the names and nesting are spelled out on
 * both sides.
 */
#include "persist/snapshot_indexes.h"

#include <array>

#include "common/json_writer.h"
#include "core/record_reader.h"

namespace qv {

namespace {

// The position of a name is the enum value it is cast to, here and in kIndexKeyNames. The order
// must therefore match the enums: "Dot" at position 2 becomes the Metric whose value is 2.
constexpr std::array<std::string_view, 4> kMetricNames = {"Cosine", "L2", "Dot", "L1"};
constexpr std::array<std::string_view, 4> kIndexKeyNames = {"Null", "Bool", "Number", "Str"};

// Positions in these field lists are the case numbers in the record readers' switches and the
// numbers passed to has() and fail_missing(). Moving a name means renumbering those too.
constexpr std::string_view kSnapHnswFields[] = {"field",           "version", "m",
                                                "ef_construction", "metric",  "graph"};
// "entry_point" stays last because read_hnsw_graph requires only the first four fields.
constexpr std::string_view kGraphFields[] = {"m", "m_max0", "level_mult", "nodes", "entry_point"};
constexpr std::string_view kSnapBtreeFields[] = {"collection_hash", "field", "entries"};

constexpr std::string_view kPair = "a tuple of size 2";

// Closes a two-element array whose elements were read: a third element is refused.
void end_pair(JsonReader& r, bool& first) {
  if (next_array_element(r, first)) fail_extra_elements(r, first, 2, kPair);
}

std::vector<uint64_t> read_u64_list(JsonReader& r) {
  return read_list(r, [](JsonReader& e) { return read_u64(e); });
}

// A "nodes" key: the node id as digits inside the quotes, nothing else (no sign, no
// escapes, no leading zero), within u64.
uint64_t read_node_key(JsonReader& r) {
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  uint64_t id = 0;
  size_t digits = 0;
  bool leading_zero = false;
  while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
    uint64_t d = static_cast<uint64_t>(r.peek() - '0');
    // Raised at the second digit, so the id "0" is accepted while "07" is refused.
    if (digits == 1 && leading_zero) r.fail_at_peek("invalid number");
    // Tested before the multiplication, which would otherwise wrap. After 1844674407370955161 a
    // final 5 passes and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (id > (UINT64_MAX - d) / 10) r.fail_at_peek("number out of range");
    if (digits == 0) leading_zero = d == 0;
    id = id * 10 + d;
    ++digits;
    r.advance();
  }
  // The loop stops at the first character that is not a digit, so an empty key, a sign, an escape
  // or an unfinished string all end up here.
  if (digits == 0 || r.at_end() || r.peek() != '"') r.fail_at_peek("expected numeric key");
  r.advance();
  r.expect(':', "expected `:`", "EOF while parsing an object");
  return id;
}

// Reads an object from node id to a list of levels, each level a list of ids: {"7":[[1,2],[3]]}
// gives node 7 the levels {1,2} and {3}.
HnswGraph::NodeMap read_graph_nodes(JsonReader& r) {
  open_object(r, "a map");
  HnswGraph::NodeMap nodes;
  bool first = true;
  while (next_object_member(r, first)) {
    uint64_t id = read_node_key(r);
    HnswGraph::Levels levels;
    open_array(r, "a sequence");
    bool first_level = true;
    while (next_array_element(r, first_level)) levels.push_back(read_u64_list(r));
    // A repeated id keeps the lists read last.
    nodes.insert_or_assign(id, std::move(levels));
  }
  return nodes;
}

// Reads null as no entry point and [5,2] as node id 5 at level 2. The number given to
// fail_invalid_length is how many elements were present, so [5] reports 1.
std::optional<std::pair<uint64_t, uint64_t>> read_entry_point(JsonReader& r) {
  if (consume_null(r)) return std::nullopt;
  open_array(r, kPair);
  bool first = true;
  if (!next_array_element(r, first)) fail_invalid_length(r, 0, kPair);
  uint64_t id = read_u64(r);
  if (!next_array_element(r, first)) fail_invalid_length(r, 1, kPair);
  uint64_t level = read_u64(r);
  end_pair(r, first);
  return std::pair{id, level};
}

SnapHnsw read_one_snap_hnsw(JsonReader& r) {
  SnapHnsw rec;
  RecordReader in(r, "struct SnapHnsw", kSnapHnswFields, 6);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        rec.field = r.read_string();
        break;
      case 1:
        rec.version = read_u32(r);
        break;
      case 2:
        rec.m = read_u64(r);
        break;
      case 3:
        rec.ef_construction = read_u64(r);
        break;
      case 4:
        rec.metric = read_snap_metric(r);
        break;
      case 5:
        rec.graph = read_hnsw_graph(r);
        break;
    }
  }
  // Only "field" and "graph" must be present; the other keys keep the defaults in SnapHnsw, such
  // as 16 for "m". An absent "version" stays 0, which differs from kSnapHnswVersion.
  if (!in.has(0)) in.fail_missing(0);
  if (!in.has(5)) in.fail_missing(5);
  return rec;
}

SnapBtree read_one_snap_btree(JsonReader& r) {
  SnapBtree rec;
  RecordReader in(r, "struct SnapBtree", kSnapBtreeFields, 3);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        rec.collection_hash = read_u64(r);
        break;
      case 1:
        rec.field = r.read_string();
        break;
      case 2:
        rec.entries = read_btree_entries(r);
        break;
    }
  }
  // No key is optional here, unlike in SnapHnsw.
  in.require_first(3);
  return rec;
}

template <typename T, typename ReadOne>
std::optional<std::vector<T>> read_record_list(JsonReader& r, ReadOne read_one) {
  // null and an empty array stay distinct: the first gives no list, the second an empty one.
  if (consume_null(r)) return std::nullopt;
  open_array(r, "a sequence");
  std::vector<T> out;
  bool first = true;
  while (next_array_element(r, first)) out.push_back(read_one(r));
  return out;
}

}  // namespace

void serialize_hnsw_graph(const HnswGraph& graph, std::string& out) {
  JsonRecordWriter w(out);
  w.u64_field("m", graph.m);
  w.u64_field("m_max0", graph.m_max0);
  w.f64_field("level_mult", graph.level_mult);
  // field() hands back the string to append the value to, so exactly one complete JSON value has
  // to be written before the next field.
  std::string& o = w.field("nodes");
  o.push_back('{');
  bool first = true;
  for (const auto& [id, levels] : graph.nodes) {
    if (!first) o.push_back(',');
    first = false;
    // JSON object keys must be strings, so the id is quoted; read_node_key takes the digits back
    // out of the quotes.
    o.push_back('"');
    write_u64(id, o);
    // Ends the quoted id and opens its level array. A node without levels comes out as "7":[].
    o.append("\":[");
    for (size_t i = 0; i < levels.size(); ++i) {
      if (i > 0) o.push_back(',');
      write_u64_list(levels[i], o);
    }
    o.push_back(']');
  }
  o.push_back('}');
  std::string& e = w.field("entry_point");
  if (graph.entry_point) {
    e.push_back('[');
    write_u64(graph.entry_point->first, e);
    e.push_back(',');
    write_u64(graph.entry_point->second, e);
    e.push_back(']');
  } else {
    e.append("null");
  }
  w.finish();
}

void serialize_snap_hnsw(const SnapHnsw& rec, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("field", rec.field);
  // Writes the version stored in the record, not kSnapHnswVersion, so whoever fills the record
  // sets it.
  w.u32_field("version", rec.version);
  w.u64_field("m", rec.m);
  w.u64_field("ef_construction", rec.ef_construction);
  w.metric_field("metric", metric_name(rec.metric));
  serialize_hnsw_graph(rec.graph, w.field("graph"));
  w.finish();
}

// Null and Bool append their complete text and return. Number and Str leave their object open and
// break, to share the closing brace after the switch.
void serialize_index_key(const IndexKey& key, std::string& out) {
  switch (key.kind()) {
    case IndexKey::Kind::Null:
      out.append("\"Null\"");
      return;
    case IndexKey::Kind::Bool:
      out.append(key.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}");
      return;
    case IndexKey::Kind::Number:
      out.append("{\"Number\":");
      write_f64(key.as_number(), out);
      break;
    case IndexKey::Kind::Str:
      out.append("{\"Str\":");
      write_json_string(key.as_str(), out);
      break;
  }
  out.push_back('}');
}

void serialize_snap_btree(const SnapBtree& rec, std::string& out) {
  JsonRecordWriter w(out);
  w.u64_field("collection_hash", rec.collection_hash);
  w.string_field("field", rec.field);
  std::string& o = w.field("entries");
  o.push_back('[');
  // Writes each entry as a pair of key and id list, in vector order without sorting: key "a" with
  // ids 3 and 8 becomes [{"Str":"a"},[3,8]].
  for (size_t i = 0; i < rec.entries.size(); ++i) {
    if (i > 0) o.push_back(',');
    o.push_back('[');
    serialize_index_key(rec.entries[i].first, o);
    o.push_back(',');
    write_u64_list(rec.entries[i].second, o);
    o.push_back(']');
  }
  o.push_back(']');
  w.finish();
}

std::optional<std::vector<SnapHnsw>> read_snap_hnsw(JsonReader& r) {
  // The record type is named explicitly because it appears only in the template's return type and
  // cannot be deduced.
  return read_record_list<SnapHnsw>(r, read_one_snap_hnsw);
}

std::optional<std::vector<SnapBtree>> read_snap_btree(JsonReader& r) {
  return read_record_list<SnapBtree>(r, read_one_snap_btree);
}

HnswGraph read_hnsw_graph(JsonReader& r) {
  HnswGraph graph;
  RecordReader in(r, "struct HnswGraph", kGraphFields, 5);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        graph.m = read_u64(r);
        break;
      case 1:
        graph.m_max0 = read_u64(r);
        break;
      case 2:
        graph.level_mult = read_f64(r);
        break;
      case 3:
        graph.nodes = read_graph_nodes(r);
        break;
      case 4:
        graph.entry_point = read_entry_point(r);
        break;
    }
  }
  in.require_first(4);
  return graph;
}

std::vector<BtreeEntry> read_btree_entries(JsonReader& r) {
  open_array(r, "a sequence");
  std::vector<BtreeEntry> entries;
  bool first = true;
  // Entries keep the order of the text, and a repeated key stays a separate entry, whereas a
  // repeated node id in a graph replaces the earlier one.
  while (next_array_element(r, first)) {
    open_array(r, kPair);
    bool first_member = true;
    if (!next_array_element(r, first_member)) fail_invalid_length(r, 0, kPair);
    IndexKey key = read_index_key(r);
    if (!next_array_element(r, first_member)) fail_invalid_length(r, 1, kPair);
    std::vector<uint64_t> ids = read_u64_list(r);
    // Has to follow both members: it consumes the end of the inner pair, so that the outer loop
    // resumes at the next entry.
    end_pair(r, first_member);
    entries.emplace_back(std::move(key), std::move(ids));
  }
  return entries;
}

Metric read_snap_metric(JsonReader& r) {
  return static_cast<Metric>(read_unit_variant(r, kMetricNames, "enum Metric"));
}

IndexKey::Kind read_index_key_variant(JsonReader& r, std::string_view name) {
  for (size_t i = 0; i < kIndexKeyNames.size(); ++i) {
    if (kIndexKeyNames[i] == name) return static_cast<IndexKey::Kind>(i);
  }
  // Must not return, as no kind is left to give back.
  fail_unknown_variant(r, name, kIndexKeyNames);
}

// Accepts the two forms serialize_index_key writes, a bare string or an object with a single
// member, and also {"Null":null}, which the writer does not produce.
IndexKey read_index_key(JsonReader& r) {
  int c = r.peek_nonws();
  if (c == '"') {
    IndexKey::Kind kind = read_index_key_variant(r, r.read_string());
    // Only Null is complete without a value.
    if (kind != IndexKey::Kind::Null)
      r.fail("invalid type: unit variant, expected newtype variant");
    return IndexKey::null();
  }
  if (c != '{') r.fail_invalid_type("enum IndexKey");
  // Balanced by leave() after the closing brace; a new successful exit from the object form has to
  // call it too.
  r.enter();
  r.advance();
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  // The opening quote is already consumed, hence read_string_body here and read_string for the
  // bare form above.
  IndexKey::Kind kind = read_index_key_variant(r, r.read_string_body());
  r.expect(':', "expected `:`", "EOF while parsing an object");
  // The Null case assigns nothing, so it relies on a default-constructed key being the null key.
  IndexKey key;
  switch (kind) {
    case IndexKey::Kind::Null:
      if (!consume_null(r)) r.fail_invalid_type("unit variant");
      break;
    case IndexKey::Kind::Bool:
      key = IndexKey::boolean(read_bool(r));
      break;
    case IndexKey::Kind::Number:
      key = IndexKey::number(read_f64(r));
      break;
    case IndexKey::Kind::Str:
      key = IndexKey::str(r.read_string());
      break;
  }
  // Demanding the brace right after the value refuses a second member, as in
  // {"Bool":true,"Number":1}.
  r.expect('}', "expected `}`", "EOF while parsing an object");
  r.leave();
  return key;
}

}  // namespace qv
