// The compiled side of bench/query.py: loads the generated documents into an in-memory
// database, then times the filter and order cases over built pipelines, without and then with
// sorted indexes on "x" and "y". Each case returns (slug, payload text) rows, as a query does.
// Then the grouping, aggregate and projection cases through the query runner, whose rows are
// built payloads. Prints one JSON line per case: {"case", "indexed", "ms" (median), "rows"}.
//
//   query_bench DOCS.jsonl [REPEATS [CASE]]   (CASE: run only that case, for profiling)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "common/json_writer.h"
#include "exec/query_runner.h"
#include "exec/step_executor.h"

namespace {

using qv::JsonValue;
using qv::Step;

// Read back by no one: keeps the row fetches from being optimised away.
volatile size_t g_bytes_read = 0;

struct Case {
  const char* name;
  std::vector<Step> steps;
};

size_t run_rows(const qv::Database& db, const std::vector<Step>& steps) {
  size_t bytes = 0;
  size_t rows = 0;
  for (uint64_t id : qv::execute_steps(db, steps)) {
    qv::NodeRef n = db.node(id);
    if (!n) continue;
    std::optional<std::string> text =
        qv::payload_json(db.payload_store, n->payload_offset, n->payload_len);
    bytes += n->slug.size() + (text ? text->size() : 0);
    ++rows;
  }
  g_bytes_read += bytes;
  return rows;
}

// A query through the runner: its rows are groups, one aggregate or projected members.
size_t run_plan(const qv::Database& db, const std::vector<Step>& steps) {
  qv::CompiledQuery q;
  q.steps = steps;
  q.database = &db;
  size_t bytes = 0;
  std::vector<qv::ResultRow> rows = qv::run_query_plan(std::move(q));
  for (const qv::ResultRow& r : rows) {
    bytes += r.slug.size() + (r.payload ? qv::write_json_value(*r.payload).size() : 0);
  }
  g_bytes_read += bytes;
  return rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: query_bench DOCS.jsonl [REPEATS]\n");
    return 2;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  qv::Database db;
  std::ifstream in(argv[1]);
  std::string line;
  size_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (std::getline(in, line)) {
    db.put("docs/" + std::to_string(n++), line);
  }
  double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"case\":\"load\",\"indexed\":false,\"ms\":%.3f,\"rows\":%zu}\n", load_ms, n);

  uint64_t docs = qv::seahash("docs");
  std::vector<Case> cases;
  cases.push_back({"point", {Step::Collection{docs}, Step::WhereEq{"x", JsonValue::from_u64(424242)}}});
  cases.push_back({"range", {Step::Collection{docs}, Step::WhereBetween{"x", 500000, 500999}}});
  cases.push_back({"two_field", {Step::Collection{docs}, Step::WhereGt{"x", 990000},
                                 Step::WhereLt{"y", 100.0}}});
  cases.push_back({"order_limit", {Step::Collection{docs}, Step::Sort{{{"x", true}}}, Step::Take{10}}});
  cases.push_back({"like_term", {Step::Collection{docs}, Step::Like{"name", "%12345%", false}}});
  // The same LIKE; indexed, through the trigram signature index instead of the GIN store.
  cases.push_back({"like_sig", {Step::Collection{docs}, Step::Like{"name", "%12345%", false}}});
  // Through the runner (names starting "plan_").
  const Step aggs = Step::Select{{"__AGG__COUNT__*", "__AGG__SUM__y", "__AGG__AVG__x"}};
  cases.push_back({"plan_group_low", {Step::Collection{docs}, Step::GroupBy{{"cat"}},
                                      Step::Select{{"cat", "__AGG__COUNT__*", "__AGG__SUM__y",
                                                    "__AGG__AVG__x"}}}});
  cases.push_back({"plan_group_high", {Step::Collection{docs}, Step::GroupBy{{"x"}},
                                       Step::Select{{"x", "__AGG__COUNT__*", "__AGG__SUM__y",
                                                     "__AGG__AVG__x"}}}});
  cases.push_back({"plan_agg_filter",
                   {Step::Collection{docs}, Step::WhereBetween{"x", 500000, 599999}, aggs}});
  cases.push_back({"plan_project", {Step::Collection{docs}, Step::WhereLt{"x", 100000},
                                    Step::Select{{"name", "y"}}}});

  for (bool indexed : {false, true}) {
    if (indexed) {
      auto t = std::chrono::steady_clock::now();
      db.index_sorted_fields("docs", "x");
      db.index_sorted_fields("docs", "y");
      db.rebuild_gin_index("name");
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      std::printf("{\"case\":\"create_index\",\"indexed\":true,\"ms\":%.3f,\"rows\":0}\n", ms);
    }
    for (const Case& c : cases) {
      if (argc > 3 && std::string_view(argv[3]) != c.name) continue;
      const bool signature_way = indexed && std::string_view(c.name) == "like_sig";
      decltype(db.gin_indexes) gin_stores;
      if (signature_way) {
        // The GIN store is preferred where there is one: set aside while this case runs.
        gin_stores = std::move(db.gin_indexes);
        db.gin_indexes.clear();
        if (!db.gist_index_built) {
          auto t = std::chrono::steady_clock::now();
          db.build_gist_index();
          double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                          .count();
          std::printf("{\"case\":\"create_gist\",\"indexed\":true,\"ms\":%.3f,\"rows\":0}\n", ms);
        }
      }
      std::vector<double> times;
      size_t rows = 0;
      for (int r = 0; r < repeats; ++r) {
        auto t = std::chrono::steady_clock::now();
        rows = std::string_view(c.name).starts_with("plan_") ? run_plan(db, c.steps)
                                                             : run_rows(db, c.steps);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      }
      std::sort(times.begin(), times.end());
      std::printf("{\"case\":\"%s\",\"indexed\":%s,\"ms\":%.3f,\"rows\":%zu}\n", c.name,
                  indexed ? "true" : "false", times[times.size() / 2], rows);
      std::fflush(stdout);
      if (signature_way) db.gin_indexes = std::move(gin_stores);
    }
  }
  return 0;
}
