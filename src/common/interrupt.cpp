#include "common/interrupt.h"

#include <atomic>
#include <utility>

namespace qv {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};
thread_local int t_caller_depth = 0;
// The caller's flag on a caller's thread, the carried one on a thread working for a call.
thread_local CallStop t_stop;

}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check.store(check, std::memory_order_release); }

CallerThread::CallerThread() {
  // Each outermost call gets a fresh flag: an interrupt ends the call it reached, not the
  // next one.
  if (t_caller_depth++ == 0) t_stop = std::make_shared<std::atomic<bool>>(false);
}
CallerThread::~CallerThread() {
  if (--t_caller_depth == 0) t_stop.reset();
}

CallStop current_call_stop() { return t_stop; }

CallTask::CallTask(CallStop stop) : previous_(std::exchange(t_stop, std::move(stop))) {}
CallTask::~CallTask() { t_stop = std::move(previous_); }

void check_interrupt() {
  if (t_caller_depth == 0) {
    if (t_stop && t_stop->load(std::memory_order_acquire)) throw Interrupted();
    return;
  }
  InterruptCheck check = g_check.load(std::memory_order_acquire);
  if (check == nullptr) return;
  try {
    check();
  } catch (const Interrupted&) {
    if (t_stop) t_stop->store(true, std::memory_order_release);
    throw;
  }
}

}  // namespace qv
