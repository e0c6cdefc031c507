// A long engine call (a read that waits on an object store) asks its caller, between blocks
// and while a request is out, whether to stop: Ctrl-C in Python. Only the binding knows how
// to ask, so it installs the check; the engine runs it only on the thread that called in,
// never on a pool thread, which must not touch the caller's interpreter.
//
// Work the call hands to other threads (a parallel scan's morsels, read-ahead ranges) carries
// the call's stop flag (CallTask): once the check has thrown on the caller's thread, the same
// check on those threads throws too, so that the requests they have out end as soon as the
// caller's does.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

namespace qv {

// Thrown by the installed check when the caller asked to stop. The binding has already set
// what its caller sees; nothing in the engine turns it into another error.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Throws Interrupted when the caller asked to stop; installed once.
using InterruptCheck = void (*)();
void set_interrupt_check(InterruptCheck check);

// Marks the current thread, for the scope's life, as one that called into the engine.
class CallerThread {
 public:
  CallerThread();
  ~CallerThread();
  CallerThread(const CallerThread&) = delete;
  CallerThread& operator=(const CallerThread&) = delete;
};

// The stop flag of the call running on this thread (a caller's own, or the one a CallTask
// carries); null on a thread outside any call.
using CallStop = std::shared_ptr<std::atomic<bool>>;
CallStop current_call_stop();

// Marks the current thread, for the scope's life, as working for the call whose flag it
// carries (taken with current_call_stop() on the thread that hands the work over).
class CallTask {
 public:
  explicit CallTask(CallStop stop);
  ~CallTask();
  CallTask(const CallTask&) = delete;
  CallTask& operator=(const CallTask&) = delete;

 private:
  CallStop previous_;
};

// On a caller's thread: runs the installed check, and when it throws, raises the call's
// stop flag before passing the exception on. On a thread working for a call: throws
// Interrupted once that call's flag is raised. Nothing anywhere else.
void check_interrupt();

}  // namespace qv
