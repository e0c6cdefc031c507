#include "statements/statement_cache.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/met_once.h"
#include "core/absl_string.h"
#include "sql/plain_statements.h"
#include "sql/statement_parser.h"
#include "sql/view_parser.h"
#include "statements/statement_template.h"

namespace qv {

namespace {

struct CachedText {
  std::vector<Token> tokens;
  std::optional<StatementTemplate> compiled;
  // Set once a parse of the text succeeded and its template was looked for.
  bool looked_for_template = false;
};

struct StatementCache {
  absl::flat_hash_map<std::string, CachedText> texts;
  // A text is kept from its second execute on.
  MetOnce met_once{kStatementCacheMetOnce};
  // Counts the changes of `texts` that may move its entries.
  uint64_t generation = 0;
  // The text whose template was found last, and that template while `generation` is
  // `last_generation`: a loop sends one text again and again.
  std::string last_text;
  const StatementTemplate* last_template = nullptr;
  uint64_t last_generation = 0;
};

// Parses the cached text and, after its first successful parse, looks for its template.
Statement parse_and_compile(CachedText& entry, std::vector<JsonValue> params) {
  if (entry.looked_for_template) return parse_statement_tokens(entry.tokens, std::move(params));
  std::vector<JsonValue> kept = params;
  Statement s = parse_statement_tokens(entry.tokens, std::move(params));
  entry.looked_for_template = true;
  entry.compiled = make_statement_template(entry.tokens, kept, s);
  return s;
}

StatementCache& statement_cache() {
  thread_local StatementCache cache;
  return cache;
}

}  // namespace

namespace {

// The kept template of `text`, none when the cache keeps none.
const StatementTemplate* kept_template(std::string_view text) {
  if (text.size() > kStatementCacheMaxText) return nullptr;
  StatementCache& cache = statement_cache();
  if (cache.last_template != nullptr && cache.last_generation == cache.generation &&
      text == cache.last_text) {
    return cache.last_template;
  }
  auto it = cache.texts.find(absl_view(text));
  if (it == cache.texts.end() || !it->second.compiled) return nullptr;
  cache.last_text.assign(text);
  cache.last_template = &*it->second.compiled;
  cache.last_generation = cache.generation;
  return cache.last_template;
}

// The key of the keyed DELETE `t` binds with `params`; none when binding would not give it.
std::optional<std::string_view> keyed_delete_key(const StatementTemplate& t,
                                                 const std::vector<JsonValue>& params) {
  // As bind_statement_template binds it: anything else takes the road that builds it.
  if (t.kind != StatementTemplate::Kind::KeyedDelete || t.key_param == 0 ||
      t.key_param > params.size() || !params[t.key_param - 1].is_string() ||
      params[t.key_param - 1].as_string().size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return std::string_view(params[t.key_param - 1].as_string());
}

}  // namespace

std::optional<CachedWrite> cached_buffered_write(std::string_view text,
                                                 std::span<const ValueRef> params,
                                                 InsertRow& row) {
  const StatementTemplate* t = kept_template(text);
  if (t == nullptr) return std::nullopt;
  if (t->kind == StatementTemplate::Kind::Insert && t->rows.size() == 1) {
    bind_single_insert_row_into(*t, params, row);
    return CachedWrite{t->table, std::nullopt, std::nullopt};
  }
  // As keyed_delete_key reads the key.
  if (t->kind != StatementTemplate::Kind::KeyedDelete || t->key_param == 0 ||
      t->key_param > params.size()) {
    return std::nullopt;
  }
  const ValueRef& key = params[t->key_param - 1];
  if (key.json != nullptr && !key.json->is_string()) return std::nullopt;
  const std::string_view text_key = key.json != nullptr ? key.json->as_string() : key.text;
  if (text_key.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return CachedWrite{t->table, text_key, std::nullopt};
}

std::optional<CachedWrite> cached_buffered_write(std::string_view text,
                                                 std::vector<JsonValue>& params) {
  const StatementTemplate* t = kept_template(text);
  if (t == nullptr) return std::nullopt;
  if (t->kind == StatementTemplate::Kind::Insert && t->rows.size() == 1) {
    return CachedWrite{t->table, std::nullopt, bind_single_insert_row(*t, params)};
  }
  if (std::optional<std::string_view> key = keyed_delete_key(*t, params)) {
    return CachedWrite{t->table, *key, std::nullopt};
  }
  return std::nullopt;
}

Statement parse_statement_cached(std::string_view text, std::vector<JsonValue> params) {
  if (text.size() > kStatementCacheMaxText) return parse_statement(text, std::move(params));
  StatementCache& cache = statement_cache();
  if (auto it = cache.texts.find(absl_view(text)); it != cache.texts.end()) {
    CachedText& entry = it->second;
    if (entry.compiled) {
      if (std::optional<Statement> s = bind_statement_template(*entry.compiled, params)) {
        return std::move(*s);
      }
    }
    return parse_and_compile(entry, std::move(params));
  }
  if (std::optional<Statement> view = parse_view_statement(text)) return std::move(*view);
  // A loop of INSERTs that writes its values into each text rarely sends a text again: the
  // plain ones are read from their bytes.
  if (params.empty()) {
    if (std::optional<Statement> plain = read_plain_statement(text)) return std::move(*plain);
  }
  std::vector<Token> tokens = statement_tokens(text);
  const size_t hash = absl::HashOf(text);
  if (!cache.met_once.again(hash)) {
    return parse_statement_tokens(std::move(tokens), std::move(params));
  }
  // A full cache starts again: the texts a loop repeats come straight back.
  if (cache.texts.size() >= kStatementCacheEntries) cache.texts.clear();
  ++cache.generation;
  CachedText& entry =
      cache.texts.emplace(std::string(text), CachedText{std::move(tokens), std::nullopt, false})
          .first->second;
  return parse_and_compile(entry, std::move(params));
}

}  // namespace qv
