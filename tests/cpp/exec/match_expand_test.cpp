#include "exec/match_expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "match_fixture.h"
#include "query/query_error.h"

namespace qv {
namespace {

using namespace testing_match;

// p/a -T-> p/b (twice), p/a -U-> p/c, p/b -T-> p/c, p/c -T-> cities/x, p/c -T-> p/a,
// p/d -T-> p/d (self-loop), p/e has no node but an edge p/a -T-> p/e.
void small_graph(Database& db) {
  for (const char* s : {"p/a", "p/b", "p/c", "p/d"}) doc(db, s, "p");
  doc(db, "cities/x", "cities");
  db.link("p/a", "p/b", "T");
  db.link("p/a", "p/b", "T");
  db.link("p/a", "p/c", "U");
  db.link("p/b", "p/c", "T");
  db.link("p/c", "cities/x", "T");
  db.link("p/c", "p/a", "T");
  db.link("p/d", "p/d", "T");
  db.link("p/a", "p/e", "T");
}

HopPattern labelled(HopPattern h, std::string label) {
  h.target_label = std::move(label);
  return h;
}
HopPattern back(HopPattern h) {
  h.backward = true;
  return h;
}
HopPattern undirected(HopPattern h) {
  h.undirected = true;
  return h;
}

struct ExpandCase {
  const char* name;
  std::vector<std::string> starts;
  std::vector<HopPattern> hops;
  std::vector<std::string> rows;  // expected, in order
};

class ExpandTest : public PagedParam {};

TEST_P(ExpandTest, CasesOverSmallGraph) {
  MatchDb db(GetParam(), small_graph);
  const std::vector<ExpandCase> cases = {
      {"no starts", {}, {hop("b")}, {}},
      {"no hops", {"p/a"}, {}, {}},
      {"missing start skipped", {"p/zz", "p/b"}, {hop("x", "T")}, {"p/b p/c"}},
      {"parallel edges, missing peer skipped", {"p/a"}, {hop("b", "T")}, {"p/a p/b", "p/a p/b"}},
      {"any type", {"p/a"}, {hop("b")}, {"p/a p/b", "p/a p/b", "p/a p/c"}},
      {"backward", {"p/c"}, {back(hop("s", "T"))}, {"p/c p/b"}},
      {"label binds only its collection", {"p/c"}, {labelled(hop("b", "T"), "cities")},
       {"p/c cities/x"}},
      {"label on a variable-length hop leaves intermediates free", {"p/b"},
       {labelled(hop("b", "T", 2, 2), "cities")}, {"p/b cities/x"}},
      {"cycle followed as walks", {"p/a"}, {hop("b", "T", 1, 3)},
       // depth 1: b b; depth 2: c c; depth 3: x a x a
       {"p/a p/b", "p/a p/b", "p/a p/c", "p/a p/c", "p/a cities/x", "p/a p/a", "p/a cities/x",
        "p/a p/a"}},
      {"min 0 behaves as 1", {"p/b"}, {hop("b", "T", 0, 2)}, {"p/b p/c", "p/b cities/x", "p/b p/a"}},
      {"max 0 binds nothing", {"p/a"}, {hop("b", "T", 0, 0)}, {}},
      {"undirected single hop takes a self-loop both ways", {"p/d"}, {undirected(hop("b", "T"))},
       {"p/d p/d", "p/d p/d"}},
      {"undirected range never steps straight back", {"p/d"}, {undirected(hop("b", "T", 1, 2))},
       {}},
      {"undirected range", {"p/b"}, {undirected(hop("n", "T", 1, 2))},
       // depth 1: out c, in a a; depth 2: from c x a (b is where it came from), from each a
       // only c (b is where it came from, p/e has no node)
       {"p/b p/c", "p/b p/a", "p/b p/a", "p/b cities/x", "p/b p/a", "p/b p/c", "p/b p/c"}},
      {"two hops", {"p/a"}, {hop("b", "T"), hop("c", "T")}, {"p/a p/b p/c", "p/a p/b p/c"}},
      {"a hop that leaves nothing ends the chain", {"p/a"}, {hop("b", "U"), hop("c", "U")}, {}},
  };
  for (const ExpandCase& c : cases) {
    std::vector<uint64_t> starts;
    for (const std::string& s : c.starts) starts.push_back(id(s));
    std::vector<std::string> got = describe(*db, expand_match_pattern(*db, starts, c.hops));
    std::vector<std::string> want = c.rows;
    if (GetParam()) {  // the paged topology keeps its own edge-list order
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_P(ExpandTest, PathsSlugsAndPositions) {
  MatchDb db(GetParam(), [](Database& d) {
    for (const char* s : {"p/a", "p/b", "p/c"}) doc(d, s, "p");
    d.link("p/a", "p/b", "T");
    d.link("p/b", "p/c", "T");
  });
  const std::vector<uint64_t> starts = {id("p/a")};
  const std::vector<HopPattern> two = {hop("c", "T", 2, 2)};
  ExpandOptions tracked;
  tracked.track_paths = true;
  std::vector<MatchRow> rows = expand_match_pattern(*db, starts, two, tracked);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path_slugs, (std::vector<std::string>{"p/a", "p/b", "p/c"}));
  EXPECT_EQ(rows[0].segment_ends, (std::vector<uint64_t>{2}));
  EXPECT_TRUE(rows[0].hop_edge_slots.empty());  // no single hop has an edge variable

  rows = expand_match_pattern(*db, starts, two);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path_slugs, (std::vector<std::string>{"p/a", "p/c"}));
  EXPECT_EQ(rows[0].segment_ends, (std::vector<uint64_t>{1}));

  // A single hop with an edge variable records its slot; the variable-length one gets none.
  HopPattern single = hop("b", "T");
  single.edge_var = "e";
  const std::vector<HopPattern> mixed = {single, hop("c", "T", 1, 2)};
  rows = expand_match_pattern(*db, starts, mixed, tracked);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].hop_edge_slots.size(), 2u);
  EXPECT_EQ(rows[0].hop_edge_slots[1], kNoHopEdgeSlot);
  EXPECT_EQ(rows[0].segment_ends, (std::vector<uint64_t>{1, 2}));

