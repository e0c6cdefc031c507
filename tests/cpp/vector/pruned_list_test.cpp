#include "vector/pruned_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qv {
namespace {

// The heuristic as every other caller runs it: members nearest first, then the shared selection.
template <Metric M>
std::vector<uint32_t> reference(std::span<const float> sv, std::span<const uint32_t> members,
                                uint64_t bound, const std::vector<std::vector<float>>& pts,
                                uint64_t self = 0) {
  std::vector<Scored<uint32_t>> order;
  for (uint32_t y : members) order.push_back({y, metric_distance<M>(sv, pts[y])});
  hnsw_detail::sort_by_distance(order);
  auto vector_of = [&](uint32_t y) { return std::optional<std::span<const float>>(pts[y]); };
  return select_heuristic<M, uint32_t>(std::span<const Scored<uint32_t>>(order), bound, vector_of,
                                       self);
}

// A list is filled past its bound, then takes one new member after another; every step is
// compared with the heuristic run from scratch. Points from few clusters make members set aside
// and new members that change the decisions behind them; a coarse grid makes equal distances,
// where the order of equal members rests on their list positions.
template <Metric M>
void run_case(uint32_t seed, size_t dim, bool grid, uint64_t bound, size_t steps) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> spread(0.0f, 0.3f);
  std::uniform_int_distribution<int> cell(0, 2);
  std::vector<std::vector<float>> pts(bound + 1 + steps + 1);
  std::vector<std::vector<float>> centres(3, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = spread(rng) * 4;
  }
  for (auto& p : pts) {
    p.resize(dim);
    const auto& c = centres[rng() % centres.size()];
    for (size_t j = 0; j < dim; ++j) p[j] = grid ? float(cell(rng)) : c[j] + spread(rng);
  }
  const uint32_t s = static_cast<uint32_t>(pts.size() - 1);
  auto vec = [&](uint32_t y) { return std::span<const float>(pts[y]); };
  PruneScratch scratch;
  std::vector<uint32_t> members(bound + 1);
  for (uint32_t t = 0; t <= bound; ++t) members[t] = t;
  std::vector<uint32_t> list;
  // The members' distances as each choice gives them; a placement takes them in place of
  // measuring the list again, and must give the values measuring gives.
  std::vector<float> dists;
  auto check_dists = [&](const std::vector<uint32_t>& l, const std::vector<float>& d) {
    ASSERT_EQ(d.size(), l.size());
    for (size_t k = 0; k < l.size(); ++k) EXPECT_EQ(d[k], metric_distance<M>(pts[s], pts[l[k]]));
  };
  uint32_t kept = choose_list<M>(pts[s], members, bound, vec, list, scratch, &dists, s);
  ASSERT_EQ(list, reference<M>(pts[s], members, bound, pts, s));
  check_dists(list, dists);
  size_t placed = 0, declined_with_copies = 0;
  for (uint32_t x = static_cast<uint32_t>(bound + 1); x < s; ++x) {
    SCOPED_TRACE(x);
    std::vector<uint32_t> with_x = list;
    with_x.push_back(x);
    const std::vector<uint32_t> want = reference<M>(pts[s], with_x, bound, pts, s);
    std::vector<uint32_t> got;
    std::vector<float> got_dists;
    // Every other step measures the list again, so that both roads are compared: with the
    // distances known, a placement that keeps the list's two runs puts x into them; without,
    // and whenever x changes the decisions behind it, the list is ordered and decided whole.
    const std::span<const float> known =
        x % 2 == 0 ? std::span<const float>(dists) : std::span<const float>();
    if (auto k = place_member<M>(pts[s], list, kept, x, bound, vec, got, scratch, known,
                                 &got_dists)) {
      ASSERT_EQ(got, want);
      kept = *k;
      ++placed;
    } else {
      // Only a list holding exact copies (whose picks are counted) is left to a choice in full.
      bool copies = false;
      for (size_t a = 0; a < with_x.size(); ++a) {
        for (size_t b = a + 1; b < with_x.size(); ++b) copies |= pts[with_x[a]] == pts[with_x[b]];
      }
      EXPECT_TRUE(copies) << "a placement declined without copies";
      ++declined_with_copies;
      kept = choose_list<M>(pts[s], with_x, bound, vec, got, scratch, &got_dists, s);
      ASSERT_EQ(got, want);
    }
    check_dists(got, got_dists);
    list = got;
    dists = got_dists;
  }
  // Equal distances or not, every new member without copies about is placed.
  if (!grid) EXPECT_EQ(placed, steps);
}

