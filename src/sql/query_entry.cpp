#include "sql/query_entry.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <optional>
#include <string>
#include <utility>

#include "common/met_once.h"
#include "core/absl_string.h"
#include "exec/query_statement.h"
#include "query/unicode_case.h"
#include "sql/literals.h"
#include "sql/near_text_shapes.h"
#include "sql/parser.h"
#include "sql/show.h"

namespace qv {

bool is_show_text(std::string_view text) {
  const std::string_view word = trim_white_space(text, true, false);
  if (word.size() < 4 || ascii_upper_copy(word.substr(0, 4)) != "SHOW") return false;
  const std::string_view rest = word.substr(4);
  // The word ends there only at the end of the text or at white space.
  return rest.empty() || trim_white_space(rest, true, false).size() < rest.size();
}

namespace {

// A loop that runs one SELECT text again and again compiles it once per thread: without
// parameters the compile depends on the text alone, and beside a small query's run the
// tokenizer and parser are much of its time. A text is kept from its second run on, so that
// texts that never come again (their values written into each) copy nothing.
constexpr size_t kQueryCacheMaxText = 2048;
constexpr size_t kQueryCacheEntries = 32;
constexpr size_t kQueryCacheMetOnce = 4096;

struct QueryCache {
  absl::flat_hash_map<std::string, SelectQuery> texts;
  MetOnce met_once{kQueryCacheMetOnce};
  // Texts run with parameters, kept as `prepare` keeps them, under the same rules, each
  // beside the pipeline its last vector parameter was bound into (kept_vector_query).
  // The pipeline is only ever the kept compile with a vector written in, so the road its
  // rows take, planned at its first run, holds for every run.
  struct Prepared {
    PreparedSelect select;
    Pipeline bound;
    std::optional<PipelineTexts> texts;
  };
  absl::flat_hash_map<std::string, Prepared> prepared;
  MetOnce met_once_prepared{kQueryCacheMetOnce};
  // The text kept_vector_slot found last, and its entry until `prepared` changes: a loop sends
  // one text again and again, and comparing it costs less than hashing it.
  std::string last_text;
  Prepared* last_prepared = nullptr;
  // Texts that differ only in their VECTOR_NEAR vector literal, each new.
  NearTextShapes near_shapes;
  // The pipelines prepared queries' vector runs are bound into, by the query's serial.
  struct Bound {
    Pipeline steps;
    std::optional<PipelineTexts> texts;
  };
  absl::flat_hash_map<uint64_t, Bound> prepared_bound;
};

// The slot of a kept pipeline, its road planned once.
KeptVectorQuery kept_slot(Pipeline& steps, std::vector<float>* query,
                          std::optional<PipelineTexts>& texts) {
  if (!texts) texts = plan_pipeline_texts(steps);
  return KeptVectorQuery{&steps, query, &*texts};
}

// The thread's cache, reached through a call the compiler does not see into: it would
// otherwise recompute the thread-local's address (a call into the loader, in a shared
// object) at every use.
[[gnu::noinline]] QueryCache& thread_query_cache() {
  thread_local QueryCache cache;
  return cache;
}

// What compile_select(text, {}) gives, errors included.
SelectQuery compile_select_cached(std::string_view text) {
  QueryCache& cache = thread_query_cache();
  if (text.size() > kQueryCacheMaxText) {
    if (std::optional<SelectQuery> bound = cache.near_shapes.bind(text)) return std::move(*bound);
    return cache.near_shapes.compile(text);
  }
  // A kept shape first: a text of one binds the same compile that a whole text kept would
  // give, and a loop of new vector texts then never hashes its long texts.
  if (std::optional<SelectQuery> bound = cache.near_shapes.bind(text)) return std::move(*bound);
  if (auto it = cache.texts.find(absl_view(text)); it != cache.texts.end()) return it->second;
  const size_t hash = absl::HashOf(text);
  if (!cache.met_once.again(hash)) return cache.near_shapes.compile(text);
  std::vector<Token> tokens = prepare_tokens(text);
  if (reads_clock(tokens)) return compile_tokens(std::move(tokens), {});
  SelectQuery compiled = compile_tokens(std::move(tokens), {});
  // A full cache starts again: the texts a loop repeats come straight back.
  if (cache.texts.size() >= kQueryCacheEntries) cache.texts.clear();
  cache.texts.emplace(std::string(text), compiled);
  return compiled;
}

// What compile_select(text, params) gives, errors included. A text run with new parameters
// again and again (a nearest-vector query with its vector as $1) is kept as a prepared query
// from its second run on: its runs bind their parameters into the kept compile where they can.
SelectQuery compile_select_with_params_cached(std::string_view text,
                                              std::vector<JsonValue>&& params) {
  if (text.size() > kQueryCacheMaxText) return compile_select(text, std::move(params));
  QueryCache& cache = thread_query_cache();
  if (auto it = cache.prepared.find(absl_view(text)); it != cache.prepared.end()) {
    return it->second.select.compile(std::move(params));
  }
  const size_t hash = absl::HashOf(text);
  if (!cache.met_once_prepared.again(hash)) return compile_select(text, std::move(params));
  PreparedSelect prepared(prepare_tokens(text));
  // Entries move or go: the last one found is forgotten.
  cache.last_prepared = nullptr;
  if (cache.prepared.size() >= kQueryCacheEntries) cache.prepared.clear();
  auto it = cache.prepared
                .emplace(std::string(text),
                         QueryCache::Prepared{std::move(prepared), {}, std::nullopt})
                .first;
  return it->second.select.compile(std::move(params));
}

// The JSON array a vector parameter stands for, as the binding converts a list of floats.
std::vector<JsonValue> vector_params(std::span<const double> v) {
  JsonValue::Array arr;
  arr.reserve(v.size());
  for (double d : v) arr.push_back(JsonValue::from_f64(d));
  std::vector<JsonValue> params;
  params.push_back(JsonValue::array(std::move(arr)));
  return params;
}

// What PreparedSelect::compile gives for the one vector parameter `v`, when the kept compile
// takes it as its VECTOR_NEAR vector (bind_vector); none otherwise.
std::optional<SelectQuery> bind_vector_param(const PreparedSelect& prepared,
                                             std::span<const double> v) {
  if (!prepared.binds_one_vector()) return std::nullopt;
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = to_f32_nearest(v[i]);
  return prepared.bind_vector(std::move(f));
}

}  // namespace

CompiledQuery query(const Database& db, std::string_view text) {
  if (is_show_text(text)) return CompiledQuery{{}, show(db, text), &db};
  return execute_query_statement(db, compile_select_cached(text));
}

CompiledQuery query_with_params(const Database& db, std::string_view text,
                                const std::vector<JsonValue>& params) {
  return execute_query_statement(db, compile_select_with_params_cached(text, clone_params(params)));
}

CompiledQuery query_with_params(const Database& db, std::string_view text,
                                std::vector<JsonValue>&& params) {
  return execute_query_statement(db, compile_select_with_params_cached(text, std::move(params)));
}

CompiledQuery query_with_vector_param(const Database& db, std::string_view text,
                                      std::span<const double> v) {
  // Only a text already kept takes the short road; the first runs keep it as usual.
  if (text.size() <= kQueryCacheMaxText) {
    QueryCache& cache = thread_query_cache();
    if (auto it = cache.prepared.find(absl_view(text)); it != cache.prepared.end()) {
      if (std::optional<SelectQuery> q = bind_vector_param(it->second.select, v)) {
        return execute_query_statement(db, std::move(*q));
      }
    }
  }
  return query_with_params(db, text, vector_params(v));
}

const Pipeline* kept_vector_query(std::string_view text, std::span<const double> v) {
  if (text.size() > kQueryCacheMaxText) return nullptr;
  QueryCache& cache = thread_query_cache();
  auto it = cache.prepared.find(absl_view(text));
  if (it == cache.prepared.end()) return nullptr;
  QueryCache::Prepared& kept = it->second;
  return kept.select.bind_vector_in_place(v, kept.bound) ? &kept.bound : nullptr;
}

std::optional<KeptVectorQuery> kept_vector_slot(std::string_view text) {
  if (text.size() > kQueryCacheMaxText) return std::nullopt;
  QueryCache& cache = thread_query_cache();
  QueryCache::Prepared* kept = cache.last_prepared;
  if (kept == nullptr || text != cache.last_text) {
    auto it = cache.prepared.find(absl_view(text));
    if (it == cache.prepared.end()) return std::nullopt;
    kept = &it->second;
    cache.last_text.assign(text);
    cache.last_prepared = kept;
  }
  std::vector<float>* query = kept->select.vector_slot(kept->bound);
  if (query == nullptr) return std::nullopt;
  return kept_slot(kept->bound, query, kept->texts);
}

std::optional<KeptVectorQuery> prepared_vector_slot(const PreparedSelect& prepared) {
  if (!prepared.binds_one_vector()) return std::nullopt;
  QueryCache& cache = thread_query_cache();
  auto it = cache.prepared_bound.find(prepared.serial());
  if (it == cache.prepared_bound.end()) {
    // A full set starts again, as the texts do: the queries a loop runs come straight back.
    if (cache.prepared_bound.size() >= kQueryCacheEntries) cache.prepared_bound.clear();
    it = cache.prepared_bound.emplace(prepared.serial(), QueryCache::Bound{}).first;
  }
  std::vector<float>* query = prepared.vector_slot(it->second.steps);
  if (query == nullptr) return std::nullopt;
  return kept_slot(it->second.steps, query, it->second.texts);
}

std::optional<NearTextShapes::InPlace> kept_near_text_query(std::string_view text) {
  if (is_show_text(text)) return std::nullopt;
  return thread_query_cache().near_shapes.bind_in_place(text);
}

CompiledQuery query_prepared_vector(const Database& db, const PreparedSelect& prepared,
                                    std::span<const double> v) {
  if (std::optional<SelectQuery> q = bind_vector_param(prepared, v)) {
    return execute_query_statement(db, std::move(*q));
  }
  return execute_query_statement(db, prepared.compile(vector_params(v)));
}

CompiledQuery query_prepared(const Database& db, const PreparedSelect& prepared,
                             const std::vector<JsonValue>& params) {
  return execute_query_statement(db, prepared.compile(params));
}

}  // namespace qv
