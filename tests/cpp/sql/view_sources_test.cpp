// The names a view's query reads, and the rewrites of its text when its table or a column of
// it is renamed: which tokens are the table's, which are its column, and which only look so.
#include "sql/view_sources.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

TEST(ViewSources, FromItemsAndLabels) {
  ViewSources s = view_sources(
      "SELECT p.name FROM people AS p, public.cities AS c WHERE p.age > 1 UNION "
      "SELECT b.name FROM MATCH (a:people {age: 3})-[k:knows]->(b:towns) WHERE a._key = 'x'");
  EXPECT_EQ(s.from, (std::vector<std::string>{"people", "cities"}));
  EXPECT_EQ(s.labels, (std::vector<std::string>{"people", "towns"}));
  EXPECT_TRUE(view_sources("SELECT * FROM 'unterminated").from.empty());
  EXPECT_TRUE(view_sources("SELECT * FROM ALL").from.empty());
}

struct Rename {
  std::string text;
  std::string expected;  // empty: nothing changes
};

TEST(ViewSources, RenameTable) {
  const Rename rows[] = {
      {"SELECT kind AS id, SUM(amount) AS s FROM ev GROUP BY kind",
       "SELECT kind AS id, SUM(amount) AS s FROM events GROUP BY kind"},
      {"SELECT ev.a FROM ev, other AS o  -- ev stays in a comment",
       "SELECT events.a FROM events, other AS o  -- ev stays in a comment"},
      {"SELECT b._key AS id FROM MATCH (a:ev)-[:ev]->(b) WHERE a.ev = 'ev'",
       "SELECT b._key AS id FROM MATCH (a:events)-[:ev]->(b) WHERE a.ev = 'ev'"},
      // An alias named like the table stands for the other table.
      {"SELECT ev.a FROM other AS ev", ""},
      {"SELECT * FROM evening", ""},
      {"SELECT * FROM public.ev UNION SELECT * FROM ev",
       "SELECT * FROM public.events UNION SELECT * FROM events"},
      // Quoted labels stay quoted; a text is the table's name only compared with
      // `_collection`.
      {"SELECT b._key AS id FROM MATCH (a:\"ev\")-[:k]->(:'ev') WHERE b.kind = 'ev'",
       "SELECT b._key AS id FROM MATCH (a:\"events\")-[:k]->(:'events') WHERE b.kind = 'ev'"},
      {"SELECT * FROM x WHERE _collection = 'ev' OR b._collection <> 'ev' OR "
       "_collection IN ('a', 'ev') OR tag IN ('ev')",
       "SELECT * FROM x WHERE _collection = 'events' OR b._collection <> 'events' OR "
       "_collection IN ('a', 'events') OR tag IN ('ev')"},
  };
  for (const Rename& r : rows) {
    std::optional<std::string> got = rename_view_table(r.text, "ev", "events");
    EXPECT_EQ(got.value_or(""), r.expected) << r.text;
  }
  // A new name that is no plain identifier is quoted where it names the table, and its quote
  // doubled inside a quoted one.
  EXPECT_EQ(rename_view_table("SELECT a._key AS id FROM MATCH (a:ev) WHERE a._collection = 'ev'",
                              "ev", "it's table")
                .value_or(""),
            "SELECT a._key AS id FROM MATCH (a:\"it's table\") WHERE a._collection = 'it''s table'");
  EXPECT_EQ(rename_view_table("SELECT a._key AS id FROM MATCH (a:ev)", "ev", "select").value_or(""),
            "SELECT a._key AS id FROM MATCH (a:\"select\")");
}

TEST(ViewSources, ColumnReadThroughANodeWithoutALabel) {
  const std::pair<const char*, const char*> rows[] = {
      {"SELECT b.amount AS x FROM MATCH (a:ev)-[:k]->(b)", "b.amount"},
      {"SELECT a._key AS id FROM MATCH (a:ev)-[:k]->(b {amount: 2})", "b.amount"},
      {"SELECT c.amount AS x FROM MATCH (a:ev)-[:k]->(b) WITH b MATCH (b)-[:k]->(c)",
       "c.amount"},
      {"SELECT length(p) AS n, b.amount AS x FROM MATCH Shortest (a:ev)-[p]->(b) "
       "WHERE a._key = 'x' AND b._key = 'y'",
       "b.amount"},
      // Bound by a label, here or in an earlier stage; an edge's member; a function.
      {"SELECT b.amount AS x FROM MATCH (a:ev)-[:k]->(b:other)", ""},
      {"SELECT a.amount AS x FROM MATCH (a:ev)-[:k]->(b) WITH a MATCH (a)-[:k]->(c)", ""},
      {"SELECT k.amount AS x FROM MATCH (a:ev)-[k:k]->(b)", ""},
      {"SELECT COUNT(b) AS amount FROM MATCH (a:ev)-[:k]->(b)", ""},
      {"SELECT b.other AS x FROM MATCH (a:ev)-[:k]->(b)", ""},
      // Every variable reading it, each once.
      {"SELECT b.amount AS x, c.amount AS y FROM MATCH (a:ev)-[:k]->(b)-[:k]->(c {amount: 1}) "
       "WHERE b.amount > 1",
       "b.amount,c.amount"},
  };
  for (const auto& [text, expected] : rows) {
    std::string reads;
    for (const std::string& r : unlabeled_column_reads(text, "amount")) {
      reads += reads.empty() ? r : "," + r;
    }
    EXPECT_EQ(reads, expected) << text;
  }
}