  ExpandOptions no_slugs;
  no_slugs.record_slugs = false;
  rows = expand_match_pattern(*db, starts, two, no_slugs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].path_slugs.empty());
}

TEST_P(ExpandTest, LimitCountsFinalRowsOnly) {
  // The first binding of the first hop (p/a -> p/b) has no continuation; the second does.
  MatchDb db(GetParam(), [](Database& d) {
    for (const char* s : {"p/a", "p/b", "p/c", "p/d"}) doc(d, s, "p");
    d.link("p/a", "p/b", "T");
    d.link("p/a", "p/c", "T");
    d.link("p/c", "p/d", "T");
    d.link("p/c", "p/a", "T");
  });
  const std::vector<uint64_t> starts = {id("p/a")};
  const std::vector<HopPattern> hops = {hop("b", "T"), hop("c", "T")};
  const std::vector<MatchRow> all = expand_match_pattern(*db, starts, hops);
  ASSERT_EQ(all.size(), 2u);
  for (uint64_t n : {0u, 1u, 2u, 5u}) {
    ExpandOptions o;
    o.limit = n;
    std::vector<MatchRow> got = expand_match_pattern(*db, starts, hops, o);
    std::vector<MatchRow> want(all.begin(), all.begin() + std::min<size_t>(n, all.size()));
    EXPECT_EQ(got, want) << "limit " << n;
  }
  // Also on a variable-length last hop: the first n of the depth-ordered results.
  const std::vector<HopPattern> ranged = {hop("b", "T", 1, 3)};
  const std::vector<MatchRow> walks = expand_match_pattern(*db, starts, ranged);
  ExpandOptions three;
  three.limit = 3;
  EXPECT_EQ(expand_match_pattern(*db, starts, ranged, three),
            std::vector<MatchRow>(walks.begin(), walks.begin() + 3));
}

