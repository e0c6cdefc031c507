// Driver of bench/text.py: builds our BM25 index and an SQLite FTS5 table (through the C API,
// so both sides run without an interpreter in between) over the corpus the script wrote, answers
// its queries on both, and prints the timings as one JSON object.
//
// Both sides: one thread, in memory. Indexing takes every document's text (FTS5: a prepared
// INSERT per document in one transaction). A query matches any of its words and is ranked by
// BM25: ours scores and ranks every match, FTS5 stops at LIMIT 10 of a prepared statement.
//
//   text_bench CORPUS QUERIES
// CORPUS: one document a line, "id<TAB>text". QUERIES: one query a line.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "text/bm25_index.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::string or_query(const std::string& q) {
  std::string out;
  size_t pos = 0;
  while (pos < q.size()) {
    size_t end = q.find(' ', pos);
    if (end == std::string::npos) end = q.size();
    if (end > pos) {
      if (!out.empty()) out += " OR ";
      out += q.substr(pos, end - pos);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    // `make bench` runs every driver bare; this one needs the data bench/text.py generates.
    std::printf("text_bench: run through bench/text.py, which writes its corpus and queries\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: text_bench CORPUS QUERIES\n");
    return 2;
  }
  std::vector<std::pair<uint64_t, std::string>> docs;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      docs.emplace_back(std::stoull(line.substr(0, tab)), line.substr(tab + 1));
    }
  }
  std::vector<std::string> queries;
  {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) queries.push_back(line);
  }
  constexpr size_t kTop = 10;

  // Ours.
  auto t0 = Clock::now();
  std::vector<qv::Bm25Document> views(docs.begin(), docs.end());
  qv::Bm25Index index = qv::Bm25Index::build("body", views);
  const double ours_index = seconds_since(t0);
  std::vector<std::vector<uint64_t>> ours_top(queries.size());
  uint64_t ours_matches = 0;
  t0 = Clock::now();
  for (size_t i = 0; i < queries.size(); ++i) {
    auto hits = index.search(queries[i]);
    ours_matches += hits.size();
    for (size_t k = 0; k < hits.size() && k < kTop; ++k) ours_top[i].push_back(hits[k].doc_id);
  }
  const double ours_query = seconds_since(t0);
  // The top 10 the way bm25_search asks for it (bounded, pruned), twice: the first pass also
  // works out each term's bounds. It must name the same documents as the full ranking.
  double ours_top_first = 0.0, ours_top_warm = 0.0;
  for (double* slot : {&ours_top_first, &ours_top_warm}) {
    t0 = Clock::now();
    for (size_t i = 0; i < queries.size(); ++i) {
      auto hits = index.search_top(queries[i], kTop, [](uint64_t) { return true; });
      if (hits.size() != ours_top[i].size()) std::abort();
      for (size_t k = 0; k < hits.size(); ++k) {
        if (hits[k].doc_id != ours_top[i][k]) std::abort();
      }
    }
    *slot = seconds_since(t0);
  }

  // FTS5 on an in-memory database.
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr),
        db, "create");
  t0 = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?1, ?2)", -1, &ins, nullptr),
        db, "prepare insert");
  for (size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(ins, 2, docs[i].second.data(), static_cast<int>(docs[i].second.size()),
                      SQLITE_STATIC);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double fts_index = seconds_since(t0);

  sqlite3_stmt* sel = nullptr;
  check(sqlite3_prepare_v2(
            db, "SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 10", -1, &sel,
            nullptr),
        db, "prepare select");
  std::vector<std::string> fts_queries;
  for (const auto& q : queries) fts_queries.push_back(or_query(q));
  std::vector<std::vector<uint64_t>> fts_top(queries.size());
  t0 = Clock::now();
  for (size_t i = 0; i < queries.size(); ++i) {
    sqlite3_bind_text(sel, 1, fts_queries[i].data(), static_cast<int>(fts_queries[i].size()),
                      SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
      fts_top[i].push_back(docs[sqlite3_column_int64(sel, 0) - 1].first);
    }
    check(rc, db, "select");
    sqlite3_reset(sel);
  }
  const double fts_query = seconds_since(t0);
  sqlite3_finalize(sel);
  sqlite3_close(db);

  // How far the two top tens agree (FTS5's idf has no +1 inside its logarithm).
  double overlap = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    std::set<uint64_t> a(ours_top[i].begin(), ours_top[i].end());
    size_t same = 0;
    for (uint64_t id : fts_top[i]) same += a.count(id);
    overlap += fts_top[i].empty() ? 1.0 : static_cast<double>(same) / fts_top[i].size();
  }
  overlap /= queries.empty() ? 1 : static_cast<double>(queries.size());
  // The check both sides must agree on: a query's top list holds min(10, its matches).
  size_t ours_hits = 0, fts_hits = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    ours_hits += ours_top[i].size();
    fts_hits += fts_top[i].size();
  }

  std::printf(
      "{\"docs\": %zu, \"queries\": %zu, \"ours_index_s\": %.6f, \"ours_query_s\": %.6f, "
      "\"ours_mean_matches\": %.1f, \"fts5_index_s\": %.6f, \"fts5_query_s\": %.6f, "
      "\"top10_overlap\": %.4f, \"terms\": %zu, \"ours_top_first_s\": %.6f, "
      "\"ours_top_warm_s\": %.6f, \"ours_top_hits\": %zu, \"fts5_top_hits\": %zu}\n",
      docs.size(), queries.size(), ours_index, ours_query,
      static_cast<double>(ours_matches) / static_cast<double>(queries.size() ? queries.size() : 1),
      fts_index, fts_query, overlap, index.terms.size(), ours_top_first, ours_top_warm, ours_hits, fts_hits);
  return 0;
}
