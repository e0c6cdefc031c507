// The two budgets of one graph query: work (frontier entries and rows MATCH expansion steps
// through) and memory (bytes of the rows, bindings and partial walks the query holds at
// once: expansion levels, projected binding rows, WITH stages, aggregation inputs, join item
// rows and join output). Past either budget the query ends with QueryError InvalidValue,
// so a long hop chain or a large product fails promptly instead of exhausting the process.
// The byte counts are estimates from container sizes, rounded up, never exact heap figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/json_value.h"
#include "query/graph_expr.h"
#include "query/match_row.h"

namespace qv {

inline constexpr uint64_t kDefaultMatchWorkBudget = 10'000'000;
// Process-wide; tests lower it.
void set_match_work_budget(uint64_t budget);
uint64_t match_work_budget();

inline constexpr uint64_t kDefaultQueryMemoryBudget = uint64_t{768} << 20;
// Process-wide; tests lower it.
void set_query_memory_budget(uint64_t bytes);
uint64_t query_memory_budget();

// The heap reserve. absl's hash tables are left inconsistent when growing one fails to
// allocate, and unwinding then frees garbage, so a query must not meet a failed allocation
// deep inside one. While a query runs, the process's new-handler hands a reserve set aside
// at the query's start back to the heap when an allocation fails, so that the allocation
// succeeds; the query's next budget check (a point where unwinding is safe) then ends it
// with QueryError InvalidValue "query ran out of memory". The reserve is set aside again
// when the next query starts. Tests lower its size.
inline constexpr uint64_t kDefaultHeapReserve = uint64_t{64} << 20;
void set_heap_reserve(uint64_t bytes);
// The QueryError of a query that ran out of memory.
[[noreturn]] void throw_query_out_of_memory();

// One budget for a whole query. While a scope is open on this thread, every expansion (and
// every caller of charge_match_work or HeldBytes) draws on the scope's counts instead of a
// fresh one, so a query made of many expansions (WITH stages, UNION arms, join items, the
// graph export) stays bounded as one. A scope opened inside another is inert: the outer one
// keeps counting.
class MatchBudgetScope {
 public:
  MatchBudgetScope();
  ~MatchBudgetScope();
  MatchBudgetScope(const MatchBudgetScope&) = delete;
  MatchBudgetScope& operator=(const MatchBudgetScope&) = delete;

  struct Counts {
    uint64_t work = 0;
    // Atomic: parts of one query made on the pool's threads count here too (sibling()).
    std::atomic<uint64_t> held_bytes{0};
    uint64_t reserve_draws = 0;  // the reserve's draws when the scope opened
  };

 private:
  Counts counts_;
  bool owner_ = false;
};

// Charges n units of work outside the expansion (rows a caller builds from expanded rows)
// to the open scope; throws QueryError InvalidValue past the budget. Without a scope it
// does nothing.
void charge_match_work(uint64_t n);
// The count of work an expansion started without a scope keeps for itself; with a scope
// open, the scope's.
uint64_t& match_work_counter(uint64_t& local);
// Throws QueryError InvalidValue when `used` plus n passes the work budget; else adds n.
void charge_work_to(uint64_t& used, uint64_t n);

// The bytes one container of the query holds, counted against the open scope's memory
// budget while the container lives. add() throws QueryError InvalidValue past the budget
// (the caller then unwinds, and every HeldBytes gives its count back); release() gives
// back what this one holds. Without an open scope nothing is counted. A HeldBytes lives
// inside the scope it was made in.
class HeldBytes {
 public:
  HeldBytes();
  ~HeldBytes() { release(); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  // Moves carry the count with the rows it stands for.
  HeldBytes(HeldBytes&& other) noexcept : counts_(other.counts_), held_(other.held_) {
    other.held_ = 0;
  }
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      release();
      counts_ = other.counts_;
      held_ = other.held_;
      other.held_ = 0;
    }
    return *this;
  }

  void add(uint64_t bytes);
  void release();
  // A count of its own against the same scope as this one, for a part of the query made on
  // another thread (a morsel on the pool), where no scope is open.
  HeldBytes sibling() const {
    HeldBytes out;
    out.counts_ = counts_;
    return out;
  }
  // Takes over what `other` holds (both counted against the same scope), leaving it none.
  void take(HeldBytes& other);
  uint64_t held() const { return held_; }

 private:
  MatchBudgetScope::Counts* counts_ = nullptr;
  uint64_t held_ = 0;
};

// Estimated heap bytes of values the query holds, each including its own inline size.
uint64_t approx_bytes(const JsonValue& v);
uint64_t approx_bytes(const RowMap& row);
// The map and its names without the heap parts of its values, for callers that measured
// the values already.
uint64_t approx_shell_bytes(const RowMap& row);
uint64_t approx_bytes(const MatchRow& row);
// A text kept in a hash set or as a map's key: the slot (at the table's load factor) and the
// text's heap block when it has one.
uint64_t approx_set_entry_bytes(const std::string& s);

}  // namespace qv
