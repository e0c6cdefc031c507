/*
 * Turns graph pattern text into a start node and a chain of hops, with property maps flattened
 * into equality conditions. parse_hop_chain reads the hops and calls parse_node_pattern for their
 * targets, while resolve_start_node turns a parsed node into the ids to start from. Names, labels
 * and edge types become ids through seahash. Later key conditions go through apply_start_key and
 * apply_start_keys, which share a keyed flag: the first key replaces the start, and further ones
 * intersect with it.
 */
#include "sql/match_pattern.h"

#include <absl/container/flat_hash_set.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "common/seahash.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {

namespace {

// A property map {key: literal [,] …}. An edge map reports a missing ":" as Expected even
// at the end of the text; a node map as UnexpectedEnd there.
std::vector<std::pair<std::string, JsonValue>> parse_property_map(Parser& p, bool edge) {
  // A list, not a map: pairs keep their order and a repeated key stays twice, so {a: 1, a: 2}
  // later gives two conditions.
  std::vector<std::pair<std::string, JsonValue>> out;
  p.advance();  // {
  while (!p.peek().is(TokenKind::RBrace)) {
    if (p.at_end()) throw QueryError::unexpected_end("}");
    std::string key = p.expect_ident();
    if (!p.peek().is(TokenKind::Colon)) {
      if (edge) throw QueryError::expected(":", token_debug_text(p.peek()));
      p.fail_expected(":");
    }
    p.advance();
    JsonValue value = parse_value_literal(p);
    out.emplace_back(std::move(key), std::move(value));
    if (p.peek().is(TokenKind::Comma)) p.advance();
  }
  p.advance();  // }
  return out;
}

// A hop count from a float: clamped first, so that no conversion is undefined; NaN is
// taken as beyond any bound and so fails the depth check.
uint32_t hop_count(double v) {
  constexpr double kMax = std::numeric_limits<uint32_t>::max();
  if (std::isnan(v) || v >= kMax) return std::numeric_limits<uint32_t>::max();
  if (v <= 0) return 0;
  // Here v lies between 0 and the uint32_t maximum, so the cast just drops the fraction: 2.9 gives
  // 2 and 0.5 gives 0.
  return static_cast<uint32_t>(v);
}

// Depth is tested first, so a clamped huge count is reported as too deep, not as a bad range. Zero
// hops and equal bounds pass.
void check_hop_range(uint32_t min, uint32_t max) {
  if (min > kMaxHopDepth || max > kMaxHopDepth) {
    throw QueryError::invalid_value(
        fmt::format("graph hop depth exceeds the maximum ({})", kMaxHopDepth));
  }
  if (min > max) {
    throw QueryError::invalid_value(fmt::format("graph hop range invalid: min {} > max {}", min, max));
  }
}

bool starts_edge_var(const Token& t) {
  // A keyword here is a name in small letters, as wherever a name is read.
  return t.is(TokenKind::Ident) || t.is(TokenKind::Str) || t.is(TokenKind::Kw);
}

}  // namespace

NodePattern parse_node_pattern(Parser& p) {
  NodePattern node;
  p.expect_token(TokenKind::LParen, "(");
  const Token& cur = p.peek();
  if (cur.is(TokenKind::RParen)) {
    p.advance();
    return node;
  }
  // A parameter fills the whole node: no label or property map may follow it before the ")".
  if (cur.is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    const JsonValue& v = p.param(n);
    if (!v.is_string()) throw QueryError::param_type(n, "string");
    // The bound text is the slug as it stands; it is never read as pattern text.
    node.variable = v.as_string();
    p.expect_token(TokenKind::RParen, ")");
    return node;
  }
  // A quoted string works as a name too, which allows text that is not an identifier.
  if (cur.is(TokenKind::Ident) || cur.is(TokenKind::Str)) {
    node.variable = p.expect_ident();
    if (p.peek().is(TokenKind::Colon)) {
      p.advance();
      node.label = p.expect_ident();
    }
  } else if (cur.is(TokenKind::Colon)) {
    p.advance();
    node.label = p.expect_ident();
  }
  if (p.peek().is(TokenKind::LBrace)) node.properties = parse_property_map(p, false);
  p.expect_token(TokenKind::RParen, ")");
  return node;
}

