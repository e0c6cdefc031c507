#include "exec/match_filter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/index_answer.h"
#include "exec/payload_read.h"
#include "exec/vector_columns.h"
#include "query/like_match.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// How an index answers a condition exactly as the documents would: only keys of the
// literal's own kind can satisfy an ordered or equality comparison with it. Neq and Eq
// against null cannot be answered, because the index files a missing field under null
// while a missing field fails every operator.
struct IndexPlan {
  enum class Kind : uint8_t { Exact, Range, Like };
  Kind kind = Kind::Exact;
  const JsonValue* literal = nullptr;  // Exact
  KeyBound lo, hi;
  std::string pattern;
};

// A bound at zero: the index files -0.0 and 0.0 as two keys, the condition sees one value.
// A bound that takes zero takes both keys, one that leaves it out leaves out both.
KeyBound number_bound(double x, bool inclusive, bool upper) {
  if (x == 0) x = (inclusive == upper) ? 0.0 : -0.0;
  return inclusive ? KeyBound::included(IndexKey::number(x))
                   : KeyBound::excluded(IndexKey::number(x));
}

std::optional<IndexPlan> plan_for(const MatchCondition& c) {
  const JsonValue* lit = c.value.literal();
  if (lit == nullptr) return std::nullopt;
  if (lit->is_number() && std::isnan(lit->as_f64())) return std::nullopt;
  // Past 2^53 a key may file several integers under one double: the documents decide.
  if (!index_key_exact(*lit)) return std::nullopt;
  const bool number = lit->is_number();
  const bool text = lit->is_string();
  IndexPlan plan;
  if (c.op == CmpOp::Eq && (number || text || lit->is_bool())) {
    plan.literal = lit;
    return plan;
  }
  if (c.op == CmpOp::ILike) {
    if (!text) return std::nullopt;
    plan.kind = IndexPlan::Kind::Like;
    plan.pattern = lit->as_string();
    return plan;
  }
  if (!number && !text) return std::nullopt;
  // The span of the literal's kind: numbers lie above every boolean and below every text.
  const KeyBound kind_lo = number ? KeyBound::excluded(IndexKey::boolean(true))
                                  : KeyBound::included(IndexKey::str(std::string()));
  const KeyBound kind_hi =
      number ? KeyBound::excluded(IndexKey::str(std::string())) : KeyBound::unbounded();
  auto bound = [&](bool inclusive, bool upper) {
    if (number) return number_bound(lit->as_f64(), inclusive, upper);
    IndexKey k = *index_key_of(*lit);
    return inclusive ? KeyBound::included(std::move(k)) : KeyBound::excluded(std::move(k));
  };
  plan.kind = IndexPlan::Kind::Range;
  switch (c.op) {
    case CmpOp::Lt:
      plan.lo = kind_lo;
      plan.hi = bound(false, true);
      break;
    case CmpOp::Lte:
      plan.lo = kind_lo;
      plan.hi = bound(true, true);
      break;
    case CmpOp::Gt:
      plan.lo = bound(false, false);
      plan.hi = kind_hi;
      break;
    case CmpOp::Gte:
      plan.lo = bound(true, false);
      plan.hi = kind_hi;
      break;
    default:
      return std::nullopt;
  }
  return plan;
}

absl::flat_hash_set<uint64_t> answer(const FieldIndexRef& index, const IndexPlan& plan) {
  absl::flat_hash_set<uint64_t> out;
  switch (plan.kind) {
    case IndexPlan::Kind::Exact:
      if (auto ids = index_equal_ids(index, *plan.literal)) out.insert(ids->begin(), ids->end());
      break;
    case IndexPlan::Kind::Range: {
      std::vector<uint64_t> ids = index_range_ids(index, plan.lo, plan.hi);
      out.insert(ids.begin(), ids.end());
      break;
    }
    case IndexPlan::Kind::Like:
      walk_field_index(index, false, [&](const IndexKey& key, const std::vector<uint64_t>& ids) {
        if (key.kind() == IndexKey::Kind::Str && ilike_match(key.as_str(), plan.pattern)) {
          out.insert(ids.begin(), ids.end());
        }
        return true;
      });
      break;
  }
  return out;
}

