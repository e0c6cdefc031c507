#include "exec/query_budget.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "query/query_error.h"

namespace qv {

namespace {

uint64_t& work_budget_slot() {
  static uint64_t budget = kDefaultMatchWorkBudget;
  return budget;
}

uint64_t& memory_budget_slot() {
  static uint64_t budget = kDefaultQueryMemoryBudget;
  return budget;
}

// The counts of the query's open budget scope on this thread; null without one.
thread_local MatchBudgetScope::Counts* query_counts = nullptr;

// ---- the heap reserve

struct HeapReserve {
  std::mutex mutex;
  void* block = nullptr;
  uint64_t size = kDefaultHeapReserve;
  std::new_handler previous = nullptr;
  // How often the reserve was handed back; a scope compares it with its own count.
  std::atomic<uint64_t> draws{0};
};

HeapReserve& heap_reserve() {
  static HeapReserve* reserve = new HeapReserve;  // lives as long as the handler may run
  return *reserve;
}

// Called by operator new when the heap refuses: give the reserve back and let it retry.
// Without a reserve, the handler that was there before ours decides, else bad_alloc.
void release_reserve_on_failure() {
  HeapReserve& r = heap_reserve();
  void* block = nullptr;
  std::new_handler previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    block = std::exchange(r.block, nullptr);
    previous = r.previous;
  }
  if (block != nullptr) {
    std::free(block);
    r.draws.fetch_add(1);
    return;
  }
  if (previous != nullptr) {
    previous();
    return;
  }
  throw std::bad_alloc();
}

// Sets the reserve aside (again) when it is not, and installs the handler once.
void arm_heap_reserve() {
  HeapReserve& r = heap_reserve();
  std::lock_guard<std::mutex> lock(r.mutex);
  static const bool installed = [&] {
    r.previous = std::set_new_handler(release_reserve_on_failure);
    return true;
  }();
  (void)installed;
  if (r.block == nullptr && r.size > 0) r.block = std::malloc(r.size);
}

}  // namespace

void throw_query_out_of_memory() {
  throw QueryError::invalid_value(
      "query ran out of memory; narrow the pattern, its hop range or the FROM items, or add "
      "conditions");
}

