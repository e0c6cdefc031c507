// The block cache of a remote payload object ("payloads.bin"): the object is read in blocks of
// 64 KiB, each missing block fetched with one byte-range GET, kept in a RAM tier and, when a
// cache directory is given, spilled to a disk tier that later opens of the same database find
// again while the object holds the same bytes. Blocks leave a tier least recently used first.
// The payload store of a database opened from an object store reads its documents through it.
//
// A reader that walks the object in order (a rebuild or a scan reading every document) is met
// by read-ahead: once several blocks in a row were missing, the next missing block is fetched
// together with a window of the blocks after it, in ranges of kReadAheadRange bytes, several
// GETs in flight at once. The window grows while the reader keeps going and never exceeds half
// the RAM tier's budget, so read-ahead holds no more than the budget. Read-ahead blocks keep
// their 64 KiB identity: later reads find them like any other.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "remote/block_dir.h"
#include "remote/object_client.h"

namespace qv {

// Thrown by a read that meets the end of an object shorter than the length it was listed
// with: the object is not the one listed, which no refetch mends.
class ObjectShorterThanListed : public IoError {
 public:
  using IoError::IoError;
};

// Thrown by a read whose request the store did not answer with the bytes (refused,
// unreachable, timed out, an HTTP error) after the client's own retries: an outage, not
// damage. Its text names the object, the byte range and the HTTP or connection error. The
// cache stays whole: a later read asks the store again.
class ObjectStoreError : public IoError {
 public:
  using IoError::IoError;
};

class BlockCache {
 public:
  static constexpr uint64_t kBlockSize = 65536;
  // The RAM tier's budget when a disk tier takes the caller's budget.
  static constexpr uint64_t kRamBudgetWithDisk = 256ull << 20;
  // Fetches of one block whose answer has the wrong length, before the read gives up.
  static constexpr int kMaxFetchesPerBlock = 3;
  // Missing blocks in a row, each after the last, before read-ahead starts.
  static constexpr uint64_t kSequentialMisses = 3;
  // The bytes of one read-ahead GET, the most blocks one window reaches ahead, and the most
  // GETs in flight at once. A store's cost per request can grow with the object's size, so
  // read-ahead asks for few, large ranges.
  static constexpr uint64_t kReadAheadRange = 8ull << 20;
  static constexpr uint64_t kMaxReadAheadBlocks = 2048;
  static constexpr size_t kReadAheadRequests = 8;

  // `prefix` is the remote store's key prefix; the object is "payloads.bin" below it, of
  // `object_size` bytes as the manifest lists it. Without `cache_dir` the RAM tier holds
  // `cache_budget_bytes`; with it the RAM tier holds `ram_budget_with_disk` (tests lower it)
  // and the disk tier `cache_budget_bytes`, in "{cache_dir}/payloads/{hash}", the hash naming
  // the store, the object path, its size and the store's version tag of its bytes (asked of
  // the client here, for a non-empty object), so that blocks of different databases, or of
  // two publications of one database, never mix. When the store gives no version tag there
  // is no disk tier: the RAM tier alone holds `ram_budget_with_disk`. The directories of
  // earlier publications are left as they are: the budget covers one directory only.
  // Throws IoError "creating cache dir: {}" when the disk tier cannot be set up.
  BlockCache(std::shared_ptr<ObjectClient> client, std::string_view prefix, uint64_t object_size,
             uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir,
             uint64_t ram_budget_with_disk = kRamBudgetWithDisk);

