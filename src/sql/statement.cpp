/*
 * Turns a Statement into one JSON object with the statement's name as its only key and its fields
 * as the value, and translates index methods to names and back. All the writers append to one
 * shared string in order, with no tree in between. The name comes from the variant's index and the
 * fields from a visit of the held alternative, so the name table and the variant must stay in the
 * same order. Braces follow the lifetime of Members objects, so a nested value must be complete
 * before its parent writes again.
 */
#include "sql/statement.h"

#include <array>
#include <type_traits>

#include "common/json_writer.h"

namespace qv {
namespace {

// Indexed by the numeric value of IndexMethod and searched in reverse, so the order must match the
// enum. Swapping two entries still compiles and exchanges their names in both directions.
constexpr std::array<std::string_view, kIndexMethodCount> kIndexMethodNames = {
    "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};

// Entry i names alternative i of Statement::Variant: Update stands at position 2 because its
// alternative must have index 2. A new alternative needs its name at the same position; a list
// that is too short compiles and leaves empty names at the end.
constexpr std::array<std::string_view, Statement::kVariantCount> kStatementNames = {
    "Insert",      "Delete",      "Update",
    "InsertMany",  "InsertEdges", "DeleteEdges",
    "UpdateEdge",  "MatchInsert", "CreateTable",
    "CreateIndex", "CreateMaterializedView", "RefreshMaterializedView",
    "DropTable",   "DropIndex",   "AlterTable",
    "Reindex",     "Begin",       "Commit",
    "Rollback",    "Compact",     "SetWalFormat",
    "SetWalMode",  "SetWalSync"};

// Writes the members of one object: "key":value pairs separated by commas.
class Members {
 public:
  // The constructor writes the opening brace and the destructor the closing one, so the object
  // must leave its scope before anything that follows it is appended. It borrows the string, which
  // must outlive it.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  // Writes the comma, if one is due, the key and the colon, then hands back the string. The caller
  // must append exactly one JSON value before the next key, or the output is malformed.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(k, out_);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view k, std::string_view v) { write_json_string(v, key(k)); }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void value(std::string_view k, const JsonValue& v) { write_json_value(v, key(k)); }
  // An absent value is written as null instead of being left out, so the member is present either
  // way.
  void optional_value(std::string_view k, const std::optional<JsonValue>& v) {
    if (v) {
      value(k, *v);
    } else {
      key(k) += "null";
    }
  }
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      text(k, *v);
    } else {
      key(k) += "null";
    }
  }
  void texts(std::string_view k, const std::vector<std::string>& v) {
    write_string_list(v, key(k));
  }
  void steps(std::string_view k, const Pipeline& p) { write_pipeline_json(p, key(k)); }
  void method(IndexMethod m) { text("method", index_method_name(m)); }
  // Written as a number: pushing the byte itself onto the string would add a character, not
  // digits.
  void code(uint8_t c) { write_u64(c, key("wal_value")); }
  // An array of pairs, not an object, keeps the order and any repeated field: a = 1, b = 2 becomes
  // [["a",1],["b",2]].
  void assignments(const Assignments& a) {
    std::string& o = key("assignments");
    o.push_back('[');
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) o.push_back(',');
      o.push_back('[');
      write_json_string(a[i].first, o);
      o.push_back(',');
      write_json_value(a[i].second, o);
      o.push_back(']');
    }
    o.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_row(const InsertRow& r, std::string& out) {
  Members m(out);
  m.text("key", r.key);
  // The document goes in as a quoted string and not as a nested object, so its own quotes are
  // escaped: {"a":1} appears as "{\"a\":1}".
  m.text("json", r.json);
  std::string& o = m.key("vectors");
  o.push_back('[');
  // Each vector is a pair of its name and its number list, such as ["emb",[0.5,1]]; a row without
  // vectors gives [].
  for (size_t i = 0; i < r.vectors.size(); ++i) {
    if (i) o.push_back(',');
    o.push_back('[');
    write_json_string(r.vectors[i].first, o);
    o.push_back(',');
    write_f32_list(r.vectors[i].second, o);
    o.push_back(']');
  }
  o.push_back(']');
}

// Owns the brackets and commas, so write_item must append exactly one value and no separator. An
// empty list gives [].
template <typename Item, typename WriteItem>
void write_list(const std::vector<Item>& items, std::string& out, WriteItem&& write_item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(items[i], out);
  }
  out.push_back(']');
}

