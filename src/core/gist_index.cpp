// The trigram signature index: its build over every stored document and its upkeep by put and
// remove. A fresh build and the upkeep enter a document through the same walk, so an index
// kept up to date equals one built anew.
#include "core/gist_index.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <charconv>

#include "core/absl_string.h"
#include "common/errors.h"
#include "core/database.h"
#include "common/pool_handoff.h"
#include "text/trigrams.h"

namespace qv {

namespace {

constexpr uint32_t kNoPath = UINT32_MAX;

// Calls emit(path, text, odd) for every string leaf, object members in key order. `top`: the
// value is the document itself, whose path is empty (a member with the empty key also has
// the empty path, so the string at the top needs its own name). `odd` turns true from the
// first key that is empty or holds "." or "[": only such a key lets two leaves of one
// document spell the same path.
template <class Emit>
void walk_strings(const JsonValue& v, std::string& path, Emit& emit, bool& odd, bool top = true) {
  switch (v.type()) {
    case JsonValue::Type::String:
      emit(top ? std::string_view("<root>") : std::string_view(path), v.as_string(), odd);
      break;
    case JsonValue::Type::Object: {
      const size_t base = path.size();
      for (const auto& [key, member] : v.as_object()) {
        if (!odd && (key.empty() || key.find_first_of(".[") != std::string::npos)) odd = true;
        if (base != 0) path.push_back('.');
        path.append(key);
        walk_strings(member, path, emit, odd, false);
        path.resize(base);
      }
      break;
    }
    case JsonValue::Type::Array: {
      const size_t base = path.size();
      const JsonValue::Array& items = v.as_array();
      char digits[24];
      for (size_t i = 0; i < items.size(); ++i) {
        path.push_back('[');
        path.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
        path.push_back(']');
        walk_strings(items[i], path, emit, odd, false);
        path.resize(base);
      }
      break;
    }
    default:
      break;
  }
}

// The arena of a path is copied anew once more than half of it is dead text.
void compact_texts(GistPathIndex& p) {
  if (p.garbage < (uint64_t{1} << 16) || p.garbage * 2 < p.bytes.size()) return;
  std::string fresh;
  fresh.reserve(p.bytes.size() - p.garbage);
  for (GistEntry& e : p.entries) {
    if (!e.held) continue;
    const uint64_t at = fresh.size();
    fresh.append(p.bytes, e.text_at, e.text_len);
    e.text_at = at;
  }
  p.bytes = std::move(fresh);
  p.garbage = 0;
}

// Sets the bit of a trigram id in a signature's two words. Without a branch on which word
// the bit falls in: the bits are random, so a branch would be mispredicted for every third
// trigram.
inline void set_signature_bit(uint32_t id, uint64_t& lo, uint64_t& hi) {
  const uint32_t bit = id % kSignatureBits;
  const uint64_t one = uint64_t{1} << (bit & 63);
  const uint64_t high = uint64_t{0} - (bit >> 6);  // all ones when bit >= 64
  lo |= one & ~high;
  hi |= one & high;
}

}  // namespace

uint32_t trigram_signature_bit(std::string_view trigram) {
  return trigram_term_id(trigram) % kSignatureBits;
}

TrigramSignature text_signature(std::string_view text) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  auto set = [&](uint32_t id) { set_signature_bit(id, lo, hi); };
  if (ascii_trigram_ids(text, set)) return TrigramSignature{lo, hi};
  thread_local std::vector<uint32_t> ids;
  ids.clear();
  text_trigram_ids(text, ids);
  return trigram_ids_signature(ids);
}

TrigramSignature trigram_set_signature(std::span<const std::string> trigrams) {
  TrigramSignature sig;
  for (const std::string& t : trigrams) sig.set_bit(trigram_signature_bit(t));
  return sig;
}

