/*
 * Turns a MatchQuery and the records inside it into JSON text. match_query_json starts with an
 * empty string and passes it to write_match_query_json, which walks the query and hands each part
 * to that part's own writer. The writers keep no state between calls and only append to the string
 * they are given, so the order of calls is the order of the text, and a value has to be complete
 * before the next key is begun. Variants become an object with one key that names the alternative,
 * or a bare string when the alternative carries no payload. Optional parts that are absent stay
 * visible as null.
 */
#include "query/match_query_json.h"

#include <string_view>
#include <type_traits>

#include "common/json_writer.h"

namespace qv {

namespace {

// Leaves the text open after the colon, so the caller must append exactly one value before a comma
// or a closing brace.
void key(std::string_view k, std::string& out) {
  write_json_string(k, out);
  out.push_back(':');
}

// {"Tag": then the payload the caller writes, then }.
template <typename Fn>
void tagged(std::string_view tag, std::string& out, Fn&& payload) {
  out.push_back('{');
  key(tag, out);
  // The payload has to append one complete JSON value to the same string. Nothing here checks
  // that; an empty payload would leave {"Tag":}, which is not JSON.
  payload();
  out.push_back('}');
}

// Absent and empty stay apart: no value gives null, an empty string gives "".
void write_opt_string(const std::optional<std::string>& s, std::string& out) {
  if (s) {
    write_json_string(*s, out);
  } else {
    out += "null";
  }
}

// write_one gets the item and the string, in that order, which lets the record writers below be
// passed in directly by name. An empty vector gives [].
template <typename T, typename Fn>
void write_list(const std::vector<T>& items, std::string& out, Fn&& write_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so no trailing comma has to be taken back.
    if (i) out.push_back(',');
    write_one(items[i], out);
  }
  out.push_back(']');
}

// The common shape of a variable and its property in all three expression trees and in the select
// items. The property is called "field" in the JSON even where the C++ member is named prop.
void write_var_field(std::string_view var, std::string_view field, std::string& out) {
  out.push_back('{');
  key("var", out);
  write_json_string(var, out);
  out.push_back(',');
  key("field", out);
  write_json_string(field, out);
  out.push_back('}');
}

// Walks the numeric tree depth first, one nested object per node. a.x - b.y becomes
// {"Sub":[{"Field":{"var":"a","field":"x"}},{"Field":{"var":"b","field":"y"}}]}. The left operand
// comes first, which matters for Sub and Div.
void write_agg_expr(const NumExpr& e, std::string& out) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, NumExpr::Prop>) {
          tagged("Field", out, [&] { write_var_field(alt.var, alt.prop, out); });
        } else if constexpr (std::is_same_v<Alt, NumExpr::Lit>) {
          tagged("Number", out, [&] { write_f64(alt.value, out); });
        } else {
          // Each operator is a type of its own here, so the tag is settled per alternative. "Div"
          // is the fallback: a new alternative that also has left and right would compile and be
          // written as "Div" unless it is named in this chain.
          std::string_view tag = std::is_same_v<Alt, NumExpr::Mul>   ? "Mul"
                                 : std::is_same_v<Alt, NumExpr::Add> ? "Add"
                                 : std::is_same_v<Alt, NumExpr::Sub> ? "Sub"
                                                                     : "Div";
          tagged(tag, out, [&] {
            out.push_back('[');
            write_agg_expr(*alt.left, out);
            out.push_back(',');
            write_agg_expr(*alt.right, out);
            out.push_back(']');
          });
        }
      },
      e.value());
}

void write_str_expr(const StrExpr& e, std::string& out) {
  // Writes a list of sub-expressions by calling back into write_str_expr for each, so the kinds
  // that take several operands can nest to any depth.
  const auto parts = [&](const std::vector<StrExpr>& list) {
    write_list(list, out, [](const StrExpr& x, std::string& o) { write_str_expr(x, o); });
  };
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, StrExpr::Prop>) {
          tagged("Field", out, [&] { write_var_field(alt.var, alt.prop, out); });
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lit>) {
          tagged("Literal", out, [&] { write_json_string(alt.text, out); });
        } else if constexpr (std::is_same_v<Alt, StrExpr::Concat>) {
          tagged("Concat", out, [&] { parts(alt.parts); });
        } else if constexpr (std::is_same_v<Alt, StrExpr::ConcatWs>) {
          // The separator is kept beside the operands and not among them, so a reader can tell it
          // from a literal operand with the same text.
          tagged("ConcatWs", out, [&] {
            out.push_back('{');
            key("separator", out);
            write_json_string(alt.separator, out);
            out.push_back(',');
            key("parts", out);
            parts(alt.parts);
            out.push_back('}');
          });
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lower>) {
          tagged("Lower", out, [&] { write_str_expr(*alt.operand, out); });
        } else {
          // Reached by whatever was not matched above. Another alternative with a parts list would
          // compile here and be labelled "Coalesce", so a new kind needs its own branch first.
          tagged("Coalesce", out, [&] { parts(alt.parts); });
        }
      },
      e.value());
}

