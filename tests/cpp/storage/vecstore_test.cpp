#include "storage/vecstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using qv::testing::read_file;
using qv::testing::TempDir;
using qv::testing::write_file;
using Vec = std::vector<float>;

std::string record(uint64_t id, const Vec& v, uint16_t dim_field = 0) {
  std::string r;
  append_u64_le(r, id);
  append_u16_le(r, dim_field ? dim_field : static_cast<uint16_t>(v.size()));
  append_u16_le(r, 0);
  for (float x : v) append_f32_le(r, x);
  return r;
}

std::map<uint64_t, Vec> collect(const VectorStore& s) {
  std::map<uint64_t, Vec> out;
  for (auto [id, v] : s.ids()) out[id] = Vec(v.begin(), v.end());
  return out;
}

TEST(VectorStore, NewFileIsCreatedEmpty) {
  TempDir dir;
  VectorStore s = VectorStore::open(dir.path(), "emb");
  EXPECT_EQ(s.kind(), VectorStore::Kind::Disk);
  EXPECT_EQ(s.path(), dir.file("vectors_emb.bin"));
  EXPECT_TRUE(std::filesystem::exists(s.path()));
  EXPECT_EQ(s.dim(), 0);
  EXPECT_EQ(s.end(), 0u);
  EXPECT_FALSE(s.has_mapping());
  EXPECT_TRUE(s.ids().empty());
  EXPECT_FALSE(s.get(1));
}

TEST(VectorStore, WritesReadsAndReopens) {
  TempDir dir;
  {
    VectorStore s = VectorStore::open(dir.path(), "emb");
    s.put(7, {1.0f, 2.0f, 3.0f});
    s.put(8, {4.0f, 5.0f, 6.0f});
    s.put(7, {-1.0f, -2.0f, -3.5f});  // supersedes the first record
    EXPECT_EQ(s.dim(), 3);
    EXPECT_EQ(s.end(), 3 * 24u);
    EXPECT_EQ(*s.get(7), (Vec{-1.0f, -2.0f, -3.5f}));
    EXPECT_EQ(s.size(), 2u);
  }
  std::string file = read_file(dir.file("vectors_emb.bin"));
  EXPECT_EQ(file, record(7, {1, 2, 3}) + record(8, {4, 5, 6}) + record(7, {-1, -2, -3.5f}));

  VectorStore s = VectorStore::open(dir.path(), "emb");
  EXPECT_EQ(s.dim(), 3);
  EXPECT_EQ(s.offsets().size(), 2u);
  EXPECT_EQ(s.offsets().at(7), 48u);
  EXPECT_EQ(*s.get(7), (Vec{-1.0f, -2.0f, -3.5f}));
  EXPECT_TRUE(s.has_mapping());
  EXPECT_EQ(collect(s), (std::map<uint64_t, Vec>{{7, {-1, -2, -3.5f}}, {8, {4, 5, 6}}}));
}

TEST(VectorStore, IdsSeeAppendsOnlyAfterRemap) {
  TempDir dir;
  {
    VectorStore s = VectorStore::open(dir.path(), "v");
    s.put(1, {1, 1});
  }
  VectorStore s = VectorStore::open(dir.path(), "v");
  s.put(2, {2, 2});
  s.put(1, {3, 3});
  // get reads the file at once; ids reads the mapping, which still holds the old records.
  EXPECT_EQ(*s.get(2), (Vec{2, 2}));
  EXPECT_EQ(*s.get(1), (Vec{3, 3}));
  EXPECT_EQ(collect(s), (std::map<uint64_t, Vec>{}));  // id 1's valid record lies past it
  s.remap();
  EXPECT_EQ(collect(s), (std::map<uint64_t, Vec>{{1, {3, 3}}, {2, {2, 2}}}));
  EXPECT_EQ(s.mapping().size(), s.end());
}

