#include "remote/block_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/interrupt.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kB = BlockCache::kBlockSize;

// An object held in memory, served by range, with scripted faults per block.
class MemoryClient : public ObjectClient {
 public:
  explicit MemoryClient(uint64_t size, std::string identity = "mem://store/bucket")
      : identity_(std::move(identity)) {
    object.resize(size);
    for (uint64_t i = 0; i < size; ++i) object[i] = static_cast<uint8_t>((i * 131 + i / 7) & 0xFF);
  }

  ObjectResult get(const ObjectPath& path) override { return get_range(path, 0, object.size()); }

  ObjectResult get_range(const ObjectPath& path, uint64_t begin, uint64_t end) override {
    std::lock_guard lock(mu_);
    last_path = path.key();
    uint64_t block = begin / kB;
    ++requests[block];
    if (throw_on_next) {
      throw_on_next = false;
      throw std::runtime_error("client blew up");
    }
    if (failing.contains(block)) {
      return std::unexpected(ObjectError{ObjectError::Kind::Other, ObjectError::Stage::Request,
                                         fmt::format("GET bytes {}-{} failed: HTTP status 500",
                                                     begin, end - 1),
                                         500});
    }
    if (begin >= object.size()) {
      return std::unexpected(ObjectError{ObjectError::Kind::Other, ObjectError::Stage::Request,
                                         "GET failed: HTTP status 416", 416});
    }
    uint64_t hi = std::min<uint64_t>(end, object.size());
    if (short_answers[block] > 0) {
      --short_answers[block];
      hi = begin + (hi - begin) / 2;
    }
    return Bytes(object.begin() + begin, object.begin() + hi);
  }

  std::optional<uint64_t> object_size(const ObjectPath&) override {
    std::lock_guard lock(mu_);
    ++size_requests;
    return object.size();
  }

  std::optional<std::string> object_version(const ObjectPath&) override {
    std::lock_guard lock(mu_);
    return version;
  }

  std::string store_identity() const override { return identity_; }

  int total_requests() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [b, c] : requests) n += c;
    return n;
  }
  int requests_of(uint64_t block) const {
    std::lock_guard lock(mu_);
    auto it = requests.find(block);
    return it == requests.end() ? 0 : it->second;
  }

  Bytes slice(uint64_t off, uint64_t len) const {
    return Bytes(object.begin() + off, object.begin() + off + len);
  }

  Bytes object;
  std::set<uint64_t> failing;
  std::map<uint64_t, int> short_answers;
  bool throw_on_next = false;
  std::string last_path;
  int size_requests = 0;
  // The store's tag of the object's bytes; none for a store that does not tell.
  std::optional<std::string> version = "v1";

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, int> requests;
  std::string identity_;
};

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qv_block_cache_XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BlockCache, ReadsAreClippedToTheObject) {
  auto client = std::make_shared<MemoryClient>(3 * kB + 100);
  BlockCache cache(client, "db/", client->object.size(), 1 << 30, std::nullopt);
  EXPECT_EQ(client->total_requests(), 0);  // nothing is fetched before a read

  EXPECT_EQ(cache.read(3 * kB + 100, 1), std::nullopt);
  EXPECT_EQ(cache.read(UINT64_MAX, 1), std::nullopt);
  EXPECT_EQ(cache.read(3 * kB + 90, 50), client->slice(3 * kB + 90, 10));
  EXPECT_EQ(client->last_path, "db/payloads.bin");
  EXPECT_EQ(cache.read(5, 0), Bytes{});

  // Two bytes across a block boundary: one of each block, two ticks, two requests.
  uint64_t tick = cache.stats().tick;
  EXPECT_EQ(cache.read(kB - 1, 2), client->slice(kB - 1, 2));
  EXPECT_EQ(cache.stats().tick, tick + 2);
  EXPECT_EQ(client->requests_of(0), 1);
  EXPECT_EQ(client->requests_of(1), 1);

  EXPECT_EQ(cache.read(0, 10 * kB), client->slice(0, 3 * kB + 100));
  EXPECT_EQ(client->total_requests(), 4);  // each block fetched once
  EXPECT_EQ(cache.stats().ram_used, 3 * kB + 100);

  auto empty_client = std::make_shared<MemoryClient>(0);
  BlockCache empty(empty_client, "", 0, 1 << 20, std::nullopt);
  EXPECT_EQ(empty.read(0, 1), std::nullopt);
  EXPECT_EQ(empty_client->total_requests(), 0);
}