// {2} gives 2 to 2, {2,} gives 2 to kMaxHopDepth, {,3} gives 1 to 3 and {} gives 1 to 1. The
// caller checks the range.
std::pair<uint32_t, uint32_t> parse_hop_quantifier(Parser& p) {
  p.advance();  // {
  double min = 1;
  double max;
  if (p.peek().is(TokenKind::Num)) min = parse_literal(p);
  if (p.peek().is(TokenKind::Comma)) {
    p.advance();
    max = p.peek().is(TokenKind::Num) ? parse_literal(p) : static_cast<double>(kMaxHopDepth);
  } else {
    max = min;
  }
  if (!p.peek().is(TokenKind::RBrace)) throw QueryError::expected("}", token_debug_text(p.peek()));
  p.advance();
  return {hop_count(min), hop_count(max)};
}

HopChain parse_hop_chain(Parser& p) {
  HopChain chain;
  while (p.peek().is(TokenKind::BackArrow) || p.peek().is(TokenKind::Dash)) {
    // The position of this hop in the chain, taken before it is added; it keeps made-up names
    // apart, as in __anon_hop0 and __anon_hop1.
    const size_t n = chain.hops.size();
    HopPattern hop;
    hop.backward = p.advance().is(TokenKind::BackArrow);
    // Held back until the edge has a name, since its conditions must refer to one.
    std::vector<std::pair<std::string, JsonValue>> edge_map;
    if (p.peek().is(TokenKind::LBracket)) {
      p.advance();
      if (starts_edge_var(p.peek())) {
        hop.edge_var = p.expect_ident();
        if (p.peek().is(TokenKind::Colon)) {
          p.advance();
          hop.edge_type = seahash(p.expect_ident());
        }
      } else if (p.peek().is(TokenKind::Colon)) {
        p.advance();
        hop.edge_type = seahash(p.expect_ident());
      }
      // *2 means exactly 2 hops and *1..3 means 1 to 3; a bare * keeps the default bounds of
      // HopPattern.
      if (p.peek().is(TokenKind::Star)) {
        p.advance();
        if (p.peek().is(TokenKind::Num)) {
          const double min = parse_literal(p);
          double max = min;
          if (p.peek().is(TokenKind::DotDot)) {
            p.advance();
            max = parse_literal(p);
          }
          hop.min_hops = hop_count(min);
          hop.max_hops = hop_count(max);
        }
        check_hop_range(hop.min_hops, hop.max_hops);
      }
      if (p.peek().is(TokenKind::LBrace)) edge_map = parse_property_map(p, true);
      // Anything else before the "]" is refused rather than skipped: a silently ignored
      // `OR LIKES` or `WHERE …` would answer another question.
      p.expect_token(TokenKind::RBracket, "]");
      const Token& close = p.peek();
      if (hop.backward) {
        if (!close.is(TokenKind::Dash)) {
          throw QueryError::expected(
              "-", token_debug_text(close) + " (expected `-` to close backward `<-[…]-` hop)");
        }
      } else if (close.is(TokenKind::Dash)) {
        hop.undirected = true;
      } else if (!close.is(TokenKind::Arrow)) {
        throw QueryError::expected(
            "-> or -", token_debug_text(close) +
                           " (expected `->` for a directed hop or `-` for an undirected `-[…]-` hop)");
      }
      p.advance();
    } else if (hop.backward) {
      if (!p.peek().is(TokenKind::Dash)) {
        throw QueryError::expected("[ or `-` to close `<--`", token_debug_text(p.peek()));
      }
      p.advance();
    } else {
      // Without brackets a forward hop must be -->. The undirected form exists only with them, as
      // -[]-.
      if (!p.peek().is(TokenKind::Arrow)) {
        throw QueryError::expected("[ or `->` to close `-->`", token_debug_text(p.peek()));
      }
      p.advance();
    }
    // A quantifier after the arrow replaces bounds set by a * inside the brackets.
    if (p.peek().is(TokenKind::LBrace)) {
      std::tie(hop.min_hops, hop.max_hops) = parse_hop_quantifier(p);
      check_hop_range(hop.min_hops, hop.max_hops);
    }
    NodePattern target = parse_node_pattern(p);
    // Must precede the loop below, whose conditions copy hop.target.
    hop.target = target.variable ? std::move(*target.variable) : fmt::format("__anon_hop{}", n);
    hop.target_label = std::move(target.label);
    for (auto& [key, value] : target.properties) {
      chain.conditions.push_back(
          MatchCondition{hop.target, std::move(key), MatchValue{std::move(value)}, CmpOp::Eq});
    }
    // A name is made up only when there are properties to attach. The loop below can thus
    // dereference edge_var: it runs only for a non-empty map.
    if (!edge_map.empty() && !hop.edge_var) hop.edge_var = fmt::format("__anon_edge{}", n);
    for (auto& [key, value] : edge_map) {
      chain.conditions.push_back(
          MatchCondition{*hop.edge_var, std::move(key), MatchValue{std::move(value)}, CmpOp::Eq});
    }
    chain.hops.push_back(std::move(hop));
  }
  return chain;
}