// Gives the same shapes as write_agg_expr for fields, numbers and operators, and adds "Name" for a
// bare name.
void write_with_expr(const WithExpr& e, std::string& out) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, WithExpr::Field>) {
          tagged("Field", out, [&] { write_var_field(alt.var, alt.field, out); });
        } else if constexpr (std::is_same_v<Alt, WithExpr::Name>) {
          tagged("Name", out, [&] { write_json_string(alt.name, out); });
        } else if constexpr (std::is_same_v<Alt, WithExpr::Number>) {
          tagged("Number", out, [&] { write_f64(alt.value, out); });
        } else {
          // Unlike in NumExpr, the operator is a runtime value inside a single Binary type, so it
          // is tested with ordinary comparisons and not by type. The operands are dereferenced
          // unchecked below, relying on Binary's rule that neither is null.
          std::string_view tag = alt.op == WithExpr::Op::Mul   ? "Mul"
                                 : alt.op == WithExpr::Op::Add ? "Add"
                                 : alt.op == WithExpr::Op::Sub ? "Sub"
                                                               : "Div";
          tagged(tag, out, [&] {
            out.push_back('[');
            write_with_expr(*alt.left, out);
            out.push_back(',');
            write_with_expr(*alt.right, out);
            out.push_back(']');
          });
        }
      },
      e.value);
}

// Count shares the default branch, so an enumerator added to WithAgg without a case here would be
// written as "Count".
std::string_view with_agg_name(WithAgg a) {
  switch (a) {
    case WithAgg::Plain:
      return "Plain";
    case WithAgg::Sum:
      return "Sum";
    case WithAgg::Avg:
      return "Avg";
    case WithAgg::Min:
      return "Min";
    case WithAgg::Max:
      return "Max";
    default:
      return "Count";
  }
}

void write_with_item(const WithItem& item, std::string& out) {
  out.push_back('{');
  key("agg", out);
  write_json_string(with_agg_name(item.agg), out);
  out.push_back(',');
  key("expr", out);
  // The key is written even without an expression. A count with alias n gives
  // {"agg":"Count","expr":null,"alias":"n"}.
  if (item.expr) {
    write_with_expr(*item.expr, out);
  } else {
    out += "null";
  }
  out.push_back(',');
  key("alias", out);
  write_json_string(item.alias, out);
  out.push_back('}');
}

// The OutputExpr kinds under their names in the graph-select model.
template <typename Alt>
constexpr std::string_view output_kind_name() {
  // There is no return after the last test. The caller evaluates this at compile time, so an
  // OutputExpr kind without a line here stops the build instead of yielding a wrong name.
  if constexpr (std::is_same_v<Alt, OutputExpr::Prop>) return "Field";
  if constexpr (std::is_same_v<Alt, OutputExpr::Var>) return "NodeAll";
  if constexpr (std::is_same_v<Alt, OutputExpr::CountDistinct>) return "CountDistinct";
  if constexpr (std::is_same_v<Alt, OutputExpr::Sum>) return "Sum";
  // The C++ and JSON names cross here: the type Count is written as "CountAll", while "Count" is
  // the name of CountValue on the next line. Swapping them would still compile and change the
  // meaning of the output.
  if constexpr (std::is_same_v<Alt, OutputExpr::Count>) return "CountAll";
  if constexpr (std::is_same_v<Alt, OutputExpr::CountValue>) return "Count";
  if constexpr (std::is_same_v<Alt, OutputExpr::Avg>) return "Avg";
  if constexpr (std::is_same_v<Alt, OutputExpr::Min>) return "Min";
  if constexpr (std::is_same_v<Alt, OutputExpr::Max>) return "Max";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathAvg>) return "PathAvg";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathSum>) return "PathSum";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathMin>) return "PathMin";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathMax>) return "PathMax";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathProduct>) return "PathProduct";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathFirst>) return "PathFirst";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathLast>) return "PathLast";
  if constexpr (std::is_same_v<Alt, OutputExpr::Case>) return "Case";
  if constexpr (std::is_same_v<Alt, OutputExpr::AgeDays>) return "AgeDays";
  if constexpr (std::is_same_v<Alt, OutputExpr::AgeHours>) return "AgeHours";
  if constexpr (std::is_same_v<Alt, OutputExpr::Now>) return "Now";
  if constexpr (std::is_same_v<Alt, OutputExpr::ArrayLength>) return "JsonArrayLength";
  if constexpr (std::is_same_v<Alt, OutputExpr::PathAttr>) return "PathFunction";
  if constexpr (std::is_same_v<Alt, OutputExpr::Text>) return "Text";
}