// A put remaps after each append; the mapping reaches past the file's end, and what the
// appends write there must show through it, across the mappings made as the file outgrows them.
TEST(VectorStore, RemapAfterEachAppendSeesEveryRecord) {
  TempDir dir;
  VectorStore s = VectorStore::open(dir.path(), "v");
  constexpr size_t kDim = 250;  // 1,012-byte records: a few thousand outgrow 1 and 2 MiB
  auto vec_of = [](uint64_t id) {
    Vec v(kDim);
    for (size_t j = 0; j < kDim; ++j) v[j] = static_cast<float>(id * 1000 + j);
    return v;
  };
  constexpr uint64_t kCount = 3000;
  for (uint64_t id = 1; id <= kCount; ++id) {
    s.put(id, vec_of(id));
    EXPECT_FALSE(s.vector_of(id));  // appended past the mapped bytes until the remap
    s.remap();
    ASSERT_EQ(s.mapping().size(), s.end());
    const auto got = s.vector_of(id);
    ASSERT_TRUE(got) << id;
    ASSERT_TRUE(std::ranges::equal(*got, vec_of(id))) << id;
  }
  // Earlier records read the same through the last mapping, and the file holds the records
  // alone.
  for (uint64_t id = 1; id <= kCount; id += 97) {
    ASSERT_TRUE(std::ranges::equal(*s.vector_of(id), vec_of(id))) << id;
  }
  EXPECT_EQ(collect(s).size(), kCount);
  EXPECT_EQ(std::filesystem::file_size(s.path()), s.end());
  EXPECT_EQ(s.end(), kCount * (12 + 4 * kDim));
}

TEST(VectorStore, OpenCutsATornOrBrokenTail) {
  struct Case {
    const char* what;
    std::string tail;
  } cases[] = {
      {"cut record", record(3, {9, 9}).substr(0, 15)},
      {"cut header", record(3, {9, 9}).substr(0, 5)},
      {"zero dimension", record(3, {}, 0) + record(4, {9, 9})},
      {"record past the end", record(3, {9, 9}, 500)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string whole = record(1, {1, 2}) + record(2, {3, 4});
    write_file(dir.file("vectors_f.bin"), whole + c.tail);
    {
      VectorStore s = VectorStore::open(dir.path(), "f");
      EXPECT_EQ(s.end(), whole.size()) << c.what;
      EXPECT_EQ(collect(s), (std::map<uint64_t, Vec>{{1, {1, 2}}, {2, {3, 4}}})) << c.what;
      EXPECT_FALSE(s.get(3)) << c.what;
      EXPECT_EQ(std::filesystem::file_size(dir.file("vectors_f.bin")), whole.size()) << c.what;
      s.put(5, {5, 5});
    }
    // What was appended after the cut is found by the next scan.
    VectorStore s = VectorStore::open(dir.path(), "f");
    EXPECT_EQ(*s.get(5), (Vec{5, 5})) << c.what;
    EXPECT_EQ(s.size(), 3u) << c.what;
  }
}

TEST(VectorStore, RecordsOfAnotherDimensionAreNotServed) {
  TempDir dir;
  write_file(dir.file("vectors_f.bin"),
             record(1, {1, 2}) + record(2, {1, 2, 3}) + record(3, {5, 6}));
  VectorStore s = VectorStore::open(dir.path(), "f");
  EXPECT_EQ(s.dim(), 2);
  EXPECT_FALSE(s.get(2));
  EXPECT_EQ(*s.get(3), (Vec{5, 6}));
  EXPECT_EQ(collect(s).size(), 2u);
}

TEST(VectorStore, RefusesVectorsItCannotHold) {
  TempDir dir;
  for (bool disk : {true, false}) {
    VectorStore s = disk ? VectorStore::open(dir.path(), "f") : VectorStore::in_memory();
    EXPECT_THROW(s.put(1, {}), IoError);
    EXPECT_THROW(s.put(1, Vec(65536, 1.0f)), IoError);
    s.put(1, {1, 2, 3});
    EXPECT_THROW(s.check_vector(Vec{1, 2}), IoError);
    EXPECT_THROW(s.put(2, {1, 2, 3, 4}), IoError);
    EXPECT_FALSE(s.get(2));
    EXPECT_EQ(s.size(), 1u);
  }
  // The refusals wrote nothing.
  EXPECT_EQ(std::filesystem::file_size(dir.file("vectors_f.bin")), 24u);
  // The length is the held vectors': with none left, any length is taken and then holds.
  for (bool disk : {true, false}) {
    VectorStore s = disk ? VectorStore::open(dir.path(), "g") : VectorStore::in_memory();
    s.put(1, {1, 2, 3});
    s.remove(1);
    s.put(2, {4, 5});
    s.remap();
    EXPECT_EQ(s.dim(), 2);
    EXPECT_EQ(*s.get(2), (Vec{4, 5}));
    ASSERT_EQ(collect(s).size(), 1u);
    EXPECT_THROW(s.put(3, {1, 2, 3}), IoError);
  }
  // The largest dimension a record can count is accepted.
  VectorStore big = VectorStore::open(dir.path(), "big");
  big.put(1, Vec(65535, 0.5f));
  EXPECT_EQ(big.get(1)->size(), 65535u);
}

TEST(VectorStore, FieldNamesBecomeOneFileInTheDirectory) {
  TempDir dir;
  // Empty, NUL and names too long once encoded are refused; the rest become one file name
  // each: plain when made of letters, digits, '_' and '-', else hex behind '~'.
  for (std::string bad : {std::string(), std::string("a\0b", 3), std::string(240, 'x'),
                          std::string(120, '.')}) {
    EXPECT_THROW(check_vector_field_name(bad), IoError) << bad;
    EXPECT_THROW(VectorStore::open(dir.path(), bad), IoError) << bad;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"emb", "vectors_emb.bin"},
      {"A-z_09", "vectors_A-z_09.bin"},
      {"a/b", "vectors_~612f62.bin"},
      {"../x", "vectors_~2e2e2f78.bin"},
      {".", "vectors_~2e.bin"},
      {"a b", "vectors_~612062.bin"},
      {"\xc3\xa9", "vectors_~c3a9.bin"},
      {std::string(239, 'x'), "vectors_" + std::string(239, 'x') + ".bin"},
  };
  for (const auto& [field, file] : cases) {
    EXPECT_EQ(vector_file_name(field), file);
    check_vector_field_name(field);
    VectorStore s = VectorStore::open(dir.path(), field);
    EXPECT_TRUE(std::filesystem::exists(dir.file(file))) << field;
    EXPECT_EQ(parse_vector_file_name(file), field);
  }
  // Nothing else reads as a vector file: no name, a bad or odd hex part, a plain name in hex,
  // a temporary file.
  for (std::string_view other : {"vectors_.bin", "vectors_~.bin", "vectors_~6.bin",
                                 "vectors_~zz.bin", "vectors_~656d62.bin", "vectors_a.bin.tmp",
                                 "vectors_a.b.bin"}) {
    EXPECT_FALSE(parse_vector_file_name(other)) << other;
  }
}

