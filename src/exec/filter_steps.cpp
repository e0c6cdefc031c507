// The field filters (WhereEq .. ArrayContains, Like, WhereIsNull): they narrow the working
// set in place, keeping order and duplicates. In a collection's scope an equality, IN or
// range filter on an indexed field takes its ids from the index when the index can answer
// exactly; otherwise each document decides.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <span>

#include "core/database.h"
#include "core/gist_index.h"
#include "exec/index_answer.h"
#include "exec/index_seed.h"
#include "exec/key_strays.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"
#include "exec/vector_columns.h"
#include "query/like_match.h"
#include "query/unicode_case.h"
#include "text/trigrams.h"

namespace qv {

namespace {

const std::string& filter_field(const Step& step) {
  return *std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) {
          return &s.field;
        } else {
          return nullptr;
        }
      },
      step.value());
}

bool index_capable(const Step& step) {
  return step.get_if<Step::WhereEq>() != nullptr || step.get_if<Step::WhereIn>() != nullptr ||
         range_field(step) != nullptr;
}

void keep_members(std::vector<uint64_t>& ws, const absl::flat_hash_set<uint64_t>& set) {
  std::erase_if(ws, [&](uint64_t id) { return !set.contains(id); });
}

// Keeps the ids whose document passes the step, in order; with a limit, stops once that
// many are kept (the ids after them are dropped, as the Take that set the limit would).
// Without a limit the set is read in morsels on every core, each keeping its passing ids in
// place at the front of its range; the ranges are then closed up in order.
void narrow_by_documents(StepRun& run, const Step& step, const std::string& field,
                         bool plain_only, std::optional<uint64_t> limit = std::nullopt) {
  std::vector<uint64_t>& ws = run.ws;
  // A declared Vector column is read as its rows show it: each document's collection tells
  // whether its row holds the stored vector.
  const std::optional<VectorColumnRead> vectors = vector_column_read(run.db, field);
  const FieldTest test(step);
  // A stored vector meets the step's arrays as the column narrowed it; a same-named member
  // of another collection meets them as written.
  const std::optional<Step> narrowed = vectors ? narrowed_vector_step(step) : std::nullopt;
  const std::optional<FieldTest> stored_test =
      narrowed ? std::optional<FieldTest>(std::in_place, *narrowed) : std::nullopt;
  auto narrow_range = [&](size_t begin, size_t end) {
    std::span<const uint64_t> range(ws.data() + begin, end - begin);
    if (vectors) {
      FieldValues values(run.db, range, {field, "_collection"}, plain_only);
      size_t kept = begin;
      for (size_t i = 0; i < range.size(); ++i) {
        if (limit && kept - begin >= *limit) break;
        std::vector<std::optional<JsonValue>>& read = values.read(i);
        bool stored = false;
        std::optional<JsonValue> v = vectors->value(range[i], read[1] ? &*read[1] : nullptr,
                                                    std::move(read[0]), &stored);
        const FieldTest& t = stored && stored_test ? *stored_test : test;
        if (t.holds(v ? &*v : nullptr)) ws[kept++] = range[i];
      }
      return kept;
    }
    FieldValues values(run.db, range, {field}, plain_only,
                       limit ? std::nullopt : member_locations(run, begin, end));
    // A number range is tested on the number read from the member's text where that text
    // is a plain number; everything else takes the value as the reader gives it.
    const std::optional<NumberTest> numbers = number_test(step);
    size_t kept = begin;
    for (size_t i = 0; i < range.size(); ++i) {
      if (limit && kept - begin >= *limit) break;
      bool holds = false;
      std::string_view text;
      if (numbers && values.read_text(i, text)) {
        std::optional<double> x;
        if (text.data() != nullptr && (x = number_text_f64(text))) {
          holds = numbers->holds(*x);
        } else {
          std::optional<JsonValue> v;
          if (text.data() != nullptr) v = parse_member_value(text);
          holds = test.holds(v ? &*v : nullptr);
        }
      } else {
        const std::optional<JsonValue>& v = values.read(i)[0];
        holds = test.holds(v ? &*v : nullptr);
      }
      if (holds) ws[kept++] = range[i];
    }
    return kept;
  };
  if (limit) {
    ws.resize(narrow_range(0, ws.size()));
    return;
  }
  std::vector<size_t> bounds = morsel_bounds(run.db, ws.size());
  std::vector<size_t> ends(bounds.size());
  run_morsels(bounds,
              [&](size_t k, size_t begin, size_t end) { ends[k] = narrow_range(begin, end); });
  size_t kept = 0;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (kept != bounds[k]) {
      std::copy(ws.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                ws.begin() + static_cast<std::ptrdiff_t>(ends[k]),
                ws.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    kept += ends[k] - bounds[k];
  }
  ws.resize(kept);
}

// Before a "_key IN (…)" filter reads a collection's members: only those whose slug names one
// of the keys can pass while every "_key" is its slug's key (collection_key_strays), so only
// they are read, as `get` reads them. A member that fails its check then raises only where
// the filter names it.
void keep_members_named_by_key(StepRun& run, const Step::WhereIn& in) {
  if (!run.scoped || in.field != "_key") return;
  const Database& db = run.db;
  absl::flat_hash_set<std::string_view> keys;
  for (const JsonValue& v : in.values) {
    if (!v.is_string()) return;
    keys.insert(v.as_string());
  }
  std::optional<std::string_view> collection = db.collection_name(run.collection);
  if (!collection || collection_key_strays(db, *collection)) return;
  std::erase_if(run.ws, [&](uint64_t id) {
    NodeRef node = db.node(id);
    if (!node) return true;
    const std::string_view slug = node->slug;
    const size_t slash = slug.find('/');
    return !keys.contains(slash == std::string_view::npos ? slug : slug.substr(slash + 1));
  });
}

// The trigrams every text matching the pattern holds, lower-cased: a match is a containment
// of each piece between "%" characters (after the white space at the ends is trimmed), so a
// piece is never anchored to either end of the text and its windows take no padding.
std::vector<std::string> contained_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  std::string_view core = trim_like_wildcards(trim_white_space(pattern));
  while (!core.empty()) {
    size_t cut = core.find('%');
    std::string_view piece = core.substr(0, cut);
    core = cut == std::string_view::npos ? std::string_view() : core.substr(cut + 1);
    if (piece.size() < 3) continue;
    std::string open = "%";
    open.append(piece).push_back('%');
    for (std::string& t : like_pattern_trigrams(open)) out.push_back(std::move(t));
  }
  return dedupe_trigrams(out);
}