std::string_view path_function_name(OutputExpr::PathAttribute a) {
  switch (a) {
    case OutputExpr::PathAttribute::Length:
      return "length";
    case OutputExpr::PathAttribute::Nodes:
      return "nodes";
    default:
      return "relationships";
  }
}

}  // namespace

// Only the member that belongs to the kind is read: hash for one node or a collection, ids for a
// list. An empty list gives {"NodeList":[]}, which differs from the bare string "AllNodes".
void write_start_spec_json(const StartSpec& s, std::string& out) {
  switch (s.kind) {
    case StartSpec::Kind::SingleNode:
      tagged("SingleNode", out, [&] { write_u64(s.hash, out); });
      break;
    case StartSpec::Kind::CollectionNodes:
      tagged("CollectionNodes", out, [&] { write_u64(s.hash, out); });
      break;
    case StartSpec::Kind::NodeList:
      tagged("NodeList", out, [&] {
        out.push_back('[');
        for (size_t i = 0; i < s.ids.size(); ++i) {
          if (i > 0) out.push_back(',');
          write_u64(s.ids[i], out);
        }
        out.push_back(']');
      });
      break;
    default:
      write_json_string("AllNodes", out);
  }
}

void write_hop_pattern_json(const HopPattern& h, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("target", h.target);
  write_opt_string(h.edge_var, w.field("edge_var"));
  write_opt_string(h.target_label, w.field("target_label"));
  // edge_type goes out as the stored hash, with 0 for any type; the type's name is not held in the
  // record and cannot appear here.
  w.u64_field("edge_type", h.edge_type)
      .u32_field("min_hops", h.min_hops)
      .u32_field("max_hops", h.max_hops)
      .bool_field("backward", h.backward)
      .bool_field("undirected", h.undirected);
  w.finish();
}

void write_match_condition_json(const MatchCondition& c, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("var", c.var).string_field("field", c.field);
  std::string& v = w.field("value");
  // literal() tells which alternative is held, not whether the value is null, so a JSON null
  // literal still takes this branch. The tag keeps a literal string "x", {"Literal":"x"}, apart
  // from the row name x, {"RowRef":"x"}.
  if (const JsonValue* lit = c.value.literal()) {
    tagged("Literal", v, [&] { write_json_value(*lit, v); });
  } else {
    tagged("RowRef", v,
           [&] { write_json_string(std::get<MatchValue::RowRef>(c.value.value).name, v); });
  }
  // The value must be finished before this call, since field("op") begins the next member of the
  // same record.
  write_cmp_op_json(c.op, w.field("op"));
  w.finish();
}

void write_output_expr_json(const OutputExpr& e, std::string& out) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        // Being constexpr, this forces the name lookup to run in the compiler for each
        // alternative.
        constexpr std::string_view name = output_kind_name<Alt>();
        // These two kinds have no payload to write, so they become bare strings, as AllNodes does
        // for a start.
        if constexpr (std::is_same_v<Alt, OutputExpr::Count> ||
                      std::is_same_v<Alt, OutputExpr::Now>) {
          write_json_string(name, out);
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Var>) {
          tagged(name, out, [&] { write_json_string(alt.var, out); });
        } else if constexpr (std::is_base_of_v<OutputExpr::VarProp, Alt>) {
          // Catches by base class the kinds that are just a variable and a property. A kind
          // derived from VarProp that carries more would lose the extra here unless it is tested
          // earlier.
          tagged(name, out, [&] { write_var_field(alt.var, alt.prop, out); });
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Sum> ||
                             std::is_same_v<Alt, OutputExpr::Avg> ||
                             std::is_same_v<Alt, OutputExpr::Min> ||
                             std::is_same_v<Alt, OutputExpr::Max> ||
                             std::is_same_v<Alt, OutputExpr::CountValue>) {
          tagged(name, out, [&] { write_agg_expr(alt.expr, out); });
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Case>) {
          // A temporary PlainCase is built from the branches and the else value so that its
          // write_json supplies the format.
          tagged(name, out, [&] { PlainCase{alt.branches, alt.else_val}.write_json(out); });
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathAttr>) {
          tagged(name, out, [&] {
            out.push_back('{');
            key("function", out);
            write_json_string(path_function_name(alt.attr), out);
            out.push_back(',');
            key("path", out);
            write_json_string(alt.var, out);
            out.push_back('}');
          });
        } else {
          // The remaining kinds must have an expr that write_str_expr accepts; one that does not
          // fit fails to compile.
          tagged(name, out, [&] { write_str_expr(alt.expr, out); });
        }
      },
      e.value);
}