TrigramSignature trigram_ids_signature(std::span<const uint32_t> ids) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  for (uint32_t id : ids) set_signature_bit(id, lo, hi);
  return TrigramSignature{lo, hi};
}

TrigramSignature append_trigram_ids_signature(std::string_view text, std::vector<uint32_t>& ids) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  auto emit = [&](uint32_t id) {
    ids.push_back(id);
    set_signature_bit(id, lo, hi);
  };
  if (ascii_trigram_ids(text, emit)) return TrigramSignature{lo, hi};
  const size_t from = ids.size();
  text_trigram_ids(text, ids);
  return trigram_ids_signature(std::span(ids).subspan(from));
}

void collect_field_paths(const JsonValue& value, std::string_view path, GistPathLists& out,
                         uint64_t node_id) {
  std::string p(path);
  auto emit = [&](std::string_view at, const std::string& text, bool) {
    out[absl_view(at)].emplace_back(node_id, text);
  };
  bool odd = false;
  walk_strings(value, p, emit, odd, path.empty());
}

// ---- GistIndex ----

const GistPathIndex* GistIndex::find(std::string_view path) const {
  auto it = path_of_.find(absl_view(path));
  if (it == path_of_.end()) return nullptr;
  const GistPathIndex& p = paths_[it->second];
  return p.count == 0 ? nullptr : &p;
}

const GistEntry* GistIndex::entry(const GistPathIndex& path, uint64_t id) const {
  auto d = doc_of_.find(id);
  if (d == doc_of_.end()) return nullptr;
  const uint32_t pid = static_cast<uint32_t>(&path - paths_.data());
  for (const Ref& r : docs_[d->second].refs) {
    if (r.path == pid) return &path.entries[r.slot];
  }
  return nullptr;
}

std::optional<std::string_view> GistIndex::text(std::string_view path, uint64_t id) const {
  const GistPathIndex* p = find(path);
  const GistEntry* e = p != nullptr ? entry(*p, id) : nullptr;
  if (e == nullptr) return std::nullopt;
  return p->text(*e);
}

std::optional<TrigramSignature> GistIndex::signature(std::string_view path, uint64_t id) const {
  const GistPathIndex* p = find(path);
  const GistEntry* e = p != nullptr ? entry(*p, id) : nullptr;
  if (e == nullptr) return std::nullopt;
  return e->sig;
}

uint32_t GistIndex::path_id(std::string_view path, size_t position, bool create) {
  if (position < last_walk_.size() && paths_[last_walk_[position]].path == path) {
    return last_walk_[position];
  }
  if (auto it = path_of_.find(absl_view(path)); it != path_of_.end()) return it->second;
  if (!create) return kNoPath;
  const uint32_t pid = static_cast<uint32_t>(paths_.size());
  paths_.emplace_back().path = std::string(path);
  path_of_.emplace(std::string(path), pid);
  return pid;
}

uint32_t GistIndex::add_entry(uint32_t path, uint64_t id, const TrigramSignature& sig,
                              std::string_view text) {
  GistPathIndex& p = paths_[path];
  uint32_t slot;
  if (!p.free_slots.empty()) {
    slot = p.free_slots.back();
    p.free_slots.pop_back();
  } else {
    slot = static_cast<uint32_t>(p.entries.size());
    p.entries.emplace_back();
  }
  GistEntry& e = p.entries[slot];
  e.id = id;
  e.sig = sig;
  e.text_at = p.bytes.size();
  e.text_len = static_cast<uint32_t>(text.size());
  e.held = true;
  p.bytes.append(text);
  if (p.count++ == 0) ++held_paths_;
  return slot;
}

void GistIndex::set_entry(uint32_t path, uint32_t slot, const TrigramSignature& sig,
                          std::string_view text) {
  GistPathIndex& p = paths_[path];
  GistEntry& e = p.entries[slot];
  e.sig = sig;
  if (text.size() <= e.text_len) {
    // Fits where the old text was: no arena growth.
    p.garbage += e.text_len - text.size();
    std::copy(text.begin(), text.end(), p.bytes.begin() + static_cast<ptrdiff_t>(e.text_at));
  } else {
    p.garbage += e.text_len;
    e.text_at = p.bytes.size();
    p.bytes.append(text);
  }
  e.text_len = static_cast<uint32_t>(text.size());
}