TEST(BlockCache, ShortAnswersAreRefetchedNeverServed) {
  auto client = std::make_shared<MemoryClient>(2 * kB + 10);
  BlockCache cache(client, "", client->object.size(), 1 << 30, std::nullopt);
  client->short_answers[1] = 1;
  client->short_answers[2] = 2;  // the last block, shorter than 64 KiB itself
  EXPECT_EQ(cache.read(kB - 5, kB + 15), client->slice(kB - 5, kB + 15));
  EXPECT_EQ(client->requests_of(1), 2);
  EXPECT_EQ(client->requests_of(2), 3);

  // An answer that stays short gives none, and nothing of it is cached.
  auto always_short = std::make_shared<MemoryClient>(2 * kB);
  BlockCache c2(always_short, "", 2 * kB, 1 << 30, std::nullopt);
  always_short->short_answers[1] = 1000;
  EXPECT_EQ(c2.read(kB, 10), std::nullopt);
  EXPECT_EQ(always_short->requests_of(1), BlockCache::kMaxFetchesPerBlock);
  EXPECT_TRUE(c2.ram_blocks().empty());
}

TEST(BlockCache, ObjectShorterThanListedIsNamedNotAnsweredNone) {
  // Listed at 3 blocks and 100 bytes; the store holds 2 blocks and 10 bytes.
  auto client = std::make_shared<MemoryClient>(2 * kB + 10);
  BlockCache cache(client, "db", 3 * kB + 100, 1 << 30, std::nullopt);
  EXPECT_EQ(cache.read(5, 10), client->slice(5, 10));  // what the object holds reads
  EXPECT_EQ(client->size_requests, 0);
  const std::string message =
      "payloads.bin: the object \"db/payloads.bin\" holds 131082 bytes, fewer than the 196708 "
      "bytes manifest.json lists";
  // The block cut short and a block wholly past the end; the length is asked for once.
  for (uint64_t offset : {2 * kB, 3 * kB + 1, 2 * kB + 5}) {
    try {
      cache.read(offset, 20);
      ADD_FAILURE() << "read at " << offset << " gave an answer";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(client->size_requests, 1);
  EXPECT_EQ(cache.read(kB, 10), client->slice(kB, 10));  // not poisoned
  EXPECT_EQ(cache.read(3 * kB + 100, 1), std::nullopt);  // past the listed end: none, as ever
}

TEST(BlockCache, FailedRequestIsNamedOnceAndKeepsWhatWasCached) {
  auto client = std::make_shared<MemoryClient>(2 * kB);
  BlockCache cache(client, "", 2 * kB, 1 << 30, std::nullopt);
  client->failing.insert(1);
  try {
    cache.read(kB - 10, 20);
    ADD_FAILURE() << "a failed request gave an answer";
  } catch (const ObjectStoreError& e) {
    EXPECT_STREQ(e.what(), "reading payloads.bin: GET bytes 65536-131071 failed: HTTP status 500");
  }
  // Asked once (the client retries on its own), and not taken for a short object.
  EXPECT_EQ(client->requests_of(1), 1);
  EXPECT_EQ(client->size_requests, 0);
  EXPECT_EQ(cache.ram_blocks(), std::vector<uint64_t>{0});
  client->failing.clear();
  EXPECT_EQ(cache.read(kB - 10, 20), client->slice(kB - 10, 20));
  EXPECT_EQ(client->requests_of(0), 1);
}

TEST(BlockCache, FailedReadAheadOrPrefetchIsNamedNotLeftToEachRead) {
  const uint64_t blocks = 64;
  for (bool prefetch : {false, true}) {
    auto client = std::make_shared<MemoryClient>(blocks * kB);
    BlockCache cache(client, "", blocks * kB, blocks * kB * 4, std::nullopt);
    // Three reads in order; the fourth miss starts read-ahead, whose range fails.
    for (uint64_t b = 3; b < blocks; ++b) client->failing.insert(b);
    for (uint64_t b = 0; b < 3; ++b) EXPECT_TRUE(cache.read(b * kB, 1));
    if (prefetch) {
      EXPECT_THROW(cache.prefetch_all(), ObjectStoreError);
    } else {
      EXPECT_THROW(cache.read(3 * kB, 1), ObjectStoreError);
    }
    EXPECT_EQ(client->requests_of(3), 1);
    client->failing.clear();
    EXPECT_EQ(cache.read((blocks - 1) * kB, 3), client->slice((blocks - 1) * kB, 3));
  }
}

TEST(BlockCache, ACallersInterruptStopsALongReadBetweenBlocksOnItsThreadOnly) {
  static std::atomic<int> checks{0};
  set_interrupt_check([] {
    if (++checks >= 3) throw Interrupted();
  });
  auto client = std::make_shared<MemoryClient>(8 * kB);
  BlockCache cache(client, "", 8 * kB, 0, std::nullopt);  // no read-ahead, nothing kept
  // A pool thread never runs the check.
  std::thread([&] { EXPECT_EQ(cache.read(0, 8 * kB), client->slice(0, 8 * kB)); }).join();
  EXPECT_EQ(checks.load(), 0);
  {
    CallerThread caller;
    EXPECT_THROW(cache.read(0, 8 * kB), Interrupted);
    EXPECT_EQ(checks.load(), 3);
  }
  set_interrupt_check(nullptr);
  EXPECT_EQ(cache.read(0, 8 * kB), client->slice(0, 8 * kB));  // not poisoned
}

TEST(BlockCache, RamTierEvictsLeastRecentlyUsedWithinItsBudget) {
  auto client = std::make_shared<MemoryClient>(4 * kB);
  BlockCache cache(client, "", 4 * kB, 2 * kB, std::nullopt);
  cache.read(0, 1);       // block 0
  cache.read(kB, 1);      // block 1
  cache.read(10, 1);      // block 0 again: block 1 is now the oldest
  cache.read(2 * kB, 1);  // block 2 evicts block 1
  EXPECT_EQ(cache.ram_blocks(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(cache.stats().ram_used, 2 * kB);
  cache.read(3 * kB, 1);  // evicts block 0
  EXPECT_EQ(cache.ram_blocks(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(client->requests_of(0), 1);
  EXPECT_EQ(cache.read(5, 1), client->slice(5, 1));  // fetched again
  EXPECT_EQ(client->requests_of(0), 2);
  EXPECT_EQ(cache.ram_blocks(), (std::vector<uint64_t>{0, 3}));

  // A budget of 0 keeps only the newest block, over budget by its length.
  BlockCache zero(client, "", 4 * kB, 0, std::nullopt);
  zero.read(0, 2 * kB + 1);
  EXPECT_EQ(zero.ram_blocks(), std::vector<uint64_t>{2});
  EXPECT_EQ(zero.stats().ram_used, kB);
  EXPECT_FALSE(zero.stats().has_disk_tier);
}

TEST(BlockCache, DiskTierTakesSpillsAndEvictsLeastRecentlyUsed) {
  TempDir dir;
  auto client = std::make_shared<MemoryClient>(5 * kB);
  // One block of RAM, two of disk.
  BlockCache cache(client, "db", 5 * kB, 2 * kB, dir.path(), kB);
  EXPECT_EQ(cache.stats().ram_budget, kB);
  EXPECT_EQ(cache.stats().disk_budget, 2 * kB);
  fs::path ddir = cache.disk_dir();
  EXPECT_EQ(ddir.parent_path(), fs::path(dir.path()) / "payloads");
  struct stat st;
  ASSERT_EQ(::stat(ddir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ddir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (uint64_t b = 0; b < 3; ++b) cache.read(b * kB, 1);
  EXPECT_EQ(cache.ram_blocks(), std::vector<uint64_t>{2});
  EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(fs::exists(ddir / "0.blk"));
  EXPECT_EQ(fs::file_size(ddir / "1.blk"), kB);

  // Block 0 comes back from its file, without a request, and lives in both tiers.
  EXPECT_EQ(cache.read(7, 3), client->slice(7, 3));
  EXPECT_EQ(client->requests_of(0), 1);
  EXPECT_EQ(cache.ram_blocks(), std::vector<uint64_t>{0});
  // Block 2 was spilled to make room; block 1, least recently used, left the disk for it.
  EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 2}));
  EXPECT_FALSE(fs::exists(ddir / "1.blk"));
  EXPECT_EQ(cache.stats().disk_used, 2 * kB);

  // A block that came from its file and leaves RAM again keeps that file, counted once.
  cache.read(3 * kB, 1);
  EXPECT_EQ(cache.ram_blocks(), std::vector<uint64_t>{3});
  EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(cache.stats().disk_used, 2 * kB);
  // No temporary file is left behind by the spills.
  for (const auto& e : fs::directory_iterator(ddir)) {
    EXPECT_TRUE(e.path().extension() == ".blk") << e.path();
  }
}

TEST(BlockCache, DiskBudgetZeroOrFullOfRamBlocks) {
  TempDir dir;
  auto client = std::make_shared<MemoryClient>(4 * kB);
  {
    BlockCache cache(client, "", 4 * kB, 0, dir.path(), kB);
    for (uint64_t b = 0; b < 4; ++b) cache.read(b * kB, 1);
    // Every spill first deletes every file whose block is not in RAM, then writes the victim.
    EXPECT_EQ(cache.disk_blocks(), std::vector<uint64_t>{2});
    EXPECT_EQ(cache.stats().disk_used, kB);
  }
  // When every block on disk is also in RAM, a spill is written although the budget is
  // exceeded: nothing may be evicted for it.
  BlockCache cache(client, "", 4 * kB, 0, dir.path(), 2 * kB);
  cache.read(2 * kB, 1);  // from its file
  cache.read(0, 1);
  cache.read(2 * kB, 1);
  cache.read(kB, 1);  // evicts block 0, spilled
  EXPECT_EQ(cache.ram_blocks(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(cache.stats().disk_used, 2 * kB);
  EXPECT_EQ(client->requests_of(2), 1);
}

TEST(BlockCache, DiskTierSurvivesARestartAndIsVerified) {
  TempDir dir;
  auto client = std::make_shared<MemoryClient>(3 * kB + 50);
  const uint64_t size = client->object.size();
  {
    BlockCache cache(client, "db", size, 1 << 30, dir.path(), 0);
    EXPECT_EQ(cache.read(0, size), client->slice(0, size));
    // With a RAM budget of 0 all but the newest block went to disk; dropping the cache writes
    // nothing more.
    EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 1, 2}));
  }
  EXPECT_EQ(client->total_requests(), 4);

  BlockCache again(client, "db", size, 1 << 30, dir.path(), 1 << 30);
  EXPECT_EQ(again.disk_blocks(), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(again.stats().disk_used, 3 * kB);
  EXPECT_EQ(again.stats().tick, 3u);  // one tick per indexed file
  EXPECT_EQ(again.read(10, 2 * kB), client->slice(10, 2 * kB));
  EXPECT_EQ(client->total_requests(), 4);  // all three blocks from their files

  // A file cut short (a spill interrupted by a crash, say) is refetched, never served short.
  fs::path ddir = again.disk_dir();
  fs::resize_file(ddir / "2.blk", 100);
  BlockCache third(client, "db", size, 1 << 30, dir.path(), 1 << 30);
  EXPECT_EQ(third.read(2 * kB + 90, 200), client->slice(2 * kB + 90, 200));
  EXPECT_EQ(client->requests_of(2), 2);
  EXPECT_EQ(third.disk_blocks(), (std::vector<uint64_t>{0, 1}));
  // The block of the last, short-by-nature block file: 50 bytes is its full length.
  EXPECT_EQ(third.read(3 * kB, 100), client->slice(3 * kB, 50));
  EXPECT_EQ(client->requests_of(3), 2);  // its file was never written: RAM held it at the end
}

TEST(BlockCache, DatabasesKeepTheirBlocksApart) {
  TempDir dir;
  auto a = std::make_shared<MemoryClient>(2 * kB, "http://one/bucket");
  auto b = std::make_shared<MemoryClient>(2 * kB, "http://two/bucket");
  std::reverse(b->object.begin(), b->object.end());
  std::set<std::string> dirs;
  for (auto [client, prefix, size] :
       {std::tuple{a, "db", 2 * kB}, std::tuple{b, "db", 2 * kB}, std::tuple{a, "other", 2 * kB},
        std::tuple{a, "db", 2 * kB - 1}}) {
    BlockCache cache(client, prefix, size, 1 << 30, dir.path(), 0);
    EXPECT_EQ(cache.read(0, 2 * kB), client->slice(0, size));
    dirs.insert(cache.disk_dir());
  }
  EXPECT_EQ(dirs.size(), 4u);
  // The same database finds its own directory again, with the prefix written either way.
  BlockCache same(a, "db/", 2 * kB, 1 << 30, dir.path(), 0);
  EXPECT_TRUE(dirs.contains(same.disk_dir()));
}

TEST(BlockCache, APublicationOfOtherBytesAtTheSameSizeIsNotServedFromDisk) {
  TempDir dir;
  auto client = std::make_shared<MemoryClient>(3 * kB + 50);
  const uint64_t size = client->object.size();
  std::string first_dir;
  {
    BlockCache cache(client, "db", size, 1 << 30, dir.path(), 0);
    EXPECT_EQ(cache.read(0, size), client->slice(0, size));
    ASSERT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 1, 2}));
    first_dir = cache.disk_dir();
  }
  // Published again: same path, same size, other bytes, a new tag.
  for (uint8_t& b : client->object) b ^= 0x5A;
  client->version = "v2";
  {
    BlockCache cache(client, "db", size, 1 << 30, dir.path(), 0);
    EXPECT_NE(cache.disk_dir(), first_dir);
    EXPECT_TRUE(cache.disk_blocks().empty());
    EXPECT_EQ(cache.read(0, size), client->slice(0, size));
  }
  // A store that does not tag its objects gets no disk tier: its blocks could not be told
  // from those of a later publication. The RAM tier keeps its own budget.
  client->version.reset();
  BlockCache untagged(client, "db", size, 1 << 30, dir.path(), 2 * kB);
  EXPECT_FALSE(untagged.stats().has_disk_tier);
  EXPECT_EQ(untagged.stats().ram_budget, 2 * kB);
  EXPECT_EQ(untagged.read(0, size), client->slice(0, size));
  EXPECT_TRUE(untagged.disk_blocks().empty());
  // An empty object has no bytes to mistake: its directory is made without a tag.
  BlockCache empty(client, "db", 0, 1 << 30, dir.path(), 0);
  EXPECT_TRUE(empty.stats().has_disk_tier);
}

TEST(BlockCache, RefusesLinkedOrForeignDirectories) {
  TempDir dir;
  TempDir elsewhere;
  auto client = std::make_shared<MemoryClient>(kB);
  fs::create_directory_symlink(elsewhere.path(), fs::path(dir.path()) / "payloads");
  try {
    BlockCache cache(client, "", kB, 1 << 20, dir.path());
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("creating cache dir: ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  fs::remove(fs::path(dir.path()) / "payloads");

  // The database's own subdirectory may not be a link either.
  std::string sub;
  {
    BlockCache cache(client, "", kB, 1 << 20, dir.path());
    sub = cache.disk_dir();
  }
  fs::remove_all(sub);
  fs::create_directory_symlink(elsewhere.path(), sub);
  EXPECT_THROW(BlockCache(client, "", kB, 1 << 20, dir.path()), IoError);
  fs::remove(sub);

  // A block file that is a link is neither indexed nor followed.
  {
    BlockCache cache(client, "", kB, 1 << 20, dir.path());
    std::ofstream(fs::path(elsewhere.path()) / "target") << "not a block";
    fs::create_symlink(fs::path(elsewhere.path()) / "target", fs::path(sub) / "0.blk");
  }
  BlockCache linked(client, "", kB, 1 << 20, dir.path());
  EXPECT_TRUE(linked.disk_blocks().empty());
  EXPECT_EQ(linked.read(0, 10), client->slice(0, 10));

  if (::geteuid() == 0) {
    fs::remove_all(sub);
    fs::create_directory(sub);
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    try {
      BlockCache cache(client, "", kB, 1 << 20, dir.path());
      ADD_FAILURE();
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("owned by another user"), std::string::npos);
    }
  }
  EXPECT_THROW(BlockCache(client, "", kB, 1 << 20, std::string("/proc/no/such/dir")), IoError);
}

TEST(BlockCache, BlockFileNames) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"12.blk", 12},
      {"+12.blk", 12},
      {"007.blk", 7},
      {"18446744073709551615.blk", UINT64_MAX},
      {"18446744073709551616.blk", std::nullopt},
      {"-1.blk", std::nullopt},
      {"+.blk", std::nullopt},
      {".blk", std::nullopt},
      {"x.blk", std::nullopt},
      {"1x.blk", std::nullopt},
      {"12.blk.tmp", std::nullopt},
      {"12.345.tmp", std::nullopt},
      {"12.BLK", std::nullopt},
  };
  for (const auto& [name, block] : cases) EXPECT_EQ(BlockDir::parse_file_name(name), block) << name;
  EXPECT_EQ(BlockDir::file_name(7), "7.blk");

  // Files the scan indexes, and files it leaves alone.
  TempDir dir;
  auto client = std::make_shared<MemoryClient>(20 * kB);
  std::string sub;
  {
    BlockCache cache(client, "", 20 * kB, 1 << 30, dir.path());
    sub = cache.disk_dir();
  }
  for (const char* name : {"+12.blk", "007.blk", "-1.blk", "x.blk", "12.blk.tmp"}) {
    std::ofstream(fs::path(sub) / name) << std::string(10, 'z');
  }
  BlockCache cache(client, "", 20 * kB, 1 << 30, dir.path());
  EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{7, 12}));
  EXPECT_EQ(cache.stats().disk_used, 20u);
  // Block 7's file has the wrong length for block 7: it is fetched instead.
  EXPECT_EQ(cache.read(7 * kB, 4), client->slice(7 * kB, 4));
  EXPECT_EQ(client->requests_of(7), 1);
}

