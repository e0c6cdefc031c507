// Timing and the sqlite3 side shared by the parse benchmarks, so that every row of them is
// measured the same way.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bench {

using Clock = std::chrono::steady_clock;

// Prepares and finalizes one statement: what the peer pays per compiled query.
inline void prepare_peer(sqlite3* db, const char* text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(st);
}

// Rows the statement gives when stepped to its end: the check a peer's answer is held to.
inline size_t peer_rows(sqlite3* db, const char* text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(st);
  return rows;
}

// Runs a batch of statements on the peer, stopping the benchmark on an error.
inline void peer_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Seconds per call of `fn`, measured in batches until `budget` seconds have passed.
template <typename Fn>
double per_call(double budget, Fn&& fn) {
  size_t calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; ++i) fn();
    calls += 256;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(calls);
}

// Seconds per call of our side and of the peer's within `seconds` in all, measured in
// interleaved halves so that a slow spell of the machine falls on both.
template <typename Ours, typename Peer>
std::pair<double, double> interleaved(double seconds, Ours&& ours, Peer&& peer) {
  double a = 0, b = 0;
  for (int round = 0; round < 2; ++round) {
    a += per_call(seconds / 4, ours);
    b += per_call(seconds / 4, peer);
  }
  return {a / 2, b / 2};
}

// Prints what the ratio compares, closes the peer, and gives the exit status: 1 when the two
// sides' answers differed.
inline int finish(sqlite3* db, const char* bench, const char* ratio_note, bool differ) {
  std::printf("%s", ratio_note);
  sqlite3_close(db);
  if (differ) std::fprintf(stderr, "%s: the two sides' answers differ\n", bench);
  return differ ? 1 : 0;
}

}  // namespace bench