TEST_P(ExpandTest, WorkBudgetStopsRunawayExpansion) {
  // Every node links to every node: walks grow as 5^depth.
  MatchDb db(GetParam(), [](Database& d) {
    for (int i = 0; i < 5; ++i) doc(d, "p/" + std::to_string(i), "p");
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) d.link("p/" + std::to_string(i), "p/" + std::to_string(j), "T");
    }
  });
  const std::vector<uint64_t> starts = {id("p/0")};
  set_match_work_budget(10'000);
  const std::vector<HopPattern> runaway = {hop("b", "T", 1, 100000)};
  try {
    expand_match_pattern(*db, starts, runaway);
    ADD_FAILURE() << "expected the work budget to stop the expansion";
  } catch (const QueryError& e) {
    EXPECT_EQ(e.kind(), QueryError::Kind::InvalidValue);
    EXPECT_EQ(e.text(0),
                 "MATCH expansion exceeded its work budget of 10000; narrow the pattern or its "
                 "hop range");
  }
  // Within the budget the same graph expands: 5 + 25 + 125 walks.
  EXPECT_EQ(expand_match_pattern(*db, starts, std::vector<HopPattern>{hop("b", "T", 1, 3)}).size(),
            155u);
  set_match_work_budget(kDefaultMatchWorkBudget);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndPaged, ExpandTest, ::testing::Bool());

// ---- streamed bindings

HopPattern with_edge(HopPattern h) {
  h.edge_var = "e";
  return h;
}

using Binding = std::tuple<uint64_t, std::vector<uint64_t>, std::vector<uint32_t>>;

class StreamTest : public PagedParam {};

// The streamed bindings are expansion's rows, in expansion's order, with the edge slots a
// single hop's edge variable reads: whether the last variable-length hop comes first, in the
// middle or last, or not at all.
TEST_P(StreamTest, VisitsTheRowsOfExpansionInItsOrder) {
  MatchDb db(GetParam(), [](Database& d) {
    small_graph(d);
    d.link("p/b", "p/a", "U");
    d.link("p/c", "p/b", "T");
    d.link_meta("p/b", "p/d", "T", R"({"w":1})");
  });
  const uint64_t a = id("p/a");
  const uint64_t b = id("p/b");
  const uint64_t c = id("p/c");
  struct Case {
    std::vector<uint64_t> starts;
    std::vector<HopPattern> hops;
  };
  const std::vector<Case> cases = {
      {{a, b, c}, {hop("m", "T")}},
      {{a, b}, {with_edge(hop("m", "T")), back(hop("n")), undirected(hop("o", "U"))}},
      {{a, b, c}, {hop("m", "", 1, 3)}},
      {{a, id("p/zz"), b}, {hop("m", "T", 2, 3), with_edge(hop("n"))}},
      {{a, b}, {with_edge(hop("m")), hop("n", "T", 1, 3), labelled(hop("o"), "p")}},
      {{a, c}, {hop("m", "T", 1, 2), back(hop("n", "", 1, 2)), with_edge(hop("o", "T"))}},
      {{a, b}, {undirected(hop("m", "T", 1, 3)), labelled(hop("n", "T"), "cities")}},
      {{a}, {hop("m", "T", 0, 0), hop("n")}},
      {{a, a}, {labelled(hop("m", "", 1, 4), "p"), hop("n", "", 1, 2)}},
      {{a, b}, {with_edge(hop("m", "T")), undirected(hop("n", "T", 1, 3)), hop("o")}},
  };
  // Each case with the bindings before the last variable-length hop held, and made again for
  // each of its depths (none held); without and with paths.
  ExpandOptions with_paths;
  with_paths.track_paths = true;
  for (const uint64_t held : {kDefaultStreamHeldBindings, uint64_t{0}}) {
    set_match_stream_held_bindings(held);
    size_t bound = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<Binding> expanded;
      for (const MatchRow& r : expand_match_pattern(*db, cases[i].starts, cases[i].hops)) {
        expanded.emplace_back(r.start_id, r.hop_ids, r.hop_edge_slots);
      }
      std::vector<Binding> streamed;
      stream_match_pattern(*db, cases[i].starts, cases[i].hops, [&](const MatchRow& r) {
        streamed.emplace_back(r.start_id, r.hop_ids, r.hop_edge_slots);
      });
      bound += !expanded.empty();
      EXPECT_EQ(streamed, expanded) << "case " << i << " held " << held;
      const std::vector<MatchRow> walked =
          expand_match_pattern(*db, cases[i].starts, cases[i].hops, with_paths);
      std::vector<MatchRow> paths;
      stream_match_pattern(
          *db, cases[i].starts, cases[i].hops, [&](const MatchRow& r) { paths.push_back(r); },
          true);
      EXPECT_EQ(paths, walked) << "case " << i << " held " << held << " with paths";
    }
    EXPECT_EQ(bound, cases.size() - 1);  // all but the empty range bind something
  }
  set_match_stream_held_bindings(kDefaultStreamHeldBindings);
}