void GistIndex::remove_entry(uint32_t path, uint32_t slot) {
  GistPathIndex& p = paths_[path];
  GistEntry& e = p.entries[slot];
  e.held = false;
  p.garbage += e.text_len;
  e.text_len = 0;
  p.free_slots.push_back(slot);
  if (--p.count == 0) {
    // Nobody holds the path: its memory goes, and find no longer names it, as a fresh
    // build would not make it.
    --held_paths_;
    p.entries = {};
    p.free_slots = {};
    p.bytes = {};
    p.garbage = 0;
  }
}

void GistIndex::set_document(uint64_t id, const JsonValue* doc,
                             std::span<const std::pair<std::string_view, std::string_view>> added,
                             std::span<const KnownSignature> known) {
  auto found = doc_of_.find(id);
  std::span<const Ref> old;
  if (found != doc_of_.end()) old = docs_[found->second].refs;
  if (doc == nullptr && old.empty()) return;

  thread_local std::vector<Ref> next;
  thread_local std::vector<uint8_t> kept;  // by position in `old`: matched by the new version
  thread_local absl::flat_hash_map<uint32_t, uint32_t> old_at;   // path -> position in `old`
  thread_local absl::flat_hash_map<uint32_t, uint32_t> next_at;  // path -> position in `next`
  next.clear();
  kept.assign(old.size(), 0);
  old_at.clear();
  next_at.clear();
  size_t cursor = 0;
  bool old_mapped = false;
  size_t next_mapped = 0;  // the leading entries of `next` that next_at holds

  // The position in `old` of the path's entry, or -1.
  auto old_position = [&](uint32_t pid) -> ptrdiff_t {
    if (cursor < old.size() && old[cursor].path == pid) return static_cast<ptrdiff_t>(cursor++);
    if (old.size() <= 16) {
      for (size_t k = 0; k < old.size(); ++k) {
        if (old[k].path == pid) return static_cast<ptrdiff_t>(k);
      }
      return -1;
    }
    if (!old_mapped) {
      for (size_t k = 0; k < old.size(); ++k) old_at.emplace(old[k].path, static_cast<uint32_t>(k));
      old_mapped = true;
    }
    auto it = old_at.find(pid);
    return it == old_at.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  };

  auto signature_of = [&](std::string_view text) {
    for (const KnownSignature& k : known) {
      if (k.text.data() == text.data() && k.text.size() == text.size()) return k.sig;
    }
    return text_signature(text);
  };

  auto leaf = [&](std::string_view path, std::string_view text, bool odd) {
    uint32_t pid = path_id(path, next.size(), false);
    if (pid != kNoPath && odd) {
      // A second string under a path this walk already filled: the later one stands.
      for (; next_mapped < next.size(); ++next_mapped) {
        next_at.emplace(next[next_mapped].path, static_cast<uint32_t>(next_mapped));
      }
      if (auto it = next_at.find(pid); it != next_at.end()) {
        const TrigramSignature sig = signature_of(text);
        if (!sig.empty()) set_entry(pid, next[it->second].slot, sig, text);
        return;
      }
    }
    ptrdiff_t k = pid == kNoPath ? -1 : old_position(pid);
    if (k >= 0 && !kept[k]) {
      const GistPathIndex& p = paths_[pid];
      const Ref r = old[k];
      if (p.text(p.entries[r.slot]) != text) {
        const TrigramSignature sig = signature_of(text);
        if (sig.empty()) return;  // too short to hold a trigram: the old entry goes below
        set_entry(pid, r.slot, sig, text);
      }
      kept[k] = 1;
      next.push_back(r);
      return;
    }
    const TrigramSignature sig = signature_of(text);
    if (sig.empty()) return;
    if (pid == kNoPath) pid = path_id(path, next.size(), true);
    next.push_back({pid, add_entry(pid, id, sig, text)});
  };

  bool odd = false;
  if (doc != nullptr) {
    thread_local std::string path;
    path.clear();
    walk_strings(*doc, path, leaf, odd);
    for (const auto& [key, text] : added) leaf(key, text, odd);
  }

  for (size_t k = 0; k < old.size(); ++k) {
    if (kept[k]) continue;
    remove_entry(old[k].path, old[k].slot);
    compact_texts(paths_[old[k].path]);
  }
  for (const Ref& r : next) compact_texts(paths_[r.path]);

  if (next.empty()) {
    if (found != doc_of_.end()) {
      docs_[found->second] = Doc{};
      free_docs_.push_back(found->second);
      doc_of_.erase(found);
    }
  } else {
    uint32_t dense;
    if (found != doc_of_.end()) {
      dense = found->second;
    } else if (!free_docs_.empty()) {
      dense = free_docs_.back();
      free_docs_.pop_back();
      doc_of_.emplace(id, dense);
    } else {
      dense = static_cast<uint32_t>(docs_.size());
      docs_.emplace_back();
      doc_of_.emplace(id, dense);
    }
    Doc& d = docs_[dense];
    d.id = id;
    d.refs.assign(next.begin(), next.end());
    last_walk_.resize(next.size());
    for (size_t i = 0; i < next.size(); ++i) last_walk_[i] = next[i].path;
  }
  drop_dead_paths();
}

