#include "statements/keyed_selection.h"

#include "exec/payload_read.h"
#include "exec/step_predicate.h"

namespace qv {

namespace {

// The member `field` of the document `id` (at `loc`, its bytes `bytes` where the store has
// them in place) as the runner's field reader reads it: from the bytes in place, else from
// the whole document.
std::optional<JsonValue> field_value(const Database& db, uint64_t id, const PayloadLocation& loc,
                                     std::optional<std::string_view> bytes,
                                     std::string_view field, const MemberFinder* finder) {
  std::optional<JsonValue> value;
  if (!bytes || !payload_field_into(db, *bytes, field, value, finder)) {
    std::optional<JsonValue> doc = db.payload_value(id, loc);
    value = doc ? filter_field_value(*doc, field, false) : std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::vector<uint64_t>> keyed_selection(const Database& db, const Pipeline& steps) {
  if (steps.size() != 3) return std::nullopt;
  const auto* one = steps[0].get_if<Step::One>();
  const auto* in = steps[1].get_if<Step::WhereEq>();
  const auto* key = steps[2].get_if<Step::WhereEq>();
  if (one == nullptr || in == nullptr || key == nullptr) return std::nullopt;
  if (in->field != "_collection" || !in->value.is_string() || key->field != "_key") {
    return std::nullopt;
  }
  std::optional<bool> selected = keyed_selects(db, one->id, in->value.as_string(), steps[2]);
  if (!selected) return std::nullopt;
  std::vector<uint64_t> ids;
  if (*selected) ids.push_back(one->id);
  return ids;
}

std::optional<bool> keyed_selects(const Database& db, uint64_t id, std::string_view collection,
                                  const Step& key_filter) {
  if (collection.empty() || db.has_topology() || collection_key_strays(db, collection)) {
    return std::nullopt;
  }
  std::vector<uint64_t> listed;
  db.foreign_members.append_listed(id, nullptr, listed);
  if (!listed.empty()) return std::nullopt;
  // A node keeps the "_collection" string of its last put: the collection's filter is
  // answered there, as the runner answers it after a slug's lookup.
  auto it = db.nodes.find(id);
  if (it == db.nodes.end() || it->second.collection != collection) return false;
  // The key's filter reads the document as the runner's field reader does: the member from
  // the bytes in place, else the whole document.
  const std::string& field = key_filter.get_if<Step::WhereEq>()->field;
  const PayloadLocation loc{it->second.payload_offset, it->second.payload_len};
  const std::optional<JsonValue> value =
      field_value(db, id, loc, db.payload_store.view(loc.offset, loc.length), field, nullptr);
  return filter_holds(key_filter, value ? &*value : nullptr);
}

bool key_member_is(const Database& db, uint64_t id, const Node& record, std::string_view key,
                   const MemberFinder& finder) {
  const PayloadLocation loc{record.payload_offset, record.payload_len};
  std::optional<std::string_view> bytes = db.payload_store.view(loc.offset, loc.length);
  // A put that finds no "_key" in the document writes it last: such a document is answered
  // from its last bytes. (A stored form other than text begins with its tag byte, never a
  // brace.)
  if (bytes && ends_with_key_member(*bytes, key)) return true;
  std::string_view text;
  if (bytes && payload_member_text(*bytes, "_key", text, &finder)) {
    if (text.data() == nullptr) return false;  // no "_key": the filter holds for no document
    // A string without escapes reads as its bytes between the quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find('\\', 1) == std::string_view::npos) {
      return text.substr(1, text.size() - 2) == key;
    }
  }
  const std::optional<JsonValue> value = field_value(db, id, loc, bytes, "_key", &finder);
  return value && filter_holds(Step{Step::WhereEq{"_key", JsonValue::string(std::string(key))}},
                               &*value);
}

}  // namespace qv