TEST(VectorStore, InMemoryStore) {
  VectorStore s = VectorStore::in_memory();
  EXPECT_EQ(s.kind(), VectorStore::Kind::Memory);
  s.put(1, {1, 2});
  s.put(2, {3, 4});
  s.put(1, {5, 6});
  s.remap();  // nothing to do
  EXPECT_EQ(*s.get(1), (Vec{5, 6}));
  EXPECT_FALSE(s.get(3));
  EXPECT_EQ(collect(s), (std::map<uint64_t, Vec>{{1, {5, 6}}, {2, {3, 4}}}));
}

TEST(VectorStore, WorksWithoutAMapping) {
  TempDir dir;
  {
    VectorStore s = VectorStore::open(dir.path(), "f");
    s.put(1, {1, 2});
  }
  MappedFile::RefuseForTesting refuse;
  VectorStore s = VectorStore::open(dir.path(), "f");
  EXPECT_FALSE(s.has_mapping());
  EXPECT_EQ(*s.get(1), (Vec{1, 2}));  // the scan read the headers from the file
  EXPECT_TRUE(s.ids().empty());
  s.remap();
  EXPECT_TRUE(s.ids().empty());
}

TEST(VectorStore, FailedWriteIsFatalAndChangesNothing) {
  TempDir dir;
  // /dev/full accepts the open and refuses every write with ENOSPC.
  std::filesystem::create_symlink("/dev/full", dir.file("vectors_full.bin"));
  VectorStore s = VectorStore::open(dir.path(), "full");
  try {
    s.put(1, {1, 2});
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("quorvel: vector disk write failed: "))
        << e.what();
  }
  EXPECT_EQ(s.end(), 0u);
  EXPECT_EQ(s.dim(), 0);
  EXPECT_FALSE(s.get(1));
}

}  // namespace
}  // namespace qv