bool field_holds(const JsonValue* doc, const MatchCondition& c, const JsonValue& literal) {
  if (doc == nullptr || !doc->is_object()) return false;
  const JsonValue* v = doc->as_object().find(c.field);
  return v != nullptr && eval_cmp_op(c.op, *v, literal);
}

const JsonValue* find_payload(const PayloadMap& payloads, uint64_t id) {
  auto it = payloads.find(id);
  return it == payloads.end() ? nullptr : &it->second;
}

// The node's payload location, or offset 0 without one, for reading in file order.
uint64_t payload_offset(const Database& db, uint64_t id) {
  std::optional<PayloadLocation> loc = db.payload_location(id);
  return loc ? loc->offset : 0;
}

void sort_by_payload_offset(const Database& db, std::vector<uint64_t>& ids) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(ids.size());
  for (uint64_t id : ids) keyed.emplace_back(payload_offset(db, id), id);
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].second;
}

// The named top-level members of a node's document as an object (empty when the document
// is not an object); none without a document. Only the named members are decoded; a damaged
// document raises as its own read does.
std::optional<JsonValue> read_fields(const Database& db, uint64_t id,
                                     std::span<const std::string> fields) {
  std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc) return std::nullopt;
  std::optional<std::string> bytes = db.payload_store.read(loc->offset, loc->length);
  std::vector<std::optional<JsonValue>> values(fields.size());
  if (!bytes || !payload_fields_into(db, *bytes, fields, values)) {
    // Bytes the quick reader cannot take are damage or a document that is not an object:
    // the whole reader tells them apart.
    std::optional<JsonValue> doc = db.payload_value(id, *loc);
    if (!doc) return std::nullopt;
    values.assign(fields.size(), std::nullopt);
  }
  JsonValue::Object obj;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (values[k]) obj.insert_or_assign(fields[k], std::move(*values[k]));
  }
  return JsonValue::object(std::move(obj));
}

}  // namespace

VariablePositions hop_variable_positions(std::span<const HopPattern> hops) {
  VariablePositions out;
  for (size_t i = 0; i < hops.size(); ++i) out.insert_or_assign(hops[i].target, i);
  return out;
}

std::vector<MatchRow> match_pattern_rows(const Database& db, std::vector<MatchRow> rows,
                                         std::span<const MatchCondition> conditions,
                                         const VariablePositions& positions) {
  // The conditions decided here: a literal on a hop-bound variable.
  struct Decided {
    const MatchCondition* cond;
    const JsonValue* literal;
    size_t position;
    std::optional<IndexPlan> plan;
    // Collection hash -> the index's answer; absent when that collection has no index.
    absl::flat_hash_map<uint64_t, std::optional<absl::flat_hash_set<uint64_t>>> answers;
  };
  std::vector<Decided> decided;
  std::vector<std::string> fields;
  for (const MatchCondition& c : conditions) {
    const JsonValue* lit = c.value.literal();
    auto pos = positions.find(c.var);
    if (lit == nullptr || pos == positions.end()) continue;
    decided.push_back(Decided{&c, lit, pos->second, plan_for(c), {}});
    if (std::find(fields.begin(), fields.end(), c.field) == fields.end()) fields.push_back(c.field);
  }
  if (decided.empty()) return rows;

  absl::flat_hash_map<uint64_t, uint64_t> collection_of;  // node id -> collection hash (0: none)
  auto collection = [&](uint64_t id) {
    auto [it, fresh] = collection_of.try_emplace(id, 0);
    if (fresh) {
      NodeRef n = db.node(id);
      if (n && !n->collection.empty()) it->second = seahash(n->collection);
    }
    return it->second;
  };
  // The index answer for a node, or none when the documents must decide.
  auto index_answer = [&](Decided& d, uint64_t id) -> const absl::flat_hash_set<uint64_t>* {
    if (!d.plan) return nullptr;
    uint64_t coll = collection(id);
    if (coll == 0) return nullptr;
    auto [it, fresh] = d.answers.try_emplace(coll);
    if (fresh) {
      FieldIndexRef index = field_index(db, coll, d.cond->field);
      if (index) it->second = answer(index, *d.plan);
    }
    return it->second ? &*it->second : nullptr;
  };

  // Index filter first; nodes the indexes cannot decide are noted for reading.
  absl::flat_hash_set<uint64_t> to_read_set;
  std::vector<uint64_t> to_read;
  std::vector<MatchRow> kept;
  kept.reserve(rows.size());
  for (MatchRow& row : rows) {
    bool pass = true;
    for (Decided& d : decided) {
      if (d.position >= row.hop_ids.size()) {  // unbound
        pass = false;
        break;
      }
      uint64_t id = row.hop_ids[d.position];
      if (const auto* set = index_answer(d, id)) {
        if (!set->contains(id)) {
          pass = false;
          break;
        }
      } else if (to_read_set.insert(id).second) {
        to_read.push_back(id);
      }
    }
    if (pass) kept.push_back(std::move(row));
  }
  if (to_read.empty()) return kept;

  sort_by_payload_offset(db, to_read);
  PayloadMap docs;
  for (uint64_t id : to_read) {
    if (std::optional<JsonValue> doc = read_fields(db, id, fields)) docs.emplace(id, std::move(*doc));
  }
  std::vector<MatchRow> out;
  out.reserve(kept.size());
  for (MatchRow& row : kept) {
    bool pass = true;
    for (Decided& d : decided) {
      uint64_t id = row.hop_ids[d.position];
      if (index_answer(d, id) != nullptr) continue;  // already decided by the index
      if (!field_holds(find_payload(docs, id), *d.cond, *d.literal)) {
        pass = false;
        break;
      }
    }
    if (pass) out.push_back(std::move(row));
  }
  return out;
}