GistIndex GistIndex::merge(std::vector<GistIndex>&& parts) {
  if (parts.empty()) return GistIndex();
  if (parts.size() == 1) return std::move(parts.front());
  GistIndex out;
  // Each part's path numbers to the merged ones: a path is numbered where a document first
  // names it, so the parts' new paths, in part order, come in the order one walk meets them.
  std::vector<std::vector<uint32_t>> path_to(parts.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    const GistIndex& part = parts[k];
    path_to[k].resize(part.paths_.size());
    for (size_t i = 0; i < part.paths_.size(); ++i) {
      path_to[k][i] = out.path_id(part.paths_[i].path, SIZE_MAX, true);
    }
  }
  // Where each part's entries, texts and documents go: a path's in part order, so a part's
  // slots and arena offsets move up by what the parts before it filled.
  struct Place {
    uint32_t slot = 0;
    uint64_t byte = 0;
  };
  std::vector<std::vector<Place>> place(parts.size());
  std::vector<Place> end(out.paths_.size());
  std::vector<size_t> doc_base(parts.size(), 0);
  size_t docs = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    place[k].resize(parts[k].paths_.size());
    for (size_t i = 0; i < parts[k].paths_.size(); ++i) {
      const GistPathIndex& from = parts[k].paths_[i];
      GistPathIndex& to = out.paths_[path_to[k][i]];
      Place& e = end[path_to[k][i]];
      place[k][i] = e;
      // A fresh part has no free slot: it fills every slot it has.
      e.slot += static_cast<uint32_t>(from.entries.size());
      e.byte += from.bytes.size();
      to.count += from.count;
      to.garbage += from.garbage;
    }
    doc_base[k] = docs;
    docs += parts[k].docs_.size();
  }
  for (size_t pid = 0; pid < out.paths_.size(); ++pid) {
    out.paths_[pid].entries.resize(end[pid].slot);
    out.paths_[pid].bytes.resize(end[pid].byte);
  }
  out.docs_.resize(docs);
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      PoolHandoff::Task task(handoff);
                      for (size_t k = r.begin(); k != r.end(); ++k) {
                        GistIndex& part = parts[k];
                        for (size_t i = 0; i < part.paths_.size(); ++i) {
                          GistPathIndex& from = part.paths_[i];
                          GistPathIndex& to = out.paths_[path_to[k][i]];
                          const Place at = place[k][i];
                          for (size_t s = 0; s < from.entries.size(); ++s) {
                            GistEntry e = from.entries[s];
                            e.text_at += at.byte;
                            to.entries[at.slot + s] = e;
                          }
                          std::copy(from.bytes.begin(), from.bytes.end(),
                                    to.bytes.begin() + static_cast<ptrdiff_t>(at.byte));
                          from = GistPathIndex();
                        }
                        for (size_t j = 0; j < part.docs_.size(); ++j) {
                          Doc& d = part.docs_[j];
                          for (Ref& ref : d.refs) {
                            ref.slot += place[k][ref.path].slot;
                            ref.path = path_to[k][ref.path];
                          }
                          out.docs_[doc_base[k] + j] = std::move(d);
                        }
                        part.docs_ = {};
                      }
                    });
  handoff.joined();
  for (const GistPathIndex& p : out.paths_) {
    if (p.count != 0) ++out.held_paths_;
  }
  out.doc_of_.reserve(docs);
  for (size_t n = 0; n < docs; ++n) out.doc_of_.emplace(out.docs_[n].id, static_cast<uint32_t>(n));
  for (size_t k = parts.size(); k-- > 0;) {
    if (parts[k].last_walk_.empty()) continue;
    for (uint32_t pid : parts[k].last_walk_) out.last_walk_.push_back(path_to[k][pid]);
    break;
  }
  parts.clear();
  return out;
}