TEST_P(StreamTest, WorkBudgetStopsTheStream) {
  MatchDb db(GetParam(), small_graph);
  set_match_work_budget(50);
  uint64_t visited = 0;
  try {
    stream_match_pattern(*db, std::vector<uint64_t>{id("p/a"), id("p/c")},
                         std::vector<HopPattern>{hop("m", "T", 1, 1000)},
                         [&](const MatchRow&) { ++visited; });
    ADD_FAILURE() << "no budget error";
  } catch (const QueryError& e) {
    EXPECT_NE(std::string(e.what()).find("work budget of 50"), std::string::npos) << e.what();
  }
  set_match_work_budget(kDefaultMatchWorkBudget);
  EXPECT_LT(visited, 50u);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndPaged, StreamTest, ::testing::Bool());

// ---- walk counts

using Counts = std::map<std::string, uint64_t>;

Counts named(const Database& db, const IdCounts& counts) {
  Counts out;
  for (const auto& [i, n] : counts) out[db.node(i)->slug] = n;
  return out;
}

// What full expansion gives per end node.
Counts expanded_counts(const Database& db, std::span<const uint64_t> starts,
                       std::span<const HopPattern> hops) {
  Counts out;
  for (const MatchRow& r : expand_match_pattern(db, starts, hops)) {
    ++out[db.node(r.hop_ids.back())->slug];
  }
  return out;
}

class WalkCountTest : public PagedParam {};

