// The compact copy of the graph: documents numbered by collection, lists per type and
// direction in list order without peers that hold no document, and a fresh copy after any
// change of the graph.
#include "exec/dense_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "match_fixture.h"

namespace qv {
namespace {

using namespace testing_match;

std::vector<std::string> peers(const Database& db, const DenseGraph& g, std::string_view slug,
                               std::string_view type, bool outgoing) {
  const DenseGraph::Lists& l =
      current_lists(db, g, type.empty() ? 0 : seahash(type), outgoing);
  std::vector<std::string> out;
  for (uint32_t m : l.of(g.find(id(slug)))) out.push_back(db.node(g.id(m))->slug);
  return out;
}

TEST(DenseGraph, NumbersCollectionsInRangesAndListsInOrder) {
  Database db;
  doc(db, "p/a", "p");
  doc(db, "q/b", "q");
  doc(db, "p/c", "p");
  db.put("loose", "{}");
  db.link("p/a", "q/b", "T");
  db.link("p/a", "ghost/x", "T");  // no document: no hop binds it
  db.link("p/a", "p/c", "U");
  db.link("p/a", "p/a", "T");
  db.link("p/c", "p/a", "T");
  const auto g = current_dense_graph(db);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 4u);
  EXPECT_EQ(g->find(id("ghost/x")), DenseGraph::kNone);
  const std::string p = "p";
  const std::string q = "q";
  const std::string none = "none";
  const DenseGraph::Range rp = g->range(&p);
  EXPECT_EQ(rp.size(), 2u);
  // Member order inside the range: a was put first.
  EXPECT_EQ(g->id(rp.begin), id("p/a"));
  EXPECT_EQ(g->id(rp.begin + 1), id("p/c"));
  EXPECT_TRUE(g->range(&q).contains(g->find(id("q/b"))));
  EXPECT_FALSE(g->range(&q).contains(g->find(id("p/a"))));
  EXPECT_EQ(g->range(&none).size(), 0u);
  EXPECT_EQ(g->range(nullptr).size(), 4u);

  EXPECT_EQ(peers(db, *g, "p/a", "T", true), (std::vector<std::string>{"q/b", "p/a"}));
  EXPECT_EQ(peers(db, *g, "p/a", "", true), (std::vector<std::string>{"q/b", "p/c", "p/a"}));
  EXPECT_EQ(peers(db, *g, "p/a", "T", false), (std::vector<std::string>{"p/a", "p/c"}));
  EXPECT_EQ(peers(db, *g, "loose", "", true), std::vector<std::string>{});
  // Made once: the same copy while the graph holds.
  EXPECT_EQ(current_dense_graph(db), g);
  EXPECT_EQ(made_dense_graph(db), g);
}

TEST(DenseGraph, AnyChangeOfTheGraphMakesAFreshCopy) {
  const std::vector<std::pair<const char*, std::function<void(Database&)>>> changes = {
      {"link", [](Database& db) { db.link("p/a", "p/c", "T"); }},
      {"unlink", [](Database& db) { db.unlink("p/a", "ghost/x", "T"); }},
      {"remove", [](Database& db) { db.apply_remove("p/c"); }},
      {"put of a new document", [](Database& db) { doc(db, "ghost/x", "ghost"); }},
      {"put into another collection", [](Database& db) { doc(db, "p/c", "q"); }},
  };
  for (const auto& [name, change] : changes) {
    Database db;
    doc(db, "p/a", "p");
    doc(db, "p/c", "p");
    db.link("p/a", "ghost/x", "T");
    const auto before = current_dense_graph(db);
    change(db);
    EXPECT_EQ(made_dense_graph(db), nullptr) << name;
    EXPECT_NE(current_dense_graph(db), before) << name;
  }
  // A put that changes neither the documents nor their collections keeps the copy.
  Database db;
  doc(db, "p/a", "p");
  const auto before = current_dense_graph(db);
  doc(db, "p/a", "p", R"("v":2)");
  EXPECT_EQ(made_dense_graph(db), before);
}

}  // namespace
}  // namespace qv
