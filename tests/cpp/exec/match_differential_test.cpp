// Random small graphs under random patterns and conditions: walk counts, the _key shortcut
// and index-answered conditions give the rows and counts of full expansion over documents,
// in memory and reopened paged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/json_reader.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "match_fixture.h"
#include "query/value_compare.h"

namespace qv {
namespace {

using namespace testing_match;

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::string value() {
    static const char* kValues[] = {"",     "null", "true", "false", "0",    "-0.0", "1",
                                    "1.0",  "2.5",  "-3",   "\"a\"", "\"b\"", "\"ab\"",
                                    "\"\"", "\"B\"", "[1]", "{\"f\":1}"};
    return kValues[pick(std::size(kValues))];
  }
  std::string literal() {
    std::string v;
    while (v.empty()) v = value();
    return v;
  }

 private:
  std::mt19937 rng_;
};

struct World {
  std::vector<std::string> slugs;
  std::vector<std::string> docs;
  std::vector<std::tuple<std::string, std::string, std::string>> edges;
};

World make_world(Gen& g, size_t n) {
  World w;
  for (size_t i = 0; i < n; ++i) {
    std::string coll = g.chance(60) ? "p" : "q";
    std::string slug = fmt::format("{}/k{}", coll, i);
    std::string text = fmt::format(R"({{"_collection":"{}")", coll);
    std::string f = g.value();
    if (!f.empty()) text += ",\"f\":" + f;
    if (g.chance(10)) text += fmt::format(R"(,"pad":"{}")", std::string(70000, 'x'));
    text += "}";
    w.slugs.push_back(slug);
    w.docs.push_back(text);
  }
  for (size_t e = 0; e < n * 2; ++e) {
    w.edges.emplace_back(w.slugs[g.pick(n)], w.slugs[g.pick(n)], g.chance(70) ? "T" : "U");
  }
  return w;
}

void build(Database& db, const World& w) {
  for (size_t i = 0; i < w.slugs.size(); ++i) db.put(w.slugs[i], w.docs[i]);
  for (const auto& [a, b, t] : w.edges) db.link(a, b, t);
  db.index_sorted_fields("p", "f");
}

HopPattern random_hop(Gen& g, size_t i) {
  HopPattern h = hop(fmt::format("v{}", i), g.chance(30) ? "" : (g.chance(70) ? "T" : "U"));
  if (g.chance(40)) {
    h.min_hops = static_cast<uint32_t>(g.pick(3));
    h.max_hops = h.min_hops + static_cast<uint32_t>(g.pick(3));
  }
  int dir = static_cast<int>(g.pick(3));
  h.backward = dir == 1;
  h.undirected = dir == 2;
  if (g.chance(30)) h.target_label = g.chance(50) ? "p" : "q";
  return h;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Conditions decided by reading every document whole.
std::vector<MatchRow> reference_filter(const Database& db, const std::vector<MatchRow>& rows,
                                       const std::vector<MatchCondition>& conds,
                                       const VariablePositions& pos) {
  std::vector<MatchRow> out;
  for (const MatchRow& r : rows) {
    bool pass = true;
    for (const MatchCondition& c : conds) {
      auto p = pos.find(c.var);
      if (p == pos.end()) continue;
      std::optional<JsonValue> doc = db.node_payload(r.hop_ids[p->second]);
      const JsonValue* v = doc && doc->is_object() ? doc->as_object().find(c.field) : nullptr;
      if (v == nullptr || !eval_cmp_op(c.op, *v, *c.value.literal())) pass = false;
    }
    if (pass) out.push_back(r);
  }
  return out;
}

using Counts = std::map<uint64_t, uint64_t>;

// What the trials compared, so that a run agreeing only on empty answers (or one whose
// shortcut always declined) fails.
struct Compared {
  int rows = 0;       // trials whose filtered rows were not empty
  int key_fast = 0;   // trials the _key shortcut answered
  int key_found = 0;  // of those, trials where it found rows
};

// Every answer for one pattern, as text, so that two databases can be compared.
std::vector<std::string> answers(const Database& db, Gen& g, const std::vector<uint64_t>& starts,
                                 const std::vector<HopPattern>& hops,
                                 const std::vector<MatchCondition>& conds, const std::string& ctx,
                                 Compared& compared) {
  std::vector<std::string> out;
  std::vector<MatchRow> rows = expand_match_pattern(db, starts, hops);
  Counts expanded;
  for (const MatchRow& r : rows) ++expanded[r.hop_ids.back()];
  IdCounts counted = expand_ids_by_hops(db, starts, hops);
  EXPECT_EQ(Counts(counted.begin(), counted.end()), expanded) << ctx;

  const VariablePositions pos = hop_variable_positions(hops);
  std::vector<MatchRow> filtered = match_pattern_rows(db, rows, conds, pos);
  EXPECT_EQ(filtered, reference_filter(db, rows, conds, pos)) << ctx;
  for (const MatchRow& r : filtered) out.push_back(describe(db, r));
  out = sorted(out);
  compared.rows += !out.empty();

  // The _key shortcut against expansion filtered by the target's slug, on the one-hop
  // forward form of the pattern's hop: the shape the shortcut takes.
  if (hops.size() == 1) {
    std::vector<HopPattern> key_hops = hops;
    key_hops[0].backward = key_hops[0].undirected = false;
    key_hops[0].min_hops = key_hops[0].max_hops = 1;
    const std::vector<MatchRow> key_rows = expand_match_pattern(db, starts, key_hops);
    // Mostly a node the expansion reached, so that the shortcut has rows to find; now and
    // then a start, which the rows seldom reach.
    const uint64_t target_id =
        !key_rows.empty() && g.chance(75) ? key_rows[g.pick(key_rows.size())].hop_ids[0]
                                          : starts[g.pick(starts.size())];
    std::string target = db.node(target_id)->slug;
    std::string key = target.substr(2);
    MatchCondition kc;
    kc.var = key_hops[0].target;
    kc.field = "_key";
    kc.value.value = JsonValue::string(key_hops[0].target_label ? key : target);
    std::optional<std::vector<MatchRow>> fast =
        lookup_by_key_condition(db, starts, key_hops, std::vector<MatchCondition>{kc});
    if (fast) {
      std::vector<std::string> want;
      for (const MatchRow& r : key_rows) {
        if (r.hop_ids[0] != seahash(key_hops[0].target_label
                                        ? *key_hops[0].target_label + "/" + key
                                        : target)) {
          continue;
        }
        want.push_back(describe(db, r));
      }
      EXPECT_EQ(sorted(describe(db, *fast)), sorted(want)) << ctx << " key " << target;
      ++compared.key_fast;
      compared.key_found += !want.empty();
    }
  }
  return out;
}

class MatchDifferentialTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MatchDifferentialTest, ShortcutsAndIndexesEqualFullExpansion) {
  Gen g(GetParam());
  World w = make_world(g, 12);
  MatchDb mem(false, [&](Database& d) { build(d, w); });
  MatchDb paged(true, [&](Database& d) { build(d, w); });
  ASSERT_FALSE(paged->field_index_files.empty());
  Compared mem_compared, paged_compared;
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<uint64_t> starts;
    for (size_t k = 1 + g.pick(4); k > 0; --k) starts.push_back(id(w.slugs[g.pick(w.slugs.size())]));
    std::vector<HopPattern> hops;
    for (size_t k = 0, n = 1 + g.pick(2); k < n; ++k) hops.push_back(random_hop(g, k));
    std::vector<MatchCondition> conds;
    for (size_t k = g.pick(3); k > 0; --k) {
      MatchCondition c;
      c.var = fmt::format("v{}", g.pick(hops.size()));
      c.field = "f";
      c.op = static_cast<CmpOp>(g.pick(7));
      c.value.value = parse_json(g.literal());
      conds.push_back(std::move(c));
    }
    std::string ctx = fmt::format("seed {} trial {}", GetParam(), trial);
    uint32_t state = static_cast<uint32_t>(g.pick(1u << 30));
    Gen g1(state), g2(state);
    EXPECT_EQ(answers(*mem, g1, starts, hops, conds, ctx + " memory", mem_compared),
              answers(*paged, g2, starts, hops, conds, ctx + " paged", paged_compared))
        << ctx;
  }
  // Floors, not targets: each seed's 60 trials give 15 to 23 with rows, and the shortcut
  // answers 24 to 37 of them, finding rows in 17 to 26.
  for (const Compared& c : {mem_compared, paged_compared}) {
    EXPECT_GE(c.rows, 6);
    EXPECT_GE(c.key_fast, 10);
    EXPECT_GE(c.key_found, 6);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MatchDifferentialTest, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace qv