TEST_P(WalkCountTest, CountsEqualExpansion) {
  MatchDb db(GetParam(), [](Database& d) {
    small_graph(d);
    d.link("p/a", "p/c", "T");
  });
  const uint64_t a = id("p/a");
  const uint64_t b = id("p/b");
  struct Case {
    std::vector<uint64_t> starts;
    std::vector<HopPattern> hops;
  };
  const std::vector<Case> cases = {
      {{a}, {hop("n", "T", 1, 2)}},
      {{a, a}, {hop("n", "T", 1, 2)}},
      {{id("p/zz")}, {hop("n", "T", 1, 2)}},
      {{a}, {hop("n", "T", 1, 3)}},
      {{a}, {hop("n", "T", 0, 0)}},
      {{a}, {hop("n", "", 2, 4)}},
      {{b}, {undirected(hop("n", "T", 1, 3))}},
      {{id("p/d")}, {undirected(hop("n", "T"))}, },
      {{id("p/d")}, {undirected(hop("n", "T", 1, 4))}},
      {{a}, {labelled(hop("n", "T", 1, 4), "cities")}},
      {{a, b}, {hop("m", "T"), back(hop("n", "T", 1, 2)), labelled(hop("o", "T"), "p")}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(named(*db, expand_ids_by_hops(*db, cases[i].starts, cases[i].hops)),
              expanded_counts(*db, cases[i].starts, cases[i].hops))
        << "case " << i;
  }
}

TEST_P(WalkCountTest, KnownCountsAndOverflow) {
  MatchDb db(GetParam(), [](Database& d) {
    for (const char* s : {"p/a", "p/b", "p/c", "p/s"}) doc(d, s, "p");
    d.link("p/a", "p/b", "T");
    d.link("p/a", "p/c", "T");
    d.link("p/b", "p/c", "T");
    d.link("p/s", "p/s", "T");
    d.link("p/s", "p/s", "T");
  });
  const uint64_t a = id("p/a");
  const std::vector<HopPattern> h12 = {hop("n", "T", 1, 2)};
  EXPECT_EQ(named(*db, expand_ids_by_hops(*db, std::vector<uint64_t>{a}, h12)),
            (Counts{{"p/b", 1}, {"p/c", 2}}));
  EXPECT_EQ(named(*db, expand_ids_by_hops(*db, std::vector<uint64_t>{a, a}, h12)),
            (Counts{{"p/b", 2}, {"p/c", 4}}));
  // Two self-loops double the count at every depth: 2 + 4 + ... + 2^64 overflows.
  const std::vector<uint64_t> s = {id("p/s")};
  EXPECT_EQ(named(*db, expand_ids_by_hops(*db, s, std::vector<HopPattern>{hop("n", "T", 1, 62)})),
            (Counts{{"p/s", (uint64_t{1} << 63) - 2}}));
  EXPECT_THROW(expand_ids_by_hops(*db, s, std::vector<HopPattern>{hop("n", "T", 1, 70)}),
               QueryError);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndPaged, WalkCountTest, ::testing::Bool());

// ---- the _key shortcut

MatchCondition key_is(std::string var, std::string key) {
  MatchCondition c;
  c.var = std::move(var);
  c.field = "_key";
  c.value.value = JsonValue::string(std::move(key));
  return c;
}

class KeyShortcutTest : public PagedParam {};

TEST_P(KeyShortcutTest, AppliesOnlyWhereItEqualsExpansion) {
  MatchDb db(GetParam(), [](Database& d) {
    for (const char* s : {"users/a", "users/b", "users/j", "users/k", "k"}) doc(d, s, "users");
    doc(d, "users/m", "others");  // slug under users/, collection elsewhere
    d.link("users/a", "users/j", "T");
    d.link("users/b", "users/j", "U");
    d.link("users/a", "users/k", "T");
    d.link("users/a", "k", "T");
    d.link("users/a", "users/m", "T");
  });
  const std::vector<uint64_t> cands = {id("users/a"), id("users/b"), id("users/a")};
  const std::vector<MatchCondition> on_b = {key_is("b", "k")};
  auto slugs = [&](const std::vector<MatchRow>& rows) {
    std::vector<std::string> out = describe(*db, rows);
    std::sort(out.begin(), out.end());
    return out;
  };

  HopPattern h = labelled(hop("b"), "users");
  auto rows = lookup_by_key_condition(*db, cands, std::vector<HopPattern>{h},
                                      std::vector<MatchCondition>{key_is("b", "j")});
  ASSERT_TRUE(rows);
  // The candidate listed twice gives two rows, as expansion from it twice would.
  EXPECT_EQ(slugs(*rows), (std::vector<std::string>{"users/a users/j", "users/a users/j",
                                                    "users/b users/j"}));
  ASSERT_EQ((*rows)[0].path_slugs.size(), 2u);
  EXPECT_EQ((*rows)[0].path_slugs[1], "users/j");

  // "k" is a member of users with the key k too, filed under another slug than users/k:
  // the slug alone would miss it, so expansion answers.
  EXPECT_FALSE(lookup_by_key_condition(*db, cands, std::vector<HopPattern>{h}, on_b));

  rows = lookup_by_key_condition(*db, cands, std::vector<HopPattern>{hop("b", "T")}, on_b);
  ASSERT_TRUE(rows);
  EXPECT_EQ(slugs(*rows), (std::vector<std::string>{"users/a k", "users/a k"}));

  // The label is compared, not only used in the slug.
  rows = lookup_by_key_condition(*db, cands, std::vector<HopPattern>{labelled(hop("b"), "users")},
                                 std::vector<MatchCondition>{key_is("b", "m")});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // Not applicable: two hops, a range, backward, undirected, no key condition.
  for (const std::vector<HopPattern>& hops :
       {std::vector<HopPattern>{hop("b"), hop("c")}, std::vector<HopPattern>{hop("b", "", 1, 2)},
        std::vector<HopPattern>{back(hop("b"))}, std::vector<HopPattern>{undirected(hop("b"))}}) {
    EXPECT_FALSE(lookup_by_key_condition(*db, cands, hops, on_b));
  }
  EXPECT_FALSE(lookup_by_key_condition(*db, cands, std::vector<HopPattern>{hop("b")},
                                       std::vector<MatchCondition>{key_is("c", "k")}));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndPaged, KeyShortcutTest, ::testing::Bool());

}  // namespace
}  // namespace qv