namespace {

// Label users and key 42 hash "users/42". Without a label the key is hashed as it stands, just as
// resolve_start_node hashes a bare variable.
uint64_t start_key_id(const std::optional<std::string>& label, std::string_view key) {
  return label ? seahash(fmt::format("{}/{}", *label, key)) : seahash(key);
}

}  // namespace

namespace {

// A single node keeps its id in hash, a list in ids. Meant for starts already set by a key, which
// have one of these two kinds.
std::vector<uint64_t> picked_ids(const StartSpec& s) {
  if (s.kind == StartSpec::Kind::SingleNode) return {s.hash};
  return s.ids;
}

// A later key condition keeps, in its own order, the nodes the earlier ones picked too.
void narrow_start(StartSpec& start, StartSpec later, bool& keyed) {
  if (keyed) {
    // A set, not a search of the list per id: two IN lists may each hold a million keys.
    const std::vector<uint64_t> before_ids = picked_ids(start);
    const absl::flat_hash_set<uint64_t> before(before_ids.begin(), before_ids.end());
    std::vector<uint64_t> kept;
    // With 1, 2, 3 picked before and 3, 5, 1 now, this keeps 3, 1.
    for (uint64_t id : picked_ids(later)) {
      if (before.contains(id)) kept.push_back(id);
    }
    // A single node that survived can stay as it is. An empty result has to become an empty list,
    // because SingleNode cannot say "no node".
    if (later.kind != StartSpec::Kind::SingleNode || kept.empty()) {
      later = StartSpec{StartSpec::Kind::NodeList, 0, std::move(kept), later.member_of};
    }
  }
  start = std::move(later);
  keyed = true;
}

}  // namespace

void apply_start_key(StartSpec& start, const std::optional<std::string>& label,
                     std::string_view key, bool& keyed) {
  narrow_start(start,
               StartSpec{StartSpec::Kind::SingleNode, start_key_id(label, key), {},
                         label ? seahash(*label) : 0},
               keyed);
}

// An empty list, or one without strings, gives a start with no ids, which is not the same as
// leaving the start unrestricted.
void apply_start_keys(StartSpec& start, const std::optional<std::string>& label,
                      std::span<const JsonValue> keys, bool& keyed) {
  StartSpec list{StartSpec::Kind::NodeList, 0, {}, label ? seahash(*label) : 0};
  absl::flat_hash_set<uint64_t> seen;
  for (const JsonValue& k : keys) {
    if (!k.is_string()) continue;  // names no node
    const uint64_t id = start_key_id(label, k.as_string());
    // A repeated key is kept at its first place, so the list names each node once.
    if (seen.insert(id).second) list.ids.push_back(id);
  }
  narrow_start(start, std::move(list), keyed);
}

// A label wins over a variable: (a:users) starts from the whole collection, (a) from the single
// node whose id is the hash of "a", and () leaves the default start.
StartNode resolve_start_node(NodePattern node) {
  StartNode out;
  out.var = std::move(node.variable);
  out.label = std::move(node.label);
  if (out.label) {
    out.start = StartSpec{StartSpec::Kind::CollectionNodes, seahash(*out.label)};
  } else if (out.var) {
    out.start = StartSpec{StartSpec::Kind::SingleNode, seahash(*out.var)};
  }
  if (node.properties.empty()) return out;
  // Set after the start was chosen; any earlier, the made-up name would be hashed as if it were a
  // node.
  if (!out.var) out.var = "__anon_start";
  for (auto& [key, value] : node.properties) {
    // A string _key picks the start and adds no condition: with label users, {_key: '7'} starts at
    // the hash of "users/7". A _key of another type remains an ordinary condition.
    if (key == "_key" && value.is_string()) {
      apply_start_key(out.start, out.label, value.as_string(), out.keyed);
      continue;
    }
    out.conditions.push_back(
        MatchCondition{*out.var, std::move(key), MatchValue{std::move(value)}, CmpOp::Eq});
  }
  return out;
}

}  // namespace qv