TEST(PrunedList, PlacingAMemberGivesTheHeuristicsChoice) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    run_case<Metric::L2>(seed, 3, false, 8, 60);
    run_case<Metric::L2>(seed + 100, 24, false, 32, 60);
    run_case<Metric::Dot>(seed + 200, 5, false, 16, 60);
    run_case<Metric::L1>(seed + 300, 2, false, 4, 60);
  }
}

TEST(PrunedList, EqualDistancesArePlacedAsTheHeuristicChooses) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    run_case<Metric::L2>(seed, 2, true, 6, 40);
    run_case<Metric::L1>(seed + 100, 3, true, 8, 40);
    run_case<Metric::Dot>(seed + 200, 4, true, 16, 60);
    // Few exact copies on a grid of 729 cells, many equal distances.
    run_case<Metric::L1>(seed + 300, 6, true, 8, 40);
  }
}

// A NaN distance leaves the order to no rule: the list is chosen from scratch.
TEST(PrunedList, ANanDistanceIsNotPlaced) {
  std::vector<std::vector<float>> pts = {{1, 0}, {0, 1}, {2, 2}, {NAN, 0}, {0, 0}};
  auto vec = [&](uint32_t y) { return std::span<const float>(pts[y]); };
  PruneScratch scratch;
  std::vector<uint32_t> list;
  const uint32_t kept = choose_list<Metric::L2>(pts[4], std::vector<uint32_t>{0, 1, 2}, 2, vec,
                                                list, scratch);
  ASSERT_EQ(list.size(), 2u);
  std::vector<uint32_t> out;
  EXPECT_FALSE(place_member<Metric::L2>(pts[4], list, kept, 3, 2, vec, out, scratch));
}

// A list longer than its bound + 1 (a node's own list with back-links) is cut to the bound.
TEST(PrunedList, ChoosingFromALongListCutsToTheBound) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> pts(70, std::vector<float>(6));
  for (auto& p : pts)
    for (float& x : p) x = g(rng);
  auto vec = [&](uint32_t y) { return std::span<const float>(pts[y]); };
  std::vector<uint32_t> members;
  for (uint32_t t = 0; t < 65; ++t) members.push_back(t);
  PruneScratch scratch;
  std::vector<uint32_t> out;
  const uint32_t kept = choose_list<Metric::L2>(pts[69], members, 32, vec, out, scratch);
  EXPECT_EQ(out, reference<Metric::L2>(pts[69], members, 32, pts));
  EXPECT_EQ(out.size(), 32u);
  EXPECT_LE(kept, 32u);
}

// A list's distances in the form a choice leaves them (two ascending runs, a new member last)
// are ordered by merging; any other form is left to the sort. Either way the order is the
// stable sort's, ties between the runs and with the new member included.
TEST(PrunedList, MergedRunsGiveTheStableOrder) {
  const float nan = std::nanf("");
  const std::vector<std::vector<float>> cases = {
      {1, 2, 3, 0.5f, 2, 2.5f, 2},  // ties across the runs and with the new member
      {1, 2, 3, 4, 0},              // one run, new member nearest
      {1, 2, 3, 4, 9},              // one run, new member farthest
      {2, 2, 2, 1, 2, 2},           // all but one equal
      {3, 1, 2},                    // a run of one, then one
      {1, 5},                       // one member and the new one
      {1, 3, 2, 4, 0, 6, 1},        // three runs: sorted
      {1, 2, nan, 0.5f, 1},         // a NaN: sorted
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    PruneScratch s;
    s.dists = cases[c];
    std::vector<Scored<uint32_t>> want;
    for (uint32_t t = 0; t < s.dists.size(); ++t) want.push_back({t, s.dists[t]});
    hnsw_detail::sort_by_distance(want);
    const bool merged = prune_detail::merge_runs(s);
    EXPECT_EQ(merged, c < 6);
    if (!merged) continue;
    ASSERT_EQ(s.order.size(), want.size());
    for (size_t t = 0; t < want.size(); ++t) EXPECT_EQ(s.order[t].id, want[t].id) << t;
  }
}

}  // namespace
}  // namespace qv
