#include "common/interrupt.h"

#include <atomic>

namespace qv {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};
thread_local int t_caller_depth = 0;

}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check.store(check, std::memory_order_release); }

CallerThread::CallerThread() { ++t_caller_depth; }
CallerThread::~CallerThread() { --t_caller_depth; }

void check_interrupt() {
  if (t_caller_depth == 0) return;
  if (InterruptCheck check = g_check.load(std::memory_order_acquire)) check();
}

}  // namespace qv
