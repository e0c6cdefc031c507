// "vecidx.bin": crafted files load whole or not at all and never read out of bounds; the
// checkpoint keeps a file in use byte for byte, trims it, or drops it once stale.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/errors.h"
#include "core/database.h"
#include "persist/vecidx_file.h"
#include "vector/compact.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds the bytes of one index entry from plain fields. Nothing is checked, so a test can spoil
// one field and leave the rest valid. The defaults describe three nodes with two-byte codes, entry
// node 0 and one level above the base.
struct Blob {
  uint32_t dim = 2;
  uint32_t entry = 0;
  uint32_t top = 1;
  std::vector<uint64_t> ids = {100, 200, 300};
  // Node i owns links[offsets[i]] up to, but not including, links[offsets[i + 1]]. Here node 0
  // gets {1, 2}, node 1 gets {0} and node 2 gets {0}. There is one offset more than nodes, and the
  // last equals the number of links.
  std::vector<uint32_t> offsets = {0, 2, 3, 4};
  std::vector<uint32_t> links = {1, 2, 0, 0};
  // node -> lists of levels 1..K
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint32_t>>>> upper = {{0, {{1}}},
                                                                               {1, {{0}}}};

  std::string bytes() const {
    std::string out;
    append_u32_le(out, dim);
    // The float's bit pattern is written as an integer, so it reads back exactly and in a fixed
    // byte order.
    append_u32_le(out, std::bit_cast<uint32_t>(-1.0f));
    append_u32_le(out, std::bit_cast<uint32_t>(0.01f));
    append_u32_le(out, entry);
    append_u32_le(out, top);
    // Five 4-byte fields come before it, so the node count sits at bytes 20 to 27 of the blob; the
    // "huge N" case below overwrites exactly these.
    append_u64_le(out, ids.size());
    // The codes simply count up through the nodes: with dim 2, byte 1 of node 1 is 1 * 2 + 1 = 3.
    for (size_t i = 0; i < ids.size() * dim; ++i) out += static_cast<char>(i);
    for (uint64_t id : ids) append_u64_le(out, id);
    for (uint32_t o : offsets) append_u32_le(out, o);
    append_u64_le(out, links.size());
    for (uint32_t l : links) append_u32_le(out, l);
    append_u32_le(out, static_cast<uint32_t>(upper.size()));
    for (const auto& [node, levels] : upper) {
      append_u32_le(out, node);
      // The number of levels takes a single byte, so a record can describe at most 255.
      out += static_cast<char>(levels.size());
      for (const auto& list : levels) {
        append_u32_le(out, static_cast<uint32_t>(list.size()));
        for (uint32_t x : list) append_u32_le(out, x);
      }
    }
    return out;
  }
};

// Eight bytes of magic, the entry count at offset 8, then for each entry a 2-byte name length, the
// name and the blob. No blob length is stored: where the next entry starts follows only from
// decoding the current one.
std::string file_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "QVVEC001";
  append_u32_le(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [name, blob] : entries) {
    append_u16_le(out, static_cast<uint16_t>(name.size()));
    out += name + blob;
  }
  return out;
}

class VecidxFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_vecidx_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Created here because these tests write the file before any database opens the directory.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file() const { return (dir_ / "vecidx.bin").string(); }
  // The temporary stream replaces the old contents and is closed at the end of the statement, so
  // the bytes are on file before anyone reads them.
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What read_vector_index_file makes of these bytes: the names it loaded.
  std::vector<std::string> load(const std::string& bytes) {
    write(bytes);
    // A new database for each call, so names from an earlier load can't be mistaken for this
    // one's.
    Database db;
    read_vector_index_file(db, file());
    std::vector<std::string> names;
    for (const auto& [n, i] : db.compact_vector_indexes) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(VecidxFile, ValidFileDecodesAndAnswersNeighbours) {
  Blob b;
  write(file_of({{"emb", b.bytes()}}));
  Database db;
  read_vector_index_file(db, file());
  ASSERT_TRUE(db.compact_vector_indexes.contains("emb"));
  const CompactVectorIndex& x = db.compact_vector_indexes.find("emb")->second;
  EXPECT_EQ(x.size(), 3u);
  EXPECT_EQ(x.dim(), 2u);
  EXPECT_EQ(x.quant_min(), -1.0f);
  EXPECT_EQ(x.top_level(), 1u);
  EXPECT_EQ(x.id(2), 300u);
  EXPECT_EQ(x.code(1)[1], 3);
  EXPECT_EQ(x.neighbours(0, 0), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(x.neighbours(2, 0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(x.neighbours(1, 1), (std::vector<uint32_t>{0}));
  // Level, record and node out of range all give an empty list, so callers need no check of their
  // own before asking.
  EXPECT_TRUE(x.neighbours(1, 3).empty());   // fewer levels than asked
  EXPECT_TRUE(x.neighbours(2, 1).empty());   // no upper record
  EXPECT_TRUE(x.neighbours(99, 0).empty());  // no such node
  EXPECT_EQ(db.vecidx_file_entries, 1u);
}

TEST_F(VecidxFile, CraftedFilesLoadWholeOrNotAtAll) {
  Blob ok;
  Blob empty;
  empty.ids = {};
  empty.offsets = {0};
  empty.links = {};
  empty.upper = {};
  // 20 bytes of fixed fields, 8 for the node count, 4 for the single offset, 8 for the link count
  // and 4 for the record count. The case cut to 43 bytes below is thus one byte short.
  ASSERT_EQ(empty.bytes().size(), 44u);
  Blob k0 = ok;
  k0.upper = {{2, {}}};  // a record without levels is valid
  // Applies one change to a copy of the valid blob, so each case differs from it in a single
  // respect.
  auto with = [&](auto change) {
    Blob b = ok;
    change(b);
    return b.bytes();
  };
  using Names = std::vector<std::string>;
  const std::string valid = file_of({{"a", ok.bytes()}, {"b", empty.bytes()}, {"c", k0.bytes()}});
  EXPECT_EQ(load(valid), (Names{"a", "b", "c"}));
  EXPECT_EQ(load(file_of({})), Names{});
  // Strings that begin with "QVVEC" are whole files; the others are blobs that the loop places
  // behind a valid entry. The bad values lie just past the limit or further: with nodes 0 to 2,
  // entry 3 is the first invalid one, and offset 5 exceeds the 4 links.
  const std::pair<const char*, std::string> refused[] = {
      {"short", std::string("QVVEC00")},
      {"magic", "QVVEC002" + valid.substr(8)},
      {"cut", valid.substr(0, valid.size() - 1)},
      {"cut empty blob", file_of({{"a", empty.bytes().substr(0, 43)}})},
      {"count past entries", file_of({{"a", ok.bytes()}}).replace(8, 1, "\x02")},
      {"name not UTF-8", file_of({{"\xff", ok.bytes()}})},
      {"entry node", with([](Blob& b) { b.entry = 3; })},
      {"link", with([](Blob& b) { b.links[1] = 3; })},
      {"decreasing offsets", with([](Blob& b) { b.offsets = {0, 3, 2, 4}; })},
      {"offset past T", with([](Blob& b) { b.offsets = {0, 2, 3, 5}; })},
      {"record key", with([](Blob& b) { b.upper[0].first = 7; })},
      {"upper link", with([](Blob& b) { b.upper[1].second[0][0] = 9; })},
      {"huge N", with([](Blob& b) { b.ids.resize(1); }).replace(20, 8, std::string(8, '\xff'))},
  };
  for (const auto& [what, bytes] : refused) {
    // A bad blob spoils the entries before it too.
    std::string f = bytes.starts_with("QVVEC") ? bytes : file_of({{"a", ok.bytes()}, {"z", bytes}});
    // Not even the valid entry "a" may remain, so nothing can be published before the whole file
    // has been decoded.
    EXPECT_EQ(load(f), Names{}) << what;
  }
  // A repeated name: the later entry wins.
  write(file_of({{"a", ok.bytes()}, {"a", empty.bytes()}}));
  Database db;
  read_vector_index_file(db, file());
  // The second blob has no nodes, the first has three, so size 0 shows which one was kept.
  EXPECT_EQ(db.compact_vector_indexes.find("a")->second.size(), 0u);
}

TEST_F(VecidxFile, RandomDamageNeverCrashes) {
  const std::string valid = file_of({{"a", Blob{}.bytes()}, {"b", Blob{}.bytes()}});
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  for (int round = 0; round < 1000; ++round) {
    std::string f = valid;
    // Changes one to four bytes, all past the first eight: with the magic intact, the damage gets
    // beyond the first check and into the decoding.
    for (int k = 0, n = 1 + rng() % 4; k < n; ++k) f[8 + rng() % (f.size() - 8)] = char(rng());
    // A quarter of the rounds also cut the file, to at least 8 bytes and always less than its full
    // length.
    if (rng() % 4 == 0) f.resize(8 + rng() % (f.size() - 8));
    write(f);
    Database db;
    read_vector_index_file(db, file());
    for (const auto& [name, x] : db.compact_vector_indexes) {
      for (uint32_t i = 0; i < x.size(); ++i) {
        // Asks beyond the one upper level of the undamaged blobs, so levels that a node lacks are
        // queried too.
        for (uint64_t l = 0; l <= 3; ++l) {
          // Damage may still yield a file that loads. Whatever loads must name only nodes that
          // exist, since a neighbour is used as an index into the same arrays.
          for (uint32_t nb : x.neighbours(i, l)) ASSERT_LT(nb, x.size());
        }
      }
    }
  }
}

TEST_F(VecidxFile, CheckpointKeepsTrimsOrDropsTheFile) {
  const std::string path = dir_.string();
  {
    // Gives the directory a checkpoint holding vectors for "a" and "b". The crafted index file is
    // put beside it only after this database is closed.
    auto db = Database::open(path, OpenConfig::for_path());
    db->put("c/1", R"({"_collection":"c"})");
    db->put_vector("c/1", "a", std::vector<float>{1, 2});
    db->put_vector("c/1", "b", std::vector<float>{5, 6});
    db->checkpoint();
  }
  Blob b;
  const std::string two = file_of({{"a", b.bytes()}, {"b", b.bytes()}});
  write(two);
  {
    // All entries in use: kept byte for byte; another field's put changes nothing of it.
    auto db = Database::open(path, OpenConfig::for_paged());
    ASSERT_EQ(db->compact_vector_indexes.size(), 2u);
    db->put_vector("x", "other", std::vector<float>{1});
    db->checkpoint();
    EXPECT_EQ(read(), two);
    EXPECT_FALSE(fs::exists(dir_ / "vecidx.bin.tmp"));
    // A put on "a" drops its index; the file keeps only "b", its bytes copied.
    db->put_vector("c/1", "a", std::vector<float>{3, 4});
    EXPECT_FALSE(db->compact_vector_indexes.contains("a"));
    db->checkpoint();
    // The entry count drops to 1, while the bytes of "b" stay those of the original entry.
    EXPECT_EQ(read(), file_of({{"b", b.bytes()}}));
  }
  {
    auto db = Database::open(path, OpenConfig::for_paged());
    ASSERT_EQ(db->compact_vector_indexes.size(), 1u);
    db->apply_remove("c/1");  // a removal on the field drops its index as a put does
    EXPECT_TRUE(db->compact_vector_indexes.empty());
    db->checkpoint();
    // With no entry left the file is deleted, not rewritten with a count of zero.
    EXPECT_FALSE(fs::exists(dir_ / "vecidx.bin"));
  }
}

TEST_F(VecidxFile, IndexDroppedByALoggedPutStaysDropped) {
  const std::string path = dir_.string();
  {
    auto db = Database::open(path, OpenConfig::for_path());
    db->put("c/1", R"({"_collection":"c"})");
    db->put_vector("c/1", "a", std::vector<float>{1, 2});
    db->checkpoint();
  }
  Blob b;
  write(file_of({{"a", b.bytes()}}));
  {
    // The put reaches the vector file and the log; no checkpoint follows.
    auto db = Database::open(path, OpenConfig::for_paged());
    ASSERT_TRUE(db->compact_vector_indexes.contains("a"));
    // From here the index file on disk is stale: it still holds "a", while the index in memory is
    // gone. Only the log records why.
    db->put_vector("c/1", "a", std::vector<float>{3, 4});
    EXPECT_FALSE(db->compact_vector_indexes.contains("a"));
  }
  {
    // The replay of that put drops the index the file still holds, and the checkpoint
    // removes the file.
    auto db = Database::open(path, OpenConfig::for_paged());
    EXPECT_FALSE(db->compact_vector_indexes.contains("a"));
    db->checkpoint();
    EXPECT_FALSE(fs::exists(dir_ / "vecidx.bin"));
  }
  auto db = Database::open(path, OpenConfig::for_paged());
  EXPECT_TRUE(db->compact_vector_indexes.empty());
  // Dropping the index must not cost the vector: the value of the logged put is returned, not the
  // {1, 2} of the first checkpoint.
  EXPECT_EQ(db->get_vector("c/1", "a"), (std::vector<float>{3, 4}));
}

}  // namespace
}  // namespace qv
