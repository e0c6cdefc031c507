// The prefault of mapped blocks: one detached thread per block, stopped and waited for
// before the block is unmapped.
#include "common/large_pages.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace qv::large_page_detail {

namespace {

// Large enough that a step costs little beside its pages, small enough that a stop is
// honoured soon.
constexpr size_t kPrefaultStep = size_t{8} << 20;

struct Prefault {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<void*, std::shared_ptr<Prefault>> running;
};

// Never destroyed: a block may be unmapped while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void run(const std::shared_ptr<Prefault>& job, char* base, size_t len) {
#ifdef MADV_POPULATE_WRITE
  for (size_t off = 0; off < len && !job->stop.load(std::memory_order_relaxed);
       off += kPrefaultStep) {
    if (::madvise(base + off, std::min(kPrefaultStep, len - off), MADV_POPULATE_WRITE) != 0) {
      break;  // not offered here (or no memory now): first touches fault instead
    }
  }
#else
  (void)base;
  (void)len;
#endif
  std::lock_guard<std::mutex> lock(job->mu);
  job->done = true;
  job->cv.notify_all();
}

// A child of fork has none of the parent's prefault threads: it forgets their jobs, which
// would otherwise be waited for forever. The forking thread holds the registry's lock
// across the fork, so that the child does not inherit it locked by another thread.
void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                           [] {
                             Registry& r = registry();
                             r.running.clear();
                             r.mu.unlock();
                           });
  });
}

}  // namespace

void start_prefault(void* p, size_t len) {
#ifdef MADV_POPULATE_WRITE
  install_fork_handlers();
  auto job = std::make_shared<Prefault>();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  try {
    std::thread(run, job, static_cast<char*>(p), len).detach();
  } catch (const std::system_error&) {
    return;
  }
  r.running.emplace(p, std::move(job));
#else
  (void)p;
  (void)len;
#endif
}

void finish_prefault(void* p) {
  std::shared_ptr<Prefault> job;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.running.find(p);
    if (it == r.running.end()) return;
    job = std::move(it->second);
    r.running.erase(it);
  }
  job->stop.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(job->mu);
  job->cv.wait(lock, [&] { return job->done; });
}

}  // namespace qv::large_page_detail
