// Compiling graph selects beside sqlite3_prepare_v2 + finalize of the equivalent joins over a
// nodes table and an edges table, one thread, in one run. The collection SELECT rows are
// sql_parse_bench's.
//
// What is timed, and why the ratio is not the same work: ours is compile_select (tokenizing,
// the nesting check, form choice and the MATCH select parser), with no database: a graph
// select looks up its labels and edge types in the same call that runs it, so there is no
// compiled form to time apart from the run. sqlite3's prepare also resolves names, plans the
// joins and generates its bytecode. The ratio is our parse against the peer's whole prepare.
//
// Before timing, each select runs once on both sides over the same small graph (people in a
// KNOWS tree, so that walks and the peer's recursive reach agree; cities IN regions) and the
// row counts are compared; the benchmark prints them and stops with an error where they
// differ.
//
//   match_parse_bench [SECONDS_PER_ROW]

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/database.h"
#include "exec/query_runner.h"
#include "parse_bench_common.h"
#include "sql/compile_select.h"
#include "sql/query_entry.h"
#include "statements/match_select_runner.h"

namespace {

using bench::peer_exec;
using bench::peer_rows;
using bench::prepare_peer;

struct Row {
  const char* name;
  const char* match;
  const char* sqlite;
};

const Row kRows[] = {
    {"two hops, WHERE, ORDER BY, LIMIT",
     "SELECT b.name, c.name FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.age > 30 "
     "AND c.city = 'Paris' ORDER BY c.name LIMIT 10",
     "SELECT b.name, c.name FROM nodes a JOIN edges e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
     "JOIN nodes b ON b.id = e1.dst JOIN edges e2 ON e2.src = b.id AND e2.type = 'KNOWS' "
     "JOIN nodes c ON c.id = e2.dst WHERE a.label = 'people' AND a.age > 30 AND c.city = 'Paris' "
     "ORDER BY c.name LIMIT 10"},
    {"GROUP BY with aggregates",
     "SELECT a.city, COUNT(*) AS n, AVG(b.age) AS mean_age FROM MATCH (a:people)-[:KNOWS]->(b) "
     "GROUP BY a.city",
     "SELECT a.city, COUNT(*) AS n, AVG(b.age) AS mean_age FROM nodes a JOIN edges e ON e.src = "
     "a.id AND e.type = 'KNOWS' JOIN nodes b ON b.id = e.dst WHERE a.label = 'people' "
     "GROUP BY a.city"},
    {"variable-length hop",
     "SELECT b.name FROM MATCH (a:people)-[:KNOWS*1..3]->(b) WHERE a._key = 'ali'",
     "WITH RECURSIVE reach(id, depth) AS (SELECT id, 0 FROM nodes WHERE key = 'people/ali' "
     "UNION SELECT e.dst, r.depth + 1 FROM reach r JOIN edges e ON e.src = r.id AND e.type = "
     "'KNOWS' WHERE r.depth < 3) SELECT n.name FROM reach r JOIN nodes n ON n.id = r.id WHERE "
     "r.depth >= 1"},
    {"one WITH stage",
     "SELECT r.name FROM MATCH (a:people) WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE name "
     "= city)-[:IN]->(r) WHERE r.size > n",
     "SELECT r.name FROM (SELECT city, COUNT(*) AS n FROM nodes WHERE label = 'people' GROUP BY "
     "city) w JOIN nodes c ON c.label = 'cities' AND c.name = w.city JOIN edges e ON e.src = c.id "
     "AND e.type = 'IN' JOIN nodes r ON r.id = e.dst WHERE r.size > w.n"},
};

const char* const kCities[] = {"Paris", "Oslo", "Rome", "Lima", "Pune"};

// One node on both sides; `fields` is the JSON members after "_collection".
void node(qv::Database& db, sqlite3* peer, int id, const std::string& label,
          const std::string& key, const std::string& fields, const std::string& columns) {
  db.put(label + "/" + key, "{\"_collection\":\"" + label + "\"," + fields + "}");
  peer_exec(peer, ("INSERT INTO nodes(id, key, label, " + columns.substr(0, columns.find('|')) +
                   ") VALUES (" + std::to_string(id) + ", '" + label + "/" + key + "', '" +
                   label + "', " + columns.substr(columns.find('|') + 1) + ")")
                      .c_str());
}

void edge(qv::Database& db, sqlite3* peer, const std::string& from, int from_id,
          const std::string& to, int to_id, const std::string& type,
          const std::string& our_type = "") {
  db.link(from, to, our_type.empty() ? type : our_type);
  peer_exec(peer, ("INSERT INTO edges VALUES (" + std::to_string(from_id) + ", " +
                   std::to_string(to_id) + ", '" + type + "')")
                      .c_str());
}

// 121 people, each knowing three others as a tree (ali at its root), over five cities;
// five cities, each IN a region of its own size.
void load(qv::Database& db, sqlite3* peer) {
  peer_exec(peer,
            "CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, label TEXT, name TEXT, "
            "age INTEGER, city TEXT, size INTEGER);"
            "CREATE TABLE edges(src INTEGER, dst INTEGER, type TEXT);"
            "CREATE INDEX edges_src ON edges(src, type); BEGIN");
  constexpr int kPeople = 121;
  auto person_key = [](int i) { return i == 0 ? std::string("ali") : fmt::format("p{}", i); };
  for (int i = 0; i < kPeople; ++i) {
    const std::string name = "Person " + std::to_string(i);
    const int age = 18 + (i * 7) % 50;
    const std::string city = kCities[(i * 3) % 5];
    node(db, peer, i, "people", person_key(i),
         "\"name\":\"" + name + "\",\"age\":" + std::to_string(age) + ",\"city\":\"" + city +
             "\"",
         "name, age, city|'" + name + "', " + std::to_string(age) + ", '" + city + "'");
  }
  for (int i = 1; i < kPeople; ++i) {
    const int parent = (i - 1) / 3;
    edge(db, peer, "people/" + person_key(parent), parent, "people/" + person_key(i), i, "KNOWS");
  }
  for (int c = 0; c < 5; ++c) {
    const int city_id = 1000 + c, region_id = 2000 + c;
    const std::string size = std::to_string(10 + c * 8);
    node(db, peer, city_id, "cities", kCities[c], "\"name\":\"" + std::string(kCities[c]) + "\"",
         "name|'" + std::string(kCities[c]) + "'");
    node(db, peer, region_id, "regions", "r" + std::to_string(c),
         "\"name\":\"Region " + std::to_string(c) + "\",\"size\":" + size,
         "name, size|'Region " + std::to_string(c) + "', " + size);
    // `[:IN]` reads the keyword as a name, in small letters: our edge type is "in".
    edge(db, peer, std::string("cities/") + kCities[c], city_id,
         "regions/r" + std::to_string(c), region_id, "IN", "in");
  }
  peer_exec(peer, "COMMIT");
}

size_t parse_ours(const char* text) {
  qv::SelectQuery q = qv::compile_select(text, {});
  return std::get<qv::SelectQuery::Match>(q.value).query.outputs.size();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  qv::install_match_select_runner();
  sqlite3* peer = nullptr;
  sqlite3_open(":memory:", &peer);
  qv::Database db;
  load(db, peer);
  std::printf("%-34s %12s %12s %8s %12s\n", "statement", "quorvel us", "sqlite3 us", "ratio",
              "rows (q/s)");
  size_t sink = 0;
  bool differ = false;
  for (const Row& row : kRows) {
    const size_t ours_rows = qv::run_query_plan(qv::query(db, row.match)).size();
    const size_t their_rows = peer_rows(peer, row.sqlite);
    differ |= ours_rows != their_rows;
    const auto [ours, theirs] =
        bench::interleaved(seconds, [&] { sink += parse_ours(row.match); },
                           [&] { prepare_peer(peer, row.sqlite); });
    std::printf("%-34s %12.2f %12.2f %8.1f %5zu/%-6zu\n", row.name, ours * 1e6, theirs * 1e6,
                theirs / ours, ours_rows, their_rows);
  }
  if (bench::finish(peer, "match_parse_bench",
                    "(ratio: sqlite3's whole prepare over our parse alone, which resolves no "
                    "names and plans\n nothing: a graph select does that as it runs. Above 1: "
                    "ours is faster.)\n",
                    differ) != 0) {
    return 1;
  }
  return sink == 0 ? 1 : 0;
}
