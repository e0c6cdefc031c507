// The edges between a caller and the data-parallel pool's threads, told to ThreadSanitizer.
// The pool's library is built without it, so it sees neither the hand-off of work to a pool
// thread nor the join after the last task: every read of a task's results after the join
// would be reported as a race, hiding the real ones. Each parallel run marks both edges;
// outside a ThreadSanitizer build the marks are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qv {

class PoolHandoff {
 public:
  // On the caller, before the tasks are given to the pool: what it wrote is theirs to read.
  PoolHandoff() { give(); }
  // Again, for a caller that writes what the tasks read after making the handoff.
  void give() { release(&given_); }
  PoolHandoff(const PoolHandoff&) = delete;
  PoolHandoff& operator=(const PoolHandoff&) = delete;

  // Held by each task's body for its whole run: it sees the caller's writes, and the caller
  // sees its writes after the join.
  class Task {
   public:
    explicit Task(PoolHandoff& h) : h_(h) { acquire(&h_.given_); }
    ~Task() { release(&h_.done_); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

   private:
    PoolHandoff& h_;
  };
  // On the caller, once the pool's run has returned.
  void joined() { acquire(&done_); }
  // Again when the caller leaves: a task's exception comes out of the pool's run past the
  // caller's joined(), yet the pool rethrows it only once every task has ended, and the
  // caller then frees what the tasks read.
  ~PoolHandoff() { joined(); }

 private:
  static void release([[maybe_unused]] char* at) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(at);
#endif
  }
  static void acquire([[maybe_unused]] char* at) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(at);
#endif
  }

  char given_ = 0;
  char done_ = 0;
};

}  // namespace qv