std::optional<BindingRow> node_payload_for_id(const Database& db,
                                              const std::optional<std::string>& var, uint64_t id) {
  std::optional<JsonValue> doc = db.node_payload(id);
  if (!doc) return std::nullopt;
  attach_node_vectors(db, id, *doc);
  BindingRow row;
  if (var) row.emplace(*var, std::move(*doc));
  return row;
}

std::vector<BindingRow> retain_rows_by_cmp(std::vector<BindingRow> rows,
                                           std::span<const MatchCondition> conditions,
                                           const NameSet& skip) {
  if (conditions.empty()) return rows;
  std::vector<BindingRow> out;
  out.reserve(rows.size());
  for (BindingRow& row : rows) {
    bool pass = true;
    for (const MatchCondition& c : conditions) {
      const JsonValue* lit = c.value.literal();
      if (lit == nullptr || skip.contains(c.var)) continue;
      auto it = row.find(c.var);
      if (it == row.end() || !field_holds(&it->second, c, *lit)) {
        pass = false;
        break;
      }
    }
    if (pass) out.push_back(std::move(row));
  }
  return out;
}

bool candidate_ids_hold(std::span<const uint64_t> ids, std::span<const MatchCondition> conditions,
                        const VariablePositions& positions, const PayloadMap& payloads) {
  for (const MatchCondition& c : conditions) {
    const JsonValue* lit = c.value.literal();
    auto pos = positions.find(c.var);
    if (lit == nullptr || pos == positions.end()) continue;
    // A shorter id list leaves the variable unbound, which fails.
    if (pos->second >= ids.size()) return false;
    if (!field_holds(find_payload(payloads, ids[pos->second]), c, *lit)) return false;
  }
  return true;
}

bool candidate_id_holds(uint64_t id, std::span<const MatchCondition> conditions,
                        const VariablePositions& positions, const PayloadMap& payloads) {
  for (const MatchCondition& c : conditions) {
    const JsonValue* lit = c.value.literal();
    if (lit == nullptr || !positions.contains(c.var)) continue;
    if (!field_holds(find_payload(payloads, id), c, *lit)) return false;
  }
  return true;
}

void load_rows_fields(const Database& db, std::span<const uint64_t> ids, PayloadMap& rows,
                      std::span<const std::string> fields, bool fields_only) {
  std::vector<uint64_t> order(ids.begin(), ids.end());
  sort_by_payload_offset(db, order);
  for (uint64_t id : order) {
    std::optional<JsonValue> row =
        fields_only ? read_fields(db, id, fields) : db.node_payload(id);
    if (!row) continue;
    attach_node_vectors(db, id, *row, fields, fields_only);
    rows.insert_or_assign(id, std::move(*row));
  }
}

}  // namespace qv
