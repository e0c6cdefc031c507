// A long engine call (a read that waits on an object store) asks its caller, between blocks
// and while a request is out, whether to stop: Ctrl-C in Python. Only the binding knows how
// to ask, so it installs the check; the engine runs it only on the thread that called in,
// never on a pool thread, which must not touch the caller's interpreter.
//
// Left for later: a request that a pool thread (a parallel scan's morsel, a read-ahead range)
// has out when the caller is interrupted is not cut short. The call ends once it returns,
// within the client's own time limits, as the pool's tasks carry no handle on their caller.
#pragma once

#include <exception>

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

// Runs the installed check on a caller's thread; nothing on any other thread or when none
// is installed. Throws what the check throws.
void check_interrupt();

}  // namespace qv
