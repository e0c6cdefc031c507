/*
 * Checks the index file that leads from a field's value to a list of ids: its exact bytes, its
 * file names, and lookups, ranges and walks over it. Most tests encode sample entries, write them
 * to a temporary file and open it either mapped or held in memory, and both ways must give the
 * same answers. A file without a usable header opens as nothing, while a record pointing outside
 * the file fails with IoError when it is read.
 */
#include "storage/fieldstore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using qv::testing::bytes;
using qv::testing::TempDir;
using qv::testing::write_file;
using K = FieldIndexKey;
using B = FieldIndexBound;
using Ids = std::vector<uint64_t>;

// Keys in ascending order, with their lists: entry i holds ids 10i and 10i + 1 (the first,
// Null, holds one id; the last a list in the order given, unsorted).
std::vector<FieldIndexEntry> sample_entries() {
  // The order is Null, booleans, numbers, strings. Among numbers -0.0 comes before 0.0 and this
  // NaN after the rest; strings go by their bytes, so "é", which starts with 0xC3, follows "b".
  // Expected positions in the tests count from this list.
  std::vector<K> keys = {
      K::null(),
      K::of_bool(false),
      K::of_bool(true),
      K::of_number(-INFINITY),
      K::of_number(-1.5),
      K::of_number(-0.0),
      K::of_number(0.0),
      K::of_number(2.0),
      K::of_number(std::numeric_limits<double>::quiet_NaN()),
      K::of_str(""),
      K::of_str("a"),
      K::of_str("ab"),
      K::of_str("b"),
      K::of_str("é"),
  };
  std::vector<FieldIndexEntry> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    Ids ids = i == 0 ? Ids{1} : Ids{10 * i, 10 * i + 1};
    out.emplace_back(keys[i], ids);
  }
  // Unsorted and with a repeat, so a reader or writer that sorted or merged ids would be noticed.
  out.back().second = {99, 3, 99};
  return out;
}

// Runs its tests on both ways of reading a file; open_bytes also checks that the way asked for was
// the one taken.
class FieldIndexFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // The file opened mapped, or (with the parameter set) with mapping refused.
  FieldIndexFile open_bytes(const std::string& data) {
    std::string path = dir_.file("idx.bin");
    write_file(path, data);
    // The guard is built just for the in-memory run and stays alive across the open below, then
    // ends with this function.
    std::optional<MappedFile::RefuseForTesting> refuse;
    if (GetParam()) refuse.emplace();
    auto f = FieldIndexFile::open(path);
    EXPECT_TRUE(f);
    EXPECT_EQ(f->is_mapped(), !GetParam());
    return std::move(*f);
  }
  TempDir dir_;
};

TEST(FieldIndexFormat, SmallFileIsByteExact) {
  std::vector<FieldIndexEntry> e = {{K::of_bool(true), {5}}, {K::of_str("xy"), {7, 6}}};
  // The header is 8 magic bytes and an 8-byte count. An entry takes 24 bytes: key offset, key
  // length, list offset, list count. Two entries end at 16 + 48 = 64, and the 5 key bytes end at
  // 69, padded to 72 so the ids start on a multiple of 8.
  std::string want(kFieldIndexMagic);
  append_u64_le(want, 2);
  // Entries at 16; keys at 64 (2 + 3 bytes); lists at 72.
  append_u64_le(want, 64), append_u32_le(want, 2), append_u64_le(want, 72), append_u32_le(want, 1);
  append_u64_le(want, 66), append_u32_le(want, 3), append_u64_le(want, 80), append_u32_le(want, 2);
  // A key is a tag byte and its value; a string has no length of its own, since the entry holds
  // it.
  want += bytes({1, 1, 3, 'x', 'y', 0, 0, 0});
  append_u64_le(want, 5), append_u64_le(want, 7), append_u64_le(want, 6);
  EXPECT_EQ(encode_field_index_file(e), want);

  std::string num;
  encode_field_index_key(K::of_number(-0.0), num);
  EXPECT_EQ(num, bytes({2, 0, 0, 0, 0, 0, 0, 0, 0x80}));
  std::string null;
  encode_field_index_key(K::null(), null);
  EXPECT_EQ(null, bytes({0}));
}