// Paths that no document holds any more keep their name and number until they outnumber
// the held ones; then the table is numbered anew, so that a stream of one-off keys does not
// grow it without end.
void GistIndex::drop_dead_paths() {
  const size_t dead = paths_.size() - held_paths_;
  if (dead < 1024 || dead < held_paths_) return;
  std::vector<uint32_t> to(paths_.size(), kNoPath);
  std::vector<GistPathIndex> fresh;
  fresh.reserve(held_paths_);
  path_of_.clear();
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].count == 0) continue;
    to[i] = static_cast<uint32_t>(fresh.size());
    path_of_.emplace(paths_[i].path, to[i]);
    fresh.push_back(std::move(paths_[i]));
  }
  paths_ = std::move(fresh);
  for (Doc& d : docs_) {
    for (Ref& r : d.refs) r.path = to[r.path];
  }
  last_walk_.clear();
}

GistIndex Database::gist_index_over_documents() const {
  GistIndex fresh;
  std::vector<uint64_t> ids = all_node_ids();
  fresh.reserve_documents(ids.size());
  for (uint64_t id : ids) {
    std::optional<JsonValue> doc = node_payload(id);
    if (!doc) continue;
    fresh.set_document(id, &*doc);
  }
  return fresh;
}

void Database::build_gist_index() {
  try {
    gist_index = gist_index_over_documents();
    gist_index_built = 1;
  } catch (const IoError&) {
    // An index without the damaged document would let LIKE skip it; without the index LIKE
    // reads the documents and refuses that one.
    gist_index.clear();
    gist_index_built = 0;
  }
}

void gist_index_forget(Database& db, uint64_t node_id) {
  if (!db.gist_index_built) return;
  db.gist_index.forget(node_id);
}

void gist_index_enter(Database& db, uint64_t node_id, const JsonValue& document,
                      std::span<const std::pair<std::string_view, std::string_view>> added) {
  if (!db.gist_index_built) return;
  db.gist_index.set_document(node_id, &document, added);
}

void gist_index_reindex_node(Database& db, uint64_t node_id) {
  if (!db.gist_index_built) return;
  std::optional<JsonValue> doc = db.node_payload(node_id);
  db.gist_index.set_document(node_id, doc ? &*doc : nullptr);
}

}  // namespace qv