// The branch is chosen at compile time for each alternative, so it can name fields the other types
// lack. Begin, Commit, Rollback and Compact match no branch and come out as {}. A new alternative
// without a branch also compiles and writes {}, so its fields have to be added here by hand.
void write_fields(const Statement::Variant& v, std::string& out) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        Members m(out);
        if constexpr (std::is_same_v<S, Statement::Insert>) {
          m.text("table", s.table);
          // The row opens its own Members on the same string and closes it before returning, so
          // the outer object can go on after it.
          write_row(s.row, m.key("row"));
        } else if constexpr (std::is_same_v<S, Statement::Delete>) {
          m.steps("steps", s.steps);
        } else if constexpr (std::is_same_v<S, Statement::Update>) {
          m.steps("steps", s.steps);
          m.assignments(s.assignments);
        } else if constexpr (std::is_same_v<S, Statement::InsertMany>) {
          m.text("table", s.table);
          write_list(s.rows, m.key("rows"), write_row);
        } else if constexpr (std::is_same_v<S, Statement::InsertEdges>) {
          write_list(s.edges, m.key("edges"), [](const EdgeInsertItem& e, std::string& o) {
            // Destroyed when the lambda returns, which puts the closing brace before the comma
            // that write_list adds for the next edge.
            Members em(o);
            em.text("from", e.from);
            em.text("to", e.to);
            em.text("edge_type", e.edge_type);
            em.optional_text("meta", e.meta);
          });
        } else if constexpr (std::is_same_v<S, Statement::DeleteEdges>) {
          write_list(s.edges, m.key("edges"), [](const EdgeDeleteItem& e, std::string& o) {
            Members em(o);
            em.text("from", e.from);
            em.text("to", e.to);
            em.text("edge_type", e.edge_type);
            em.optional_value("match_props", e.match_props);
          });
        } else if constexpr (std::is_same_v<S, Statement::UpdateEdge>) {
          m.text("from", s.from);
          m.text("to", s.to);
          m.text("edge_type", s.edge_type);
          m.assignments(s.assignments);
          m.optional_value("match_props", s.match_props);
        } else if constexpr (std::is_same_v<S, Statement::MatchInsert>) {
          m.steps("steps", s.steps);
          m.text("target", s.target);
          m.text("edge_type", s.edge_type);
          m.optional_text("meta", s.meta);
        } else if constexpr (std::is_same_v<S, Statement::CreateTable>) {
          m.text("table", s.table);
          serialize_table_schema(s.schema, m.key("schema"));
        } else if constexpr (std::is_same_v<S, Statement::CreateIndex> ||
                             std::is_same_v<S, Statement::Reindex>) {
          m.text("table", s.table);
          m.texts("fields", s.fields);
          m.method(s.method);
        } else if constexpr (std::is_same_v<S, Statement::CreateMaterializedView>) {
          m.text("name", s.name);
          m.text("query_text", s.query_text);
          m.flag("autoindex", s.autoindex);
        } else if constexpr (std::is_same_v<S, Statement::RefreshMaterializedView>) {
          m.text("name", s.name);
        } else if constexpr (std::is_same_v<S, Statement::DropTable>) {
          m.text("name", s.name);
          m.flag("if_exists", s.if_exists);
          // Unlike if_exists, this member appears only when true, so the output for a plain table
          // has no view member at all.
          if (s.view) m.flag("view", true);
        } else if constexpr (std::is_same_v<S, Statement::DropIndex>) {
          m.text("table", s.table);
          m.text("field", s.field);
          m.flag("if_exists", s.if_exists);
          m.method(s.method);
        } else if constexpr (std::is_same_v<S, Statement::AlterTable>) {
          m.text("table", s.table);
          // Appended as it is, without quoting, so the text that alter_op_to_json returns has to
          // be a complete JSON value.
          m.key("op") += alter_op_to_json(s.op);
        } else if constexpr (std::is_same_v<S, Statement::SetWalFormat> ||
                             std::is_same_v<S, Statement::SetWalMode> ||
                             std::is_same_v<S, Statement::SetWalSync>) {
          m.code(s.wal_value);
        }
      },
      v);
}

}  // namespace

// There is no range check: the value must be a real enumerator below kIndexMethodCount. The view
// points at a string literal and stays valid for the whole run.
std::string_view index_method_name(IndexMethod m) {
  return kIndexMethodNames[static_cast<size_t>(m)];
}

// The comparison is exact, so the caller lowers the case first: "gin" gives position 2 and the
// enumerator with that value, while "GIN" gives nullopt.
std::optional<IndexMethod> index_method_from_name(std::string_view lower_name) {
  for (size_t i = 0; i < kIndexMethodNames.size(); ++i) {
    if (kIndexMethodNames[i] == lower_name) return static_cast<IndexMethod>(i);
  }
  return std::nullopt;
}

std::string_view Statement::name() const { return kStatementNames[index()]; }

// The outer braces are written by hand because there is exactly one key. A Begin statement gives
// {"Begin":{}}.
std::string statement_debug_json(const Statement& s) {
  std::string out = "{";
  write_json_string(s.name(), out);
  out.push_back(':');
  write_fields(s.value, out);
  out.push_back('}');
  return out;
}

}  // namespace qv
