#include "exec/key_strays.h"

#include <vector>

#include "common/seahash.h"
#include "exec/payload_read.h"
#include "exec/step_predicate.h"

namespace qv {

namespace {

std::string_view key_of_slug(std::string_view slug) {
  const size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Whether the document of `rec`, a member of a collection, holds a "_key" string other than its
// slug's key.
bool strays(const Database& db, const Node& rec) {
  const std::string_view key = key_of_slug(rec.slug);
  const PayloadLocation loc{rec.payload_offset, rec.payload_len};
  const std::optional<std::string_view> bytes = db.payload_store.view(loc.offset, loc.length);
  // The common document: "_key" written last by the put that filled it in.
  if (bytes && ends_with_key_member(*bytes, key)) return false;
  std::string_view text;
  if (bytes && payload_member_text(*bytes, "_key", text)) {
    if (text.data() == nullptr) return false;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find('\\', 1) == std::string_view::npos) {
      return text.substr(1, text.size() - 2) != key;
    }
  }
  std::optional<JsonValue> value;
  if (!bytes || !payload_field_into(db, *bytes, "_key", value)) {
    // A document that fails its check is taken to keep its slug's key: the lookup then
    // answers for it as `get` does, and a filter that names it reads it and raises there.
    // Raising here would refuse every key filter of the collection for one document.
    std::optional<JsonValue> doc = db.payload_store.read_value(loc.offset, loc.length);
    value = doc ? filter_field_value(*doc, "_key", false) : std::nullopt;
  }
  return value && value->is_string() && value->as_string() != key;
}

bool member_strays(const Database& db, uint64_t id, std::string_view collection) {
  const NodeRef rec = db.node(id);
  return rec && rec->collection == collection && strays(db, *rec);
}

}  // namespace

bool ends_with_key_member(std::string_view text, std::string_view key) {
  constexpr std::string_view kName = "\"_key\":\"";
  // The member, the closing quote and brace, and the comma or brace before the member.
  if (text.size() < kName.size() + key.size() + 3 || text.back() != '}' || text.front() != '{') {
    return false;
  }
  if (key.find_first_of("\"\\") != std::string_view::npos) return false;
  const size_t at = text.size() - 2 - key.size() - kName.size();
  return text[text.size() - 2] == '"' && text.substr(at + kName.size(), key.size()) == key &&
         text.substr(at, kName.size()) == kName && (text[at - 1] == ',' || text[at - 1] == '{');
}

bool collection_key_strays(const Database& db, std::string_view collection) {
  const uint64_t hash = seahash(collection);
  std::lock_guard lock(db.key_strays_lock);
  const uint64_t now = db.nodes.stamp();
  const ForeignMembers::NotedMark mark = db.foreign_members.noted_mark();
  auto it = db.key_strays.find(hash);
  if (it != db.key_strays.end()) {
    Database::KeyStrays& known = it->second;
    if (known.strays || known.node_stamp == now) return known.strays;
    // The documents written since: those the node table still lists, else those whose
    // records the writes set (a large batch outruns the node table's list). A write that
    // sets no record (an UPDATE, which cannot assign "_key") leaves every "_key" as it was.
    std::vector<uint64_t> changed;
    if (db.nodes.changed_since(known.node_stamp, changed) ||
        db.foreign_members.noted_since(known.noted, changed)) {
      for (uint64_t id : changed) {
        if (member_strays(db, id, collection)) {
          known.strays = true;
          break;
        }
      }
      known.node_stamp = now;
      known.noted = mark;
      return known.strays;
    }
  }
  // The whole collection: its members as a scan lists them, the paged files' included.
  // Where the collection is much of the node table, the table is walked in its own order
  // instead, sparing a lookup per member.
  Database::KeyStrays found{now, mark, false};
  const MemberList* list = db.has_topology() ? nullptr : db.member_list(hash);
  if (list != nullptr && list->size() * 4 >= db.nodes.size()) {
    for (const auto& [id, rec] : db.nodes) {
      if (rec.collection == collection && strays(db, rec)) {
        found.strays = true;
        break;
      }
    }
  } else if (std::optional<std::vector<uint64_t>> members = db.collection_members(hash)) {
    for (uint64_t id : *members) {
      if (member_strays(db, id, collection)) {
        found.strays = true;
        break;
      }
    }
  }
  db.key_strays.insert_or_assign(hash, found);
  return found.strays;
}

}  // namespace qv