  // The bytes [offset, offset + length) clipped at the object's size; none when offset is at or
  // beyond the size, or when a block's answer has the wrong length even after refetching. A
  // request that fails throws ObjectStoreError; the caller's interrupt check (run between
  // blocks and while a request is out) may throw Interrupted. Neither poisons the cache.
  // Safe to call from several threads: the cache's lock is held to look blocks up and to
  // change the tiers, not across requests to the store, so a read of blocks the RAM tier
  // holds never waits for a fetch (two readers missing one block
  // may both fetch it). When a read is interrupted by any
  // other exception the cache is poisoned: that read's exception propagates and every later read
  // answers none. A block that cannot be had makes the cache ask the store, once, for the
  // object's length: when it is shorter than listed, this read and every later one that
  // fails throw ObjectShorterThanListed (InvalidData, naming the object and both lengths).
  std::optional<Bytes> read(uint64_t offset, uint64_t length);
  // For a reader about to read every document in no particular order (an index rebuild):
  // fetches the object's missing blocks in parallel ranges, as many as half the RAM tier's
  // budget holds, from the start. Ranges of the wrong length are left to the reads; a failed
  // request throws ObjectStoreError once the ranges in flight are back.
  void prefetch_all();

  struct Stats {
    uint64_t object_size, ram_budget, disk_budget, ram_used, disk_used, tick;
    bool has_disk_tier;
  };
  Stats stats() const;
  // Block numbers held by each tier, ascending (tests and the memory report).
  std::vector<uint64_t> ram_blocks() const;
  std::vector<uint64_t> disk_blocks() const;
  // The disk tier's directory, empty without one.
  std::string disk_dir() const;

 private:
  uint64_t expected_length(uint64_t block) const;
  // Throws ObjectShorterThanListed when the store holds fewer bytes than listed.
  void check_listed_size();
  // The functions taking `lock` hold it on entry and on return; they release it while a
  // request to the store is out.
  using Lock = std::unique_lock<std::mutex>;
  std::optional<Bytes> read_locked(uint64_t offset, uint64_t length, Lock& lock);
  // The bytes of `block`, from a tier or from the store; nullptr when they cannot be had.
  const Bytes* block_bytes(uint64_t block, Lock& lock);
  std::optional<Bytes> fetch(uint64_t block, Lock& lock);
  // Fetches `block` and up to `count - 1` missing blocks after it in parallel ranges, puts the
  // others in the RAM tier and returns `block`'s bytes (fetched alone when its range failed).
  const Bytes* fetch_ahead(uint64_t block, uint64_t count, Lock& lock);
  // Fetches blocks [begin_block, end_block) in ranges of kReadAheadRange bytes, at most
  // kReadAheadRequests GETs in flight, into the RAM tier; block `keep` is returned instead
  // of inserted (none when its range had the wrong length). Rethrows what a request threw,
  // and throws ObjectStoreError for the first range whose request failed.
  std::optional<Bytes> fetch_run(uint64_t begin_block, uint64_t end_block, uint64_t keep,
                                 Lock& lock);
  bool held(uint64_t block) const;
  // Puts a block into the RAM tier (in place of a copy another reader fetched meanwhile),
  // evicting (and spilling) least recently used blocks first.
  const Bytes& insert(uint64_t block, Bytes bytes);
  void spill(uint64_t block, const Bytes& bytes);
  void forget_disk_block(uint64_t block);
  // Throws ObjectStoreError for a request that failed.
  [[noreturn]] void unreachable(const ObjectError& error) const;

  std::shared_ptr<ObjectClient> client_;
  ObjectPath object_path_;
  std::unique_ptr<BlockDir> disk_;
  // Shared, so that a read copies a block after the lock is released while an eviction may
  // drop the cache's hold on it.
  absl::flat_hash_map<uint64_t, std::shared_ptr<const Bytes>> ram_blocks_;
  absl::flat_hash_map<uint64_t, uint32_t> disk_blocks_;
  absl::flat_hash_map<uint64_t, uint64_t> recency_;
  uint64_t object_size_;
  uint64_t disk_budget_ = 0;
  uint64_t ram_budget_ = 0;
  uint64_t ram_used_ = 0;
  uint64_t disk_used_ = 0;
  uint64_t tick_ = 0;
  // The last block fetched, how many fetches in a row each took the block after the one
  // before, and the current read-ahead window in blocks.
  uint64_t last_missed_ = UINT64_MAX;
  uint64_t sequential_ = 0;
  uint64_t window_ = 0;

  // The object's length as the store reported it, asked for once.
  bool size_asked_ = false;
  std::optional<uint64_t> held_size_;

  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace qv