TEST(ViewSources, RenameColumn) {
  const Rename rows[] = {
      {"SELECT kind AS id, SUM(amount) AS s, COUNT(*) AS n FROM ev GROUP BY kind",
       "SELECT kind AS id, SUM(amt) AS s, COUNT(*) AS n FROM ev GROUP BY kind"},
      // The output name after AS stays; ORDER BY a name the select list gives an output
      // reads the output.
      {"SELECT amount AS amount FROM ev WHERE amount > 2 ORDER BY amount",
       "SELECT amt AS amount FROM ev WHERE amt > 2 ORDER BY amount"},
      {"SELECT _key, amount FROM ev ORDER BY amount", "SELECT _key, amt FROM ev ORDER BY amt"},
      {"SELECT e.amount AS x FROM MATCH (e:ev {amount: 3})-[:k]->(f:other {amount: 1}) "
       "WHERE f.amount > e.amount",
       "SELECT e.amt AS x FROM MATCH (e:ev {amt: 3})-[:k]->(f:other {amount: 1}) "
       "WHERE f.amount > e.amt"},
      {"SELECT x.amount, y.amount FROM ev AS x, other AS y",
       "SELECT x.amt, y.amount FROM ev AS x, other AS y"},
      // Only the arm that reads the table; a function and a string are no column.
      {"SELECT amount(1) AS a, 'amount' AS b, amount FROM other "
       "UNION SELECT 1 AS a, 'x' AS b, amount FROM ev",
       "SELECT amount(1) AS a, 'amount' AS b, amount FROM other "
       "UNION SELECT 1 AS a, 'x' AS b, amt FROM ev"},
      {"SELECT amount FROM other", ""},
  };
  for (const Rename& r : rows) {
    std::optional<std::string> got = rename_view_column(r.text, "ev", "amount", "amt");
    EXPECT_EQ(got.value_or(""), r.expected) << r.text;
  }
}

// The rewrites work at token positions of text a user wrote, so a cut or damaged text must
// never lead them outside their bytes, and a rename to a name of the same length that appears
// nowhere else may change only the bytes of the renamed name: putting the old name back gives
// the text unchanged.
void expect_rewrites_touch_only_the_name(const std::string& text) {
  SCOPED_TRACE(text);
  (void)view_sources(text);
  (void)unlabeled_column_reads(text, "amount");
  auto names_only = [&](const std::optional<std::string>& out, const std::string& from,
                        const std::string& to) {
    if (!out) return;
    ASSERT_EQ(out->size(), text.size());
    std::string back;
    size_t done = 0;
    for (size_t at = out->find(to); at != std::string::npos; at = out->find(to, done)) {
      back.append(*out, done, at - done).append(from);
      done = at + to.size();
    }
    back.append(*out, done);
    EXPECT_EQ(back, text);
  };
  names_only(rename_view_table(text, "ev", "QQ"), "ev", "QQ");
  names_only(rename_view_column(text, "ev", "amount", "QQQQQQ"), "amount", "QQQQQQ");
}

TEST(ViewSources, CutAndDamagedTextsAreReadWithinTheirBytes) {
  const std::vector<std::string> texts = {
      "SELECT kind AS id, SUM(amount) AS s FROM ev GROUP BY kind ORDER BY amount",
      "SELECT b._key AS id, e.amount FROM MATCH (e:\"ev\" {amount: 3})-[k:ev]->(b {amount: 1}) "
      "WITH b MATCH (b)-[:k]->(c:'ev') WHERE c._collection IN ('ev', 'x') AND b.amount > 2",
      "SELECT x.amount FROM public.ev AS x, other AS ev UNION SELECT amount FROM ev -- ev\n",
      "SELECT 'it''s ev' AS a, amount(1) FROM ev WHERE _collection <> 'ev' /* amount */",
  };
  const std::string alphabet = "ev amount()[]{}:.,'\"-*/\\<>=!\n\x80\xff\0";
  std::mt19937 rng(20261217);
  for (const std::string& text : texts) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      expect_rewrites_touch_only_the_name(text.substr(0, cut));
    }
    for (int round = 0; round < 300; ++round) {
      std::string damaged = text;
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
        const size_t at = rng() % damaged.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: damaged[at] = c; break;
          case 1: damaged.insert(damaged.begin() + static_cast<long>(at), c); break;
          default: damaged.erase(at, 1 + rng() % 3); break;
        }
        if (damaged.empty()) damaged.push_back('x');
      }
      expect_rewrites_touch_only_the_name(damaged);
    }
  }
}

}  // namespace
}  // namespace qv