TEST(BlockCache, ConcurrentReadersSeeTheObject) {
  for (bool with_disk : {false, true}) {
    TempDir dir;
    auto client = std::make_shared<MemoryClient>(16 * kB + 333);
    const uint64_t size = client->object.size();
    std::optional<std::string> cache_dir;
    if (with_disk) cache_dir = dir.path();
    // Budgets far below the object keep eviction and spilling busy.
    BlockCache cache(client, "", size, with_disk ? 6 * kB : 4 * kB, cache_dir, 3 * kB);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (int i = 0; i < 150; ++i) {
          uint64_t off = rng() % size;
          uint64_t len = 1 + rng() % (3 * kB);
          std::optional<Bytes> got = cache.read(off, len);
          if (!got || *got != client->slice(off, std::min(len, size - off))) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "with_disk=" << with_disk;
    BlockCache::Stats st = cache.stats();
    EXPECT_LE(st.ram_used, st.ram_budget);
    if (with_disk) {
      EXPECT_LE(st.disk_used, st.disk_budget);
      uint64_t on_disk = 0;
      for (const auto& e : fs::directory_iterator(cache.disk_dir())) on_disk += e.file_size();
      EXPECT_EQ(on_disk, st.disk_used);
    }
  }
}

TEST(BlockCache, AnExceptionInsideAReadPoisonsTheCache) {
  auto client = std::make_shared<MemoryClient>(2 * kB);
  BlockCache cache(client, "", 2 * kB, 1 << 30, std::nullopt);
  EXPECT_TRUE(cache.read(0, 1));
  client->throw_on_next = true;
  EXPECT_THROW(cache.read(kB, 1), std::runtime_error);
  // Every later read answers none without calling the client.
  int before = client->total_requests();
  EXPECT_EQ(cache.read(0, 1), std::nullopt);
  EXPECT_EQ(cache.read(kB, 1), std::nullopt);
  EXPECT_EQ(client->total_requests(), before);
}

// Each answer takes a moment, as over a network; counts the GETs in flight at once and the
// byte ranges asked for.
class SlowClient : public MemoryClient {
 public:
  // Where GETs in flight are counted, each takes long enough to meet the next under load.
  explicit SlowClient(uint64_t size, int delay_ms = 2) : MemoryClient(size), delay_ms_(delay_ms) {}
  ObjectResult get_range(const ObjectPath& path, uint64_t begin, uint64_t end) override {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    ObjectResult r = MemoryClient::get_range(path, begin, end);
    --in_flight;
    std::lock_guard lock(ranges_mu);
    ranges.emplace_back(begin, end);
    return r;
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex ranges_mu;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

 private:
  int delay_ms_;
};

TEST(BlockCache, ACachedReadDoesNotWaitForAFetchInFlight) {
  auto client = std::make_shared<SlowClient>(8 * kB, 500);
  BlockCache cache(client, "", client->object.size(), 1 << 30, std::nullopt);
  ASSERT_EQ(cache.read(0, 10), client->slice(0, 10));
  std::optional<Bytes> far;
  std::thread slow([&] { far = cache.read(5 * kB, 10); });
  while (client->in_flight.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Block 0 is held: its read answers while block 5's GET is still out.
  EXPECT_EQ(cache.read(0 * kB + 3, 10), client->slice(3, 10));
  EXPECT_EQ(client->in_flight.load(), 1);
  slow.join();
  EXPECT_EQ(far, client->slice(5 * kB, 10));
}

TEST(BlockCache, AReaderInOrderIsReadAheadInParallelRanges) {
  auto client = std::make_shared<SlowClient>(900 * kB + 100, 40);
  const uint64_t size = client->object.size();
  BlockCache cache(client, "", size, 1 << 30, std::nullopt);
  for (uint64_t off = 0; off < size; off += 4000) {
    ASSERT_EQ(cache.read(off, 4000), client->slice(off, std::min<uint64_t>(4000, size - off)));
  }
  // Every byte was asked for exactly once: no block fetched twice, none skipped.
  std::sort(client->ranges.begin(), client->ranges.end());
  uint64_t covered = 0;
  for (const auto& [begin, end] : client->ranges) {
    EXPECT_EQ(begin, covered);
    covered = end;
  }
  EXPECT_EQ(covered, size);
  // Three blocks one by one, then large ranges, several at once.
  EXPECT_LT(client->ranges.size(), 20u);
  EXPECT_GT(client->max_in_flight.load(), 1);
  // Later reads are served from the cache.
  size_t before = client->ranges.size();
  EXPECT_EQ(cache.read(150 * kB, 10), client->slice(150 * kB, 10));
  EXPECT_EQ(client->ranges.size(), before);
}

TEST(BlockCache, ReadAheadStaysWithinTheBudget) {
  for (uint64_t budget_blocks : {2, 3, 8, 40}) {
    auto client = std::make_shared<SlowClient>(120 * kB);
    const uint64_t size = client->object.size();
    BlockCache cache(client, "", size, budget_blocks * kB, std::nullopt);
    for (uint64_t off = 0; off < size; off += kB / 2) {
      ASSERT_EQ(cache.read(off, kB / 2), client->slice(off, kB / 2)) << budget_blocks;
      ASSERT_LE(cache.stats().ram_used, budget_blocks * kB) << budget_blocks;
    }
    for (const auto& [begin, end] : client->ranges) {
      EXPECT_LE(end - begin, std::max<uint64_t>(1, budget_blocks / 2) * kB) << budget_blocks;
    }
  }
}

TEST(BlockCache, PrefetchAllFetchesWhatHalfTheBudgetHoldsInParallel) {
  for (uint64_t budget_blocks : {0, 1, 6, 40, 1000}) {
    auto client = std::make_shared<SlowClient>(300 * kB + 7, budget_blocks == 1000 ? 40 : 2);
    const uint64_t size = client->object.size();
    BlockCache cache(client, "", size, budget_blocks * kB, std::nullopt);
    cache.read(5 * kB, 1);  // a block held already is not fetched again
    cache.prefetch_all();
    const uint64_t expect = std::min<uint64_t>(301, budget_blocks / 2);
    std::vector<uint64_t> held = cache.ram_blocks();
    for (uint64_t b = 0; b < expect; ++b) {
      EXPECT_TRUE(std::binary_search(held.begin(), held.end(), b)) << budget_blocks << " " << b;
    }
    EXPECT_LE(cache.stats().ram_used, std::max<uint64_t>(budget_blocks, 1) * kB) << budget_blocks;
    uint64_t bytes = 0;
    for (const auto& [begin, end] : client->ranges) {
      if (begin != 5 * kB) {
        EXPECT_FALSE(begin < 6 * kB && end > 5 * kB) << "block 5 fetched twice";
      }
      bytes += end - begin;
    }
    EXPECT_LE(bytes, (expect + 1) * kB) << budget_blocks;
    // What was fetched is served as the object holds it, with no further request.
    size_t before = client->ranges.size();
    for (uint64_t b = 0; b < expect; ++b) {
      const uint64_t len = std::min<uint64_t>(9, size - b * kB - 3);
      ASSERT_EQ(cache.read(b * kB + 3, 9), client->slice(b * kB + 3, len));
    }
    EXPECT_EQ(client->ranges.size(), before) << budget_blocks;
    if (budget_blocks == 1000) {
      EXPECT_GT(client->max_in_flight.load(), 1);
    }
  }
}

TEST(BlockCache, ReadersOutOfOrderFetchOneBlockAtATime) {
  auto client = std::make_shared<SlowClient>(64 * kB);
  BlockCache cache(client, "", client->object.size(), 1 << 30, std::nullopt);
  // Every block once, each seven blocks after the one before (modulo the object).
  for (uint64_t i = 0; i < 64; ++i) {
    const uint64_t b = i * 7 % 64;
    ASSERT_EQ(cache.read(b * kB + 5, 10), client->slice(b * kB + 5, 10));
  }
  EXPECT_EQ(client->ranges.size(), 64u);
  for (const auto& [begin, end] : client->ranges) EXPECT_EQ(end - begin, kB);
}

}  // namespace
}  // namespace qv
