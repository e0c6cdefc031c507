#include "remote/block_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "remote/remote_store.h"

namespace qv {

namespace {

uint64_t tick_of(const absl::flat_hash_map<uint64_t, uint64_t>& recency, uint64_t block) {
  auto it = recency.find(block);
  return it == recency.end() ? 0 : it->second;
}

// Runs f with the lock released, and takes it again however f leaves: a request to the store
// must not hold up the readers of blocks already held.
template <class F>
auto without_lock(std::unique_lock<std::mutex>& lock, F&& f) {
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  };
  lock.unlock();
  Relock relock{lock};
  return f();
}

// Whether an exception leaves the cache as whole as it was: a request that failed or a
// caller that asked to stop changed nothing but the blocks' recency.
bool leaves_cache_whole(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ObjectStoreError&) {
    return true;
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <class Map>
std::vector<uint64_t> sorted_keys(const Map& m) {
  std::vector<uint64_t> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

BlockCache::BlockCache(std::shared_ptr<ObjectClient> client, std::string_view prefix,
                       uint64_t object_size, uint64_t cache_budget_bytes,
                       const std::optional<std::string>& cache_dir, uint64_t ram_budget_with_disk)
    : client_(std::move(client)),
      object_path_(object_path_under(prefix, "payloads.bin")),
      object_size_(object_size) {
  if (!cache_dir) {
    ram_budget_ = cache_budget_bytes;
    return;
  }
  ram_budget_ = ram_budget_with_disk;
  // The block files carry nothing that names their object, so each object (store, path and
  // size) gets a directory of its own, and each publication of it one more: a database
  // published again under the same path, at the same size, with other bytes must not be
  // answered from the blocks of the earlier one. An empty object has no blocks to mistake.
  std::optional<std::string> version;
  if (object_size_ > 0) {
    version = client_->object_version(object_path_);
    // Without the store's word on which bytes these are, blocks kept on disk could outlive
    // them unnoticed: the RAM tier alone serves.
    if (!version) return;
  }
  disk_budget_ = cache_budget_bytes;
  std::string identity = fmt::format("{}\n{}\n{}\n{}", client_->store_identity(),
                                     object_path_.key(), object_size_, version.value_or(""));
  std::string subdir = fmt::format("{:016x}", seahash(identity));
  try {
    disk_ = std::make_unique<BlockDir>(*cache_dir, std::vector<std::string>{"payloads", subdir});
  } catch (const IoError& e) {
    throw IoError(e.kind(), fmt::format("creating cache dir: {}", e.what()));
  }
  // Files found from an earlier open count as older than any block used from now on.
  for (const auto& [block, length] : disk_->scan()) {
    uint32_t len = static_cast<uint32_t>(length);
    auto [it, fresh] = disk_blocks_.try_emplace(block, len);
    if (!fresh) {
      disk_used_ -= it->second;
      it->second = len;
    }
    disk_used_ += len;
    recency_[block] = ++tick_;
  }
}

std::optional<Bytes> BlockCache::read(uint64_t offset, uint64_t length) {
  std::vector<std::shared_ptr<const Bytes>> blocks;
  {
    Lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    if (offset >= object_size_) return std::nullopt;
    length = std::min(length, object_size_ - offset);
    const uint64_t first = offset / kBlockSize;
    const uint64_t last = length == 0 ? first : (offset + length - 1) / kBlockSize;
    for (uint64_t b = first; b <= last; ++b) {
      auto it = ram_blocks_.find(b);
      if (it == ram_blocks_.end()) break;
      blocks.push_back(it->second);
    }
    if (length == 0 || blocks.size() != last - first + 1) {
      std::optional<Bytes> out;
      try {
        out = read_locked(offset, length, lock);
      } catch (...) {
        if (!leaves_cache_whole(std::current_exception())) poisoned_ = true;
        throw;
      }
      // The cache is whole; the block it could not have may lie past the object's real end.
      if (!out) check_listed_size();
      return out;
    }
    // Each block as recently used as the locked road makes it.
    for (uint64_t b = first; b <= last; ++b) recency_[b] = ++tick_;
  }
  // Every block held has its full expected length, and the range stays within the object.
  Bytes out;
  out.reserve(length);
  uint64_t pos = offset;
  for (const std::shared_ptr<const Bytes>& bytes : blocks) {
    const uint64_t in_block = pos & (kBlockSize - 1);
    const uint64_t want = std::min(length - (pos - offset), kBlockSize - in_block);
    out.insert(out.end(), bytes->begin() + in_block, bytes->begin() + in_block + want);
    pos += want;
  }
  return out;
}

void BlockCache::check_listed_size() {
  if (!size_asked_) {
    size_asked_ = true;
    held_size_ = client_->object_size(object_path_);
  }
  if (held_size_ && *held_size_ < object_size_) {
    throw ObjectShorterThanListed(
        IoErrorKind::InvalidData,
        fmt::format("payloads.bin: the object \"{}\" holds {} bytes, fewer than the {} bytes "
                    "manifest.json lists",
                    object_path_.key(), *held_size_, object_size_));
  }
}

uint64_t BlockCache::expected_length(uint64_t block) const {
  return std::min(kBlockSize, object_size_ - block * kBlockSize);
}

std::optional<Bytes> BlockCache::read_locked(uint64_t offset, uint64_t length, Lock& lock) {
  if (offset >= object_size_) return std::nullopt;
  uint64_t remaining = std::min(length, object_size_ - offset);
  Bytes out;
  out.reserve(remaining);
  uint64_t pos = offset;
  while (remaining > 0) {
    uint64_t in_block = pos & (kBlockSize - 1);
    uint64_t want = std::min(remaining, kBlockSize - in_block);
    uint64_t block = pos / kBlockSize;
    recency_[block] = ++tick_;
    const Bytes* bytes = block_bytes(block, lock);
    if (bytes == nullptr) return std::nullopt;
    // Every block held has its full expected length, and pos + want stays within the object.
    out.insert(out.end(), bytes->begin() + in_block, bytes->begin() + in_block + want);
    pos += want;
    remaining -= want;
  }
  return out;
}

const Bytes* BlockCache::block_bytes(uint64_t block, Lock& lock) {
  if (auto it = ram_blocks_.find(block); it != ram_blocks_.end()) return it->second.get();
  if (disk_ && disk_blocks_.contains(block)) {
    std::optional<Bytes> bytes = disk_->read(block);
    if (bytes && bytes->size() == expected_length(block)) {
      return &insert(block, std::move(*bytes));
    }
    // Unreadable or of the wrong length (cut short by a crash, say): never served.
    forget_disk_block(block);
  }
  sequential_ = (last_missed_ != UINT64_MAX && block == last_missed_ + 1) ? sequential_ + 1 : 0;
  last_missed_ = block;
  const uint64_t budget_blocks = ram_budget_ / kBlockSize / 2;
  if (sequential_ >= kSequentialMisses && budget_blocks >= 2) {
    const uint64_t most = std::min(kMaxReadAheadBlocks, budget_blocks);
    window_ = std::clamp<uint64_t>(window_ * 2, std::min(kReadAheadRange / kBlockSize, most), most);
    return fetch_ahead(block, window_, lock);
  }
  window_ = 0;
  std::optional<Bytes> fetched = fetch(block, lock);
  if (!fetched) return nullptr;
  return &insert(block, std::move(*fetched));
}

std::optional<Bytes> BlockCache::fetch(uint64_t block, Lock& lock) {
  uint64_t begin = block * kBlockSize;
  uint64_t expected = expected_length(block);
  for (int attempt = 0; attempt < kMaxFetchesPerBlock; ++attempt) {
    ObjectResult r = without_lock(lock, [&] {
      // Between blocks, the caller may have asked to stop a long read.
      check_interrupt();
      return client_->get_range(object_path_, begin, begin + expected);
    });
    // The client has retried what was worth retrying: the query ends here, rather than each
    // document after it waiting out retries of its own.
    if (!r && r.error().range_not_satisfiable()) return std::nullopt;
    if (!r) unreachable(r.error());
    if (r->size() == expected) return std::move(*r);
    // A short (or long) answer is neither cached nor served; ask again.
  }
  return std::nullopt;
}

const Bytes* BlockCache::fetch_ahead(uint64_t block, uint64_t count, Lock& lock) {
  const uint64_t blocks_in_object = (object_size_ + kBlockSize - 1) / kBlockSize;
  uint64_t end = std::min(blocks_in_object, block + count);
  // The window stops at the first block some tier already holds: what lies beyond it was
  // read before and may well be there too.
  for (uint64_t b = block + 1; b < end; ++b) {
    if (held(b)) {
      end = b;
      break;
    }
  }
  std::optional<Bytes> first = fetch_run(block, end, block, lock);
  if (!first) first = fetch(block, lock);
  if (!first) return nullptr;
  // `block` is the newest, so that filling the tier never evicts the block the reader waits for.
  recency_[block] = ++tick_;
  last_missed_ = end - 1;
  return &insert(block, std::move(*first));
}

void BlockCache::prefetch_all() {
  Lock lock(mutex_);
  if (poisoned_) return;
  try {
    const uint64_t blocks_in_object = (object_size_ + kBlockSize - 1) / kBlockSize;
    // Read-ahead holds at most half the RAM tier, so that it never evicts its own blocks.
    const uint64_t most = std::min(blocks_in_object, ram_budget_ / kBlockSize / 2);
    for (uint64_t b = 0; b < most;) {
      if (held(b)) {
        ++b;
        continue;
      }
      uint64_t end = b + 1;
      while (end < most && !held(end)) ++end;
      fetch_run(b, end, UINT64_MAX, lock);
      b = end;
    }
  } catch (...) {
    if (!leaves_cache_whole(std::current_exception())) poisoned_ = true;
    throw;
  }
}

bool BlockCache::held(uint64_t block) const {
  return ram_blocks_.contains(block) || disk_blocks_.contains(block);
}

std::optional<Bytes> BlockCache::fetch_run(uint64_t begin_block, uint64_t end_block,
                                           uint64_t keep, Lock& lock) {
  const uint64_t per_range = kReadAheadRange / kBlockSize;
  struct Range {
    uint64_t first = 0, blocks = 0;
    std::optional<Bytes> bytes;
    std::exception_ptr error;
    std::optional<ObjectError> failed;
  };
  std::vector<Range> ranges;
  for (uint64_t b = begin_block; b < end_block; b += per_range) {
    ranges.push_back(
        Range{b, std::min(per_range, end_block - b), std::nullopt, nullptr, std::nullopt});
  }
  // Read-ahead threads stop with the caller that set them going.
  CallStop stop = current_call_stop();
  auto get = [&](Range& r) {
    CallTask call(stop);
    try {
      uint64_t begin = r.first * kBlockSize;
      uint64_t stop = std::min(object_size_, (r.first + r.blocks) * kBlockSize);
      ObjectResult got = client_->get_range(object_path_, begin, stop);
      if (!got && !got.error().range_not_satisfiable()) r.failed = std::move(got.error());
      if (got && got->size() == stop - begin) r.bytes = std::move(*got);
    } catch (...) {
      r.error = std::current_exception();
    }
  };
  without_lock(lock, [&] {
    for (size_t next = 0; next < ranges.size();) {
      check_interrupt();
      const size_t batch = std::min(kReadAheadRequests, ranges.size() - next);
      std::vector<std::jthread> threads;
      threads.reserve(batch - 1);
      for (size_t i = 1; i < batch; ++i) threads.emplace_back(get, std::ref(ranges[next + i]));
      get(ranges[next]);
      threads.clear();  // joins
      next += batch;
    }
  });
  for (const Range& r : ranges) {
    if (r.error) std::rethrow_exception(r.error);
  }
  for (const Range& r : ranges) {
    if (r.failed) unreachable(*r.failed);
  }
  // Each block as recently used as a read; a range that failed leaves its blocks to be
  // fetched one by one when read.
  std::optional<Bytes> kept;
  for (Range& r : ranges) {
    if (!r.bytes) continue;
    for (uint64_t i = 0; i < r.blocks; ++i) {
      const uint64_t b = r.first + i;
      const uint64_t from = i * kBlockSize;
      Bytes one(r.bytes->begin() + from, r.bytes->begin() + from + expected_length(b));
      if (b == keep) {
        kept = std::move(one);
        continue;
      }
      recency_[b] = ++tick_;
      insert(b, std::move(one));
    }
  }
  return kept;
}

const Bytes& BlockCache::insert(uint64_t block, Bytes bytes) {
  if (auto held = ram_blocks_.find(block); held != ram_blocks_.end()) {
    ram_used_ -= held->second->size();
    ram_blocks_.erase(held);
  }
  const uint64_t len = bytes.size();
  while (ram_used_ + len > ram_budget_ && !ram_blocks_.empty()) {
    auto victim = ram_blocks_.begin();
    uint64_t victim_tick = tick_of(recency_, victim->first);
    for (auto it = ram_blocks_.begin(); it != ram_blocks_.end(); ++it) {
      uint64_t t = tick_of(recency_, it->first);
      if (t < victim_tick) {
        victim = it;
        victim_tick = t;
      }
    }
    uint64_t v = victim->first;
    std::shared_ptr<const Bytes> v_bytes = std::move(victim->second);
    ram_blocks_.erase(victim);
    ram_used_ -= v_bytes->size();
    if (disk_) spill(v, *v_bytes);
  }
  ram_used_ += len;
  auto [it, fresh] =
      ram_blocks_.insert_or_assign(block, std::make_shared<const Bytes>(std::move(bytes)));
  (void)fresh;
  return *it->second;
}

void BlockCache::spill(uint64_t block, const Bytes& bytes) {
  const uint64_t len = bytes.size();
  // A block read back from its file is still there, whole (its length was checked): keeping
  // that file costs no new space and no write.
  auto existing = disk_blocks_.find(block);
  bool on_disk = existing != disk_blocks_.end() && existing->second == len;
  if (existing != disk_blocks_.end() && !on_disk) forget_disk_block(block);
  const uint64_t extra = on_disk ? 0 : len;
  while (disk_used_ + extra > disk_budget_) {
    // Blocks held in RAM stay on disk too: they are the ones in use.
    bool found = false;
    uint64_t candidate = 0, candidate_tick = 0;
    for (const auto& [b, l] : disk_blocks_) {
      if (b == block || ram_blocks_.contains(b)) continue;
      uint64_t t = tick_of(recency_, b);
      if (!found || t < candidate_tick) {
        found = true;
        candidate = b;
        candidate_tick = t;
      }
    }
    if (!found) break;
    forget_disk_block(candidate);
    recency_.erase(candidate);
  }
  if (on_disk) return;
  if (!disk_->write(block, bytes)) return;  // the block leaves the cache
  disk_blocks_.emplace(block, static_cast<uint32_t>(len));
  disk_used_ += len;
}

void BlockCache::forget_disk_block(uint64_t block) {
  auto it = disk_blocks_.find(block);
  if (it == disk_blocks_.end()) return;
  disk_used_ -= it->second;
  disk_blocks_.erase(it);
  disk_->remove(block);
}

void BlockCache::unreachable(const ObjectError& error) const {
  throw ObjectStoreError(
      error.kind == ObjectError::Kind::NotFound ? IoErrorKind::NotFound : IoErrorKind::Other,
      fmt::format("reading payloads.bin: {}", error.text));
}

BlockCache::Stats BlockCache::stats() const {
  std::lock_guard lock(mutex_);
  return {object_size_, ram_budget_, disk_budget_, ram_used_, disk_used_, tick_, disk_ != nullptr};
}

std::vector<uint64_t> BlockCache::ram_blocks() const {
  std::lock_guard lock(mutex_);
  return sorted_keys(ram_blocks_);
}

std::vector<uint64_t> BlockCache::disk_blocks() const {
  std::lock_guard lock(mutex_);
  return sorted_keys(disk_blocks_);
}

std::string BlockCache::disk_dir() const { return disk_ ? disk_->path() : std::string(); }

}  // namespace qv