void write_match_output_json(const MatchOutput& o, std::string& out) {
  JsonRecordWriter w(out);
  write_output_expr_json(o.expr, w.field("expr"));
  w.string_field("alias", o.alias);
  w.finish();
}

void write_match_filter_json(const MatchFilter& f, std::string& out) {
  if (const auto* b = std::get_if<MatchFilter::Bm25>(&f.value)) {
    tagged("Bm25", out, [&] {
      JsonRecordWriter w(out);
      w.string_field("field", b->field).string_field("query", b->query);
      write_cmp_op_json(b->op, w.field("op"));
      w.f64_field("threshold", b->threshold);
      // finish() is called inside the payload, so the record is ended before tagged appends the
      // outer brace.
      w.finish();
    });
    return;
  }
  // The variant has two alternatives and the Bm25 case has returned, so this get finds a DWithin.
  const auto& d = std::get<MatchFilter::DWithin>(f.value);
  tagged("DWithin", out, [&] {
    JsonRecordWriter w(out);
    w.f64_field("lat", d.lat).f64_field("lon", d.lon).f64_field("metres", d.metres);
    w.finish();
  });
}

void write_with_stage_json(const WithStage& s, std::string& out) {
  JsonRecordWriter w(out);
  write_start_spec_json(s.start, w.field("start"));
  write_list(s.items, w.field("items"), write_with_item);
  write_list(s.hops, w.field("hops"), write_hop_pattern_json);
  write_list(s.conditions, w.field("conditions"), write_match_condition_json);
  write_opt_string(s.start_var, w.field("start_var"));
  w.finish();
}

void write_match_order_json(const MatchOrder& o, std::string& out) {
  if (const auto* k = std::get_if<MatchOrder::Key>(&o.value)) {
    tagged("Key", out, [&] {
      JsonRecordWriter w(out);
      w.string_field("key", k->key).bool_field("ascending", k->ascending);
      w.finish();
    });
    return;
  }
  const auto& s = std::get<MatchOrder::Score>(o.value);
  tagged("Score", out, [&] {
    JsonRecordWriter w(out);
    // The score expression writes itself into the string that field() returns, and it must be done
    // before "ascending" is begun.
    s.expr.write_json(w.field("expr"));
    w.bool_field("ascending", s.ascending);
    write_opt_string(s.var, w.field("var"));
    w.bool_field("reads_end", s.reads_end);
    w.finish();
  });
}

void write_match_query_json(const MatchQuery& q, std::string& out) {
  JsonRecordWriter w(out);
  w.bool_field("distinct", q.distinct).bool_field("graph", q.graph);
  write_list(q.outputs, w.field("outputs"), write_match_output_json);
  write_opt_string(q.path_var, w.field("path_var"));
  write_opt_string(q.start_var, w.field("start_var"));
  write_start_spec_json(q.start, w.field("start"));
  write_list(q.hops, w.field("hops"), write_hop_pattern_json);
  write_list(q.conditions, w.field("conditions"), write_match_condition_json);
  write_list(q.filters, w.field("filters"), write_match_filter_json);
  std::string& stages = w.field("with_stages");
  // Tests for presence, not for content: null means that the query has no WITH stages.
  if (q.with_stages) {
    write_list(*q.with_stages, stages, write_with_stage_json);
  } else {
    stages += "null";
  }
  std::string& group = w.field("group_by");
  if (q.group_by) {
    write_list(*q.group_by, group, [](const auto& g, std::string& o) {
      // Each grouping key is a two-element array, variable first: the pair (a, city) becomes
      // ["a","city"].
      o.push_back('[');
      write_json_string(g.first, o);
      o.push_back(',');
      write_json_string(g.second, o);
      o.push_back(']');
    });
  } else {
    group += "null";
  }
  std::string& order = w.field("order_by");
  if (q.order_by) {
    write_match_order_json(*q.order_by, order);
  } else {
    order += "null";
  }
  std::string& limit = w.field("limit");
  // The optional is tested, not the number, so a limit of 0 is written as a number and only a
  // missing limit gives null.
  if (q.limit) {
    write_u64(*q.limit, limit);
  } else {
    limit += "null";
  }
  w.finish();
}

std::string match_query_json(const MatchQuery& q) {
  std::string out;
  write_match_query_json(q, out);
  return out;
}

}  // namespace qv