// The ids of the GIN store holding every trigram, ascending by dense number; empty as soon
// as one trigram has no postings.
std::vector<uint64_t> gin_candidates(const GinStore& store, const std::vector<std::string>& grams) {
  std::optional<RoaringBitmap> running;
  for (const std::string& t : grams) {
    std::optional<RoaringBitmap> p = store.postings(trigram_term_id(t));
    if (!p || p->isEmpty()) return {};
    if (!running) {
      running = std::move(*p);
    } else {
      *running &= *p;
    }
    if (running->isEmpty()) return {};
  }
  std::vector<uint64_t> out;
  if (!running) return out;
  out.reserve(running->cardinality());
  for (uint32_t dense : *running) {
    if (std::optional<uint64_t> id = store.doc_id(dense)) out.push_back(*id);
  }
  return out;
}

// The GIN store that can prefilter this LIKE, or none. It serves only while it covers every
// document: kept per field name over all collections, not waiting on a deferred rebuild, and
// reading the same top-level member as the document test. A pattern without trigrams cannot
// narrow, and texts under three characters are not in the store, so it takes the plain way.
const GinStore* usable_gin(const Database& db, const Step::Like& like,
                           const std::vector<std::string>& grams) {
  if (grams.empty() || !is_plain_field(like.field)) return nullptr;
  if (db.deferred_gin.contains(like.field)) return nullptr;
  auto it = db.gin_indexes.find(like.field);
  return it == db.gin_indexes.end() ? nullptr : &it->second;
}