namespace {

// Whether the reserve was drawn since the scope opened.
void check_reserve(const MatchBudgetScope::Counts& counts) {
  if (heap_reserve().draws.load(std::memory_order_relaxed) != counts.reserve_draws) {
    throw_query_out_of_memory();
  }
}

[[noreturn]] void over_work_budget(uint64_t limit) {
  throw QueryError::invalid_value(fmt::format(
      "MATCH expansion exceeded its work budget of {}; narrow the pattern or its hop range",
      limit));
}

[[noreturn]] void over_memory_budget(uint64_t limit) {
  throw QueryError::invalid_value(fmt::format(
      "query exceeded its memory budget of {} MiB of held rows; narrow the pattern, its hop "
      "range or the FROM items, or add conditions",
      limit >> 20));
}

// What the allocator adds to every block, and the rounding of its sizes.
constexpr uint64_t kBlockOverhead = 16;

uint64_t block(uint64_t bytes) {
  return bytes == 0 ? 0 : ((bytes + 15) & ~uint64_t{15}) + kBlockOverhead;
}

uint64_t string_heap(const std::string& s) {
  // Short texts live inside the string object.
  return s.capacity() > 15 ? block(s.capacity() + 1) : 0;
}

uint64_t json_heap(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::String:
      return string_heap(v.as_string());
    case JsonValue::Type::Array: {
      const JsonValue::Array& a = v.as_array();
      uint64_t n = block(a.capacity() * sizeof(JsonValue));
      for (const JsonValue& e : a) n += json_heap(e);
      return n;
    }
    case JsonValue::Type::Object: {
      const JsonValue::Object& o = v.as_object();
      uint64_t n = block(o.members().capacity() * sizeof(JsonValue::Object::Member));
      for (const auto& [k, e] : o) n += string_heap(k) + json_heap(e);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

void set_match_work_budget(uint64_t budget) { work_budget_slot() = budget; }
uint64_t match_work_budget() { return work_budget_slot(); }

void set_query_memory_budget(uint64_t bytes) { memory_budget_slot() = bytes; }
uint64_t query_memory_budget() { return memory_budget_slot(); }

void set_heap_reserve(uint64_t bytes) {
  HeapReserve& r = heap_reserve();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.size = bytes;
  std::free(std::exchange(r.block, nullptr));
}

MatchBudgetScope::MatchBudgetScope() {
  if (query_counts == nullptr) {
    arm_heap_reserve();
    counts_.reserve_draws = heap_reserve().draws.load();
    query_counts = &counts_;
    owner_ = true;
  }
}

MatchBudgetScope::~MatchBudgetScope() {
  if (owner_) query_counts = nullptr;
}

void charge_work_to(uint64_t& used, uint64_t n) {
  if (query_counts != nullptr) check_reserve(*query_counts);
  const uint64_t limit = match_work_budget();
  if (used > limit || n > limit - used) over_work_budget(limit);
  used += n;
}

void charge_match_work(uint64_t n) {
  if (query_counts != nullptr) charge_work_to(query_counts->work, n);
}

uint64_t& match_work_counter(uint64_t& local) {
  return query_counts != nullptr ? query_counts->work : local;
}

HeldBytes::HeldBytes() : counts_(query_counts) {}

void HeldBytes::add(uint64_t bytes) {
  if (counts_ == nullptr) return;
  check_reserve(*counts_);
  const uint64_t limit = memory_budget_slot();
  std::atomic<uint64_t>& held = counts_->held_bytes;
  uint64_t now = held.load(std::memory_order_relaxed);
  do {
    if (now > limit || bytes > limit - now) over_memory_budget(limit);
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  held_ += bytes;
}

void HeldBytes::release() {
  if (counts_ == nullptr) return;
  std::atomic<uint64_t>& held = counts_->held_bytes;
  uint64_t now = held.load(std::memory_order_relaxed);
  while (!held.compare_exchange_weak(now, now - (held_ <= now ? held_ : now),
                                     std::memory_order_relaxed)) {
  }
  held_ = 0;
}

void HeldBytes::take(HeldBytes& other) {
  if (counts_ == nullptr || other.counts_ != counts_) return;
  held_ += other.held_;
  other.held_ = 0;
}

uint64_t approx_bytes(const JsonValue& v) { return sizeof(JsonValue) + json_heap(v); }

uint64_t approx_shell_bytes(const RowMap& row) {
  // A flat map's slots: key, value and one control byte each, at its load factor.
  uint64_t n = sizeof(RowMap) + block(row.capacity() * (sizeof(RowMap::value_type) + 1));
  for (const auto& [name, value] : row) n += string_heap(name);
  return n;
}

uint64_t approx_bytes(const RowMap& row) {
  uint64_t n = approx_shell_bytes(row);
  for (const auto& [name, value] : row) n += json_heap(value);
  return n;
}

uint64_t approx_set_entry_bytes(const std::string& s) {
  // absl's tables grow at 7/8 full: a slot and its control byte, an eighth more again.
  // The kept copy's capacity is its size.
  return (sizeof(std::string) + 1) * 8 / 7 + (s.size() > 15 ? block(s.size() + 1) : 0);
}

uint64_t approx_bytes(const MatchRow& row) {
  uint64_t n = sizeof(MatchRow) + block(row.hop_ids.capacity() * sizeof(uint64_t)) +
               block(row.segment_ends.capacity() * sizeof(uint64_t)) +
               block(row.hop_edge_slots.capacity() * sizeof(uint32_t)) +
               block(row.path_slugs.capacity() * sizeof(std::string));
  for (const std::string& s : row.path_slugs) n += string_heap(s);
  return n;
}

}  // namespace qv
