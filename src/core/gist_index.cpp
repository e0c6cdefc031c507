// The trigram signature index: its build over every stored document and its upkeep by put and
// remove. A fresh build and the upkeep enter a document through the same walk, so an index
// kept up to date equals one built anew.
#include "core/gist_index.h"

#include <fmt/format.h>

#include "core/absl_string.h"
#include "core/database.h"
#include "text/trigrams.h"

namespace qv {

namespace {

// Calls emit(path, text) for every string leaf, object members in key order. `top`: the
// value is the document itself, whose path is empty (a member with the empty key also has
// the empty path, so the string at the top needs its own name).
template <class Emit>
void walk_strings(const JsonValue& v, std::string& path, Emit& emit, bool top = true) {
  switch (v.type()) {
    case JsonValue::Type::String:
      emit(top ? std::string_view("<root>") : std::string_view(path), v.as_string());
      break;
    case JsonValue::Type::Object: {
      const size_t base = path.size();
      for (const auto& [key, member] : v.as_object()) {
        if (base != 0) path.push_back('.');
        path.append(key);
        walk_strings(member, path, emit, false);
        path.resize(base);
      }
      break;
    }
    case JsonValue::Type::Array: {
      const size_t base = path.size();
      const JsonValue::Array& items = v.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        fmt::format_to(std::back_inserter(path), "[{}]", i);
        walk_strings(items[i], path, emit, false);
        path.resize(base);
      }
      break;
    }
    default:
      break;
  }
}

void enter_text(GistIndex& index, std::string_view path, uint64_t id, std::string_view text) {
  TrigramSignature sig = text_signature(text);
  if (sig.empty()) return;  // under three characters: nothing to match a trigram against
  auto it = index.find(absl_view(path));
  if (it == index.end()) {
    it = index.emplace(std::string(path), GistPathIndex{}).first;
    it->second.path = std::string(path);
  }
  GistPathIndex& p = it->second;
  auto [slot, fresh] = p.signatures.insert_or_assign(id, sig);
  (void)slot;
  p.texts.insert_or_assign(id, std::string(text));
  if (fresh) ++p.count;
}

void forget_at(GistIndex& index, GistIndex::iterator it, uint64_t id) {
  GistPathIndex& p = it->second;
  if (p.signatures.erase(id) == 0) return;
  p.texts.erase(id);
  --p.count;
  // A path no document holds any more is gone, as a fresh build would not make it.
  if (p.count == 0) index.erase(it);
}

void enter_document(GistIndex& index, uint64_t id, const JsonValue& doc,
                    std::span<const std::pair<std::string_view, std::string_view>> added) {
  std::string path;
  auto emit = [&](std::string_view p, std::string_view text) { enter_text(index, p, id, text); };
  walk_strings(doc, path, emit);
  for (const auto& [key, text] : added) enter_text(index, key, id, text);
}

}  // namespace

uint32_t trigram_signature_bit(std::string_view trigram) {
  return trigram_term_id(trigram) % kSignatureBits;
}

TrigramSignature text_signature(std::string_view text) {
  TrigramSignature sig;
  if (ascii_trigram_ids(text, [&](uint32_t id) { sig.set_bit(id % kSignatureBits); })) return sig;
  thread_local std::vector<uint32_t> ids;
  ids.clear();
  text_trigram_ids(text, ids);
  for (uint32_t id : ids) sig.set_bit(id % kSignatureBits);
  return sig;
}

TrigramSignature trigram_set_signature(std::span<const std::string> trigrams) {
  TrigramSignature sig;
  for (const std::string& t : trigrams) sig.set_bit(trigram_signature_bit(t));
  return sig;
}

void collect_field_paths(const JsonValue& value, std::string_view path, GistPathLists& out,
                         uint64_t node_id) {
  std::string p(path);
  auto emit = [&](std::string_view at, const std::string& text) {
    out[absl_view(at)].emplace_back(node_id, text);
  };
  walk_strings(value, p, emit, path.empty());
}

void Database::build_gist_index() {
  // Straight into the final maps: each string is held once, not once more in a list per path.
  GistIndex fresh;
  for (uint64_t id : all_node_ids()) {
    std::optional<JsonValue> doc = node_payload(id);
    if (!doc) continue;
    enter_document(fresh, id, *doc, {});
  }
  gist_index = std::move(fresh);
  gist_index_built = 1;
}

void gist_index_forget(Database& db, uint64_t node_id, const JsonValue* old_document) {
  if (!db.gist_index_built || db.gist_index.empty()) return;
  GistIndex& index = db.gist_index;
  if (old_document != nullptr) {
    std::string path;
    auto emit = [&](std::string_view p, std::string_view) {
      if (auto it = index.find(absl_view(p)); it != index.end()) forget_at(index, it, node_id);
    };
    walk_strings(*old_document, path, emit);
    return;
  }
  for (auto it = index.begin(); it != index.end();) {
    auto next = std::next(it);
    forget_at(index, it, node_id);
    it = next;
  }
}

void gist_index_enter(Database& db, uint64_t node_id, const JsonValue& document,
                      std::span<const std::pair<std::string_view, std::string_view>> added) {
  if (!db.gist_index_built) return;
  enter_document(db.gist_index, node_id, document, added);
}

void gist_index_reindex_node(Database& db, uint64_t node_id) {
  if (!db.gist_index_built) return;
  gist_index_forget(db, node_id, nullptr);
  if (std::optional<JsonValue> doc = db.node_payload(node_id)) {
    enter_document(db.gist_index, node_id, *doc, {});
  }
}

}  // namespace qv