TEST(FieldIndexFormat, FileNames) {
  EXPECT_EQ(field_index_file_name(42, "age"), "fieldidx_42_616765.bin");
  EXPECT_EQ(field_index_file_name(UINT64_MAX, "a_b/é"),
            "fieldidx_18446744073709551615_615f622fc3a9.bin");
  auto p = parse_field_index_file_name("fieldidx_42_616765.bin");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::make_pair(uint64_t{42}, std::string("age")));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_+7_C3A9.bin"),
            std::make_pair(uint64_t{7}, std::string("é")));
  for (const char* bad :
       {"fieldidx_42_61676.bin", "fieldidx_42_6167zz.bin", "fieldidx_+_61.bin",
        "fieldidx_-1_61.bin", "fieldidx_18446744073709551616_61.bin", "fieldidx_42_ff.bin",
        "fieldidx_4261.bin", "fieldidx_1.bin", "fieldidx_42_6167.bin.tmp", "other_42_61.bin"}) {
    EXPECT_FALSE(parse_field_index_file_name(bad)) << bad;
  }
  // Names that fit keep the hex form; a longer field is named by its hash, and two of them
  // get two names. Every name fits with its ".tmp" sibling.
  for (size_t len : {108u, 109u, 200u, 65535u}) {
    std::string name = field_index_file_name(UINT64_MAX, std::string(len, 'f'));
    EXPECT_LE(name.size() + 4, 255u) << len;
    // With a 20-digit id, 108 field bytes give 9 + 20 + 1 + 216 + 4 = 250, or 254 with ".tmp". One
    // byte more would make 256, past the limit of 255.
    EXPECT_EQ(name.find("_h") == std::string::npos, len == 108u) << name;
  }
  EXPECT_NE(field_index_file_name(1, std::string(200, 'f')),
            field_index_file_name(1, std::string(200, 'f') + "g"));
  EXPECT_FALSE(parse_field_index_file_name(field_index_file_name(1, std::string(200, 'f'))));
}

TEST_P(FieldIndexFileTest, LookupFindsEveryKeyAndOnlyThose) {
  auto entries = sample_entries();
  FieldIndexFile f = open_bytes(encode_field_index_file(entries));
  EXPECT_EQ(f.count(), entries.size());
  for (const auto& [key, ids] : entries) {
    auto got = f.lookup(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ids);
  }
  // -0.0 and +0.0 are distinct entries.
  EXPECT_EQ(*f.lookup(K::of_number(-0.0)), (Ids{50, 51}));
  EXPECT_EQ(*f.lookup(K::of_number(0.0)), (Ids{60, 61}));
  // These fall between stored keys, so the search must end on a neighbour and still say no: "aa"
  // lies between "a" and "ab", and "zz" between "b" and "é". The length 2 keeps the zero byte in
  // the last one.
  for (const K& missing : {K::of_number(1.0), K::of_number(INFINITY), K::of_str("aa"),
                           K::of_str("zz"), K::of_str(std::string("a\0", 2))}) {
    EXPECT_FALSE(f.lookup(missing));
  }
}

