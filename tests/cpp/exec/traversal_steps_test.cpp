/*
 * Runs graph steps over a three-node ring plus one node without edges and checks which ids remain.
 * One or Many seeds the working set, then a traversal step replaces it with reached nodes or
 * filters it by its edges. Results go through sorted where only membership is checked.
 */
#include <algorithm>

#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::ExecTest;
using testing_exec::id_of;

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A -t-> B -t-> C -t-> A, and D alone.
class TraversalTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    for (const char* k : {"A", "B", "C", "D"}) put_c(k, R"("v":1)");
    db.link("c/A", "c/B", "t");
    db.link("c/B", "c/C", "t");
    db.link("c/C", "c/A", "t");
    A = id_of("c/A"), B = id_of("c/B"), C = id_of("c/C"), D = id_of("c/D");
  }
  uint64_t t = seahash("t");
  uint64_t A = 0, B = 0, C = 0, D = 0;
};

TEST_F(TraversalTest, HopsTypedKeepsABandOfDepthsInDiscoveryOrder) {
  struct Case {
    uint32_t min, max;
    std::vector<uint64_t> want;
  };
  // A lies three hops from itself on the ring, so 1..3 brings it back last, while a minimum of 0
  // still leaves the start out. A minimum above the maximum is an empty band.
  std::vector<Case> cases = {{1, 2, {B, C}}, {1, 3, {B, C, A}}, {2, 2, {C}},
                             {0, 1, {B}},    {3, 2, {}},        {1, 0, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(run({Step::One{A}, Step::HopsTyped{t, c.min, c.max}}), c.want)
        << c.min << ".." << c.max;
  }
  // Duplicated starts are expanded twice, yet each node comes out once.
  EXPECT_EQ(run({Step::Many{{A, A}}, Step::HopsTyped{t, 1, 1}}), std::vector<uint64_t>{B});
  EXPECT_TRUE(run({Step::One{A}, Step::HopsTyped{seahash("u"), 1, 3}}).empty());
}

TEST_F(TraversalTest, HopsAndOneHopSteps) {
  // Unlike HopsTyped, Hops keeps its start, and five hops around the ring still give three ids
  // because nodes are not repeated.
  EXPECT_EQ(run({Step::One{A}, Step::Hops{0}}), std::vector<uint64_t>{A});
  EXPECT_EQ(sorted(run({Step::One{A}, Step::Hops{1}})), sorted({A, B}));
  EXPECT_EQ(sorted(run({Step::One{A}, Step::Hops{5}})), sorted({A, B, C}));
  EXPECT_EQ(run({Step::Many{{A, A}}, Step::Forward{t}}), std::vector<uint64_t>{B});
  EXPECT_TRUE(run({Step::One{A}, Step::Forward{seahash("u")}}).empty());
  EXPECT_EQ(run({Step::One{B}, Step::Backward{t}}), std::vector<uint64_t>{A});
  EXPECT_TRUE(run({Step::Forward{t}}).empty());
}

TEST_F(TraversalTest, EdgesToMissingNodesCountAsEdgesButYieldNothing) {
  db.link("c/D", "c/ghost", "g");
  EXPECT_TRUE(run({Step::One{D}, Step::Forward{seahash("g")}}).empty());
  // The dangling edge still counts as outgoing, so D is no leaf here.
  EXPECT_TRUE(run({Step::One{D}, Step::Leaves{}}).empty());
  EXPECT_EQ(sorted(run({Step::One{D}, Step::Hops{2}})), std::vector<uint64_t>{D});
}

TEST_F(TraversalTest, LeavesAndRootsKeepOrderDuplicatesAndUnknownIds) {
  put_c("E", R"("v":1)");
  put_c("F", R"("v":1)");
  db.link("c/E", "c/F", "x");
  uint64_t E = id_of("c/E"), F = id_of("c/F");
  // C has an edge to A, so both its copies go; D has no edges and passes as a leaf here and as a
  // root below.
  EXPECT_EQ(run({Step::Many{{C, D, C}}, Step::Leaves{}}), std::vector<uint64_t>{D});
  EXPECT_EQ(run({Step::Many{{E, F, D}}, Step::Roots{}}), (std::vector<uint64_t>{E, D}));
  EXPECT_EQ(run({Step::Many{{E, F, D}}, Step::Leaves{}}), (std::vector<uint64_t>{F, D}));
}

}  // namespace
}  // namespace qv