// The signature way: a document can match only when its signature holds every bit of the
// pattern's trigrams, and the index holds its text as written, so the match is decided on
// that text without reading the payload. The index holds every document whose member is a
// string of three or more characters, and no shorter text holds a trigram of the pattern.
void run_like_by_signature(StepRun& run, const Step::Like& like, const GistPathIndex& index,
                           const std::vector<std::string>& grams, bool fill,
                           std::optional<uint64_t> limit) {
  const TrigramSignature need = trigram_set_signature(grams);
  auto verified = [&](std::string_view text) {
    return like.case_insensitive ? ilike_match(text, like.pattern) : like_match(text, like.pattern);
  };
  if (fill) {
    absl::flat_hash_set<uint64_t> matched;
    for (const GistEntry& e : index.entries) {
      if (e.held && e.sig.covers(need) && verified(index.text(e))) matched.insert(e.id);
    }
    // In the order of all node ids, as the plain way sees them, so a following Take keeps
    // the same documents whichever way ran.
    run.ws.clear();
    if (matched.empty()) return;
    for (uint64_t id : run.db.all_node_ids()) {
      if (limit && run.ws.size() >= *limit) break;
      if (matched.contains(id)) run.ws.push_back(id);
    }
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < run.ws.size(); ++i) {
    if (limit && kept >= *limit) break;
    uint64_t id = run.ws[i];
    const GistEntry* e = run.db.gist_index.entry(index, id);
    if (e != nullptr && e->sig.covers(need) && verified(index.text(*e))) {
      run.ws[kept++] = id;
    }
  }
  run.ws.resize(kept);
}

void run_like(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  const Step::Like& like = *step.get_if<Step::Like>();
  // The limit a later Take sets, when it counts documents: verification stops after that
  // many matches. Candidates are never cut before they are verified.
  std::optional<uint64_t> limit;
  if (!run.rows_counted_by_runner) {
    for (size_t i = pos + 1; i < run.steps.size(); ++i) {
      const Step& s = run.steps[i];
      if (is_runner_step(s) && s.get_if<Step::ScoreProject>() == nullptr) continue;
      if (const Step::Take* t = s.get_if<Step::Take>()) limit = t->count;
      break;
    }
  }
  // Only the run's first step fills an empty set; every way then acts on all documents.
  const bool fill = pos == 0 && run.ws.empty();
  if (!fill && run.ws.empty()) return;
  std::vector<std::string> grams = contained_trigrams(like.pattern);
  if (const GinStore* gin = usable_gin(run.db, like, grams)) {
    std::vector<uint64_t> candidates = gin_candidates(*gin, grams);
    absl::flat_hash_set<uint64_t> set(candidates.begin(), candidates.end());
    if (fill) {
      // In the order of all node ids, as the plain way would see them, so a following Take
      // keeps the same documents whichever way ran.
      run.ws.clear();
      if (!set.empty()) {
        for (uint64_t id : run.db.all_node_ids()) {
          if (set.contains(id)) run.ws.push_back(id);
        }
      }
    } else {
      keep_members(run.ws, set);
    }
    if (run.ws.empty()) return;
    narrow_by_documents(run, step, like.field, true, limit);
    return;
  }
  if (const GistPathIndex* sig = grams.empty() ? nullptr : like_signature_index(run.db, like.field)) {
    run_like_by_signature(run, like, *sig, grams, fill, limit);
    return;
  }
  if (fill) run.ws = run.db.all_node_ids();
  narrow_by_documents(run, step, like.field, true, limit);
}

}  // namespace

void run_field_filter(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (step.get_if<Step::Like>() != nullptr) {
    run_like(run, pos);
    return;
  }
  if (run.ws.empty()) return;
  const std::string& field = filter_field(step);
  // An index over the documents knows nothing of a Vector column's stored values.
  if (run.scoped && index_capable(step) && !vector_column_read(run.db, field)) {
    if (FieldIndexRef index = field_index(run.db, run.collection, field)) {
      if (std::optional<std::vector<uint64_t>> ids = index_filter_ids(index, step)) {
        absl::flat_hash_set<uint64_t> set(ids->begin(), ids->end());
        keep_members(run.ws, set);
        return;
      }
    }
  }
  if (const Step::WhereIn* in = step.get_if<Step::WhereIn>()) keep_members_named_by_key(run, *in);
  narrow_by_documents(run, step, field, false);
}

}  // namespace qv