TEST_P(FieldIndexFileTest, Ranges) {
  auto entries = sample_entries();
  FieldIndexFile f = open_bytes(encode_field_index_file(entries));
  auto ids_of = [&](size_t from, size_t to) {  // entries [from, to)
    Ids out;
    for (size_t i = from; i < to; ++i)
      out.insert(out.end(), entries[i].second.begin(), entries[i].second.end());
    return out;
  };
  const size_t n = entries.size();
  // In the sample a is entry 10 and b entry 12. An absent bound lands on the nearest entry inside
  // the range: from -1.0 to "aa" starts at -0.0, entry 5, and ends after "a", giving [5, 11).
  const K a = K::of_str("a"), b = K::of_str("b"), last = entries.back().first;
  struct Case {
    const char* what;
    B lo, hi;
    Ids want;
  } cases[] = {
      {"everything", B::unbounded(), B::unbounded(), ids_of(0, n)},
      {"[a, b]", B::included(a), B::included(b), ids_of(10, 13)},
      {"(a, b)", B::excluded(a), B::excluded(b), ids_of(11, 12)},
      {"[a, b)", B::included(a), B::excluded(b), ids_of(10, 12)},
      {"(k, k)", B::excluded(a), B::excluded(a), {}},
      {"[k, k]", B::included(a), B::included(a), ids_of(10, 11)},
      {"lower above upper", B::included(b), B::included(a), {}},
      {"absent bounds", B::included(K::of_number(-1.0)), B::included(K::of_str("aa")),
       ids_of(5, 11)},
      {"numbers only", B::included(K::of_number(-INFINITY)), B::excluded(K::of_str("")),
       ids_of(3, 9)},
      {"(last, ...)", B::excluded(last), B::unbounded(), {}},
      {"(..., last]", B::unbounded(), B::included(last), ids_of(0, n)},
      {"(..., false]", B::unbounded(), B::included(K::of_bool(false)), ids_of(0, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(f.range(c.lo, c.hi), c.want) << c.what;
}

TEST_P(FieldIndexFileTest, WalksBothWays) {
  auto entries = sample_entries();
  FieldIndexFile f = open_bytes(encode_field_index_file(entries));
  auto up = f.entries(false);
  ASSERT_EQ(up.size(), entries.size());
  for (size_t i = 0; i < up.size(); ++i) {
    // NaN keys compare by their bits, so == works for every entry.
    EXPECT_EQ(up[i].first, entries[i].first) << i;
    EXPECT_EQ(up[i].second, entries[i].second) << i;
  }
  // Walking down reverses the entries but not the ids within one, so turning the outer list round
  // is enough to match.
  auto down = f.entries(true);
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(down, up);
}

TEST_P(FieldIndexFileTest, EmptyIndex) {
  std::string header(kFieldIndexMagic);
  append_u64_le(header, 0);
  FieldIndexFile f = open_bytes(header);
  EXPECT_EQ(f.count(), 0u);
  EXPECT_FALSE(f.lookup(K::null()));
  EXPECT_TRUE(f.range(B::unbounded(), B::unbounded()).empty());
  EXPECT_TRUE(f.range(B::included(K::null()), B::included(K::of_str("z"))).empty());
  EXPECT_TRUE(f.entries(false).empty());
  EXPECT_EQ(f.search(K::of_str("q")).index, 0u);
}

TEST_P(FieldIndexFileTest, LenientKeys) {
  // Stored keys: Bool as its tag byte alone, a 5-byte Number, tag 7, invalid UTF-8, and
  // an empty key.
  std::vector<std::string> raw = {bytes({1}), bytes({2, 0, 0, 0, 0}), bytes({7, 1}),
                                  bytes({3, 'a', 0xFF, 'b'}), ""};
  std::string file(kFieldIndexMagic);
  append_u64_le(file, raw.size());
  // Keys start right after the header and five entries, at 16 + 120 = 136.
  uint64_t key_at = 16 + 24 * raw.size();
  for (const auto& r : raw) {
    append_u64_le(file, key_at), append_u32_le(file, static_cast<uint32_t>(r.size()));
    append_u64_le(file, 0), append_u32_le(file, 0);
    key_at += r.size();
  }
  for (const auto& r : raw) file += r;
  FieldIndexFile f = open_bytes(file);
  EXPECT_EQ(f.key_at(0), K::of_bool(false));
  EXPECT_EQ(f.key_at(1), K::null());
  EXPECT_EQ(f.key_at(2), K::null());
  // The bad byte becomes U+FFFD. The literal is split because "b" would otherwise be read as a
  // further hex digit of the escape.
  EXPECT_EQ(f.key_at(3), K::of_str("a\xEF\xBF\xBD"
                                   "b"));
  EXPECT_EQ(f.key_at(4), K::null());
}

TEST_P(FieldIndexFileTest, RecordsOutsideTheFileAreRefused) {
  std::string good = encode_field_index_file(sample_entries());
  // N larger than the entry table.
  std::string big_n = good;
  // 2^60 entries of 24 bytes overflow a 64-bit size, so the table check must hold without that
  // product. Opening still succeeds; the reads throw.
  store_u64_le(big_n.data() + 8, uint64_t{1} << 60);
  {
    FieldIndexFile f = open_bytes(big_n);
    EXPECT_THROW(f.entries(false), IoError);
    EXPECT_THROW(f.lookup(K::of_str("zzz")), IoError);
    EXPECT_THROW(f.range(B::unbounded(), B::unbounded()), IoError);
  }
  // A key offset past the end of the file.
  std::string bad_key = good;
  store_u64_le(bad_key.data() + 16, UINT64_MAX - 1);
  EXPECT_THROW(open_bytes(bad_key).entries(false), IoError);
  // A list that runs past the end.
  std::string bad_list = good;
  // Bytes 20 to 23 of an entry are its list count; this is entry 0, the Null key, so just its list
  // is damaged.
  store_u32_le(bad_list.data() + 16 + 20, 0xFFFFFFFF);
  FieldIndexFile f = open_bytes(bad_list);
  EXPECT_THROW(f.lookup(K::null()), IoError);
  EXPECT_EQ(*f.lookup(K::of_bool(false)), (Ids{10, 11}));  // the others still read
}

INSTANTIATE_TEST_SUITE_P(MappedAndOwned, FieldIndexFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Owned" : "Mapped"; });

TEST(FieldIndexFileOpen, UnusableFilesAreAbsent) {
  TempDir dir;
  EXPECT_FALSE(FieldIndexFile::open(dir.file("missing.bin")));
  std::string magic(kFieldIndexMagic);
  // The second is 15 bytes, one short of a header; the last two are long enough but have the wrong
  // magic.
  for (const std::string& data :
       {std::string(), magic + std::string(7, '\0'),
        std::string("QVFIDY\0\0", 8) + std::string(8, '\0'), std::string(64, 'x')}) {
    write_file(dir.file("f.bin"), data);
    EXPECT_FALSE(FieldIndexFile::open(dir.file("f.bin"))) << data.size();
  }
}

}  // namespace
}  // namespace qv
