// The text index files: bm25.bin with its postings files, gin.bin and search.bin, written,
// read back whole and mapped, and refused when damaged.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "text/bm25_file.h"
#include "text/gin_file.h"
#include "text/search_file.h"

namespace qv {
namespace {

// The string moves to the heap before the span is taken, so the span points at the bytes' final
// place even when the string is short enough to be stored inside the string object. The owner
// travels with the span and keeps those bytes alive for a mapped index.
SharedBytes shared(std::string bytes) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  return {owner, {reinterpret_cast<const uint8_t*>(owner->data()), owner->size()}};
}

// Borrows the bytes without owning them, so the string must outlive each use of the span. The
// whole-file decoders are fed through this, the mapping ones through shared().
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A directory of its own for one test. Tests declare it before the indexes that open files in it,
// so those are destroyed first and the directory last.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv_textfiles_XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself and returns a pointer into it, which is why
    // the template is a mutable local string and the result is copied into path_ before that
    // string goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, const std::string& bytes) const {
    // Binary mode with truncation: the bytes land unchanged, and a second write under the same
    // name replaces the first.
    FILE* f = std::fopen(file(name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

// Two documents of 2 and 3 tokens: "apple" occurs once in the first and twice in the second,
// "banana" and "cherry" once each. Case and punctuation do not reach the terms. The byte dumps and
// the average length of 2.5 below follow from these texts, so changing them means recomputing
// both.
Bm25Index example_index() {
  const Bm25Document docs[] = {{1, "Apple banana"}, {2, "apple, apple & cherry!"}};
  return Bm25Index::build("body", docs);
}

std::string example_bm25_file() {
  Bm25Index index = example_index();
  const std::pair<std::string_view, const Bm25Index*> entries[] = {{"body", &index}};
  return encode_bm25_file(entries);
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (char c : bytes) {
    // Without the cast a byte above 0x7f could be sign-extended and print as ffffff.., cut to "ff"
    // by the three-byte buffer (two digits and the terminator).
    std::snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(c));
    out += buf;
  }
  return out;
}

// Turns hits into plain pairs that EXPECT_EQ can compare, in ranked order and with scores compared
// exactly, not within a tolerance.
std::vector<std::pair<uint64_t, double>> ranking(const Bm25Index& index, std::string_view q) {
  std::vector<std::pair<uint64_t, double>> out;
  for (const Bm25Hit& h : index.search(q)) out.emplace_back(h.doc_id, h.score);
  return out;
}

// Pins the layout byte by byte, integers little-endian. The sizes add up as 12 for magic and
// count, 6 for the name, 16 for the two totals, 12 for the lengths, 28 for the slot records (an
// 8-byte id and a 4-byte slot each), 4 for the term count, then 19 + 20 + 20 for the terms: 137. A
// term record is a 2-byte length, the text, an 8-byte offset into the postings and a 4-byte
// length.
TEST(Bm25File, WorkedExampleIs137Bytes) {
  std::string bytes = example_bm25_file();
  ASSERT_EQ(bytes.size(), 137u);
  std::string expected =
      "5156424d32353031"  // magic
      "01000000"          // one entry
      "0400" + hex("body") +
      "0200000000000000"                                     // N
      "0500000000000000"                                     // total tokens
      "02000000" "02000000" "03000000"                       // lengths by slot
      "02000000" "010000000000000000000000" "020000000000000001000000"  // slot records
      "03000000" "0500" + hex("apple") + "0000000000000000" "08000000" +
      "0600" + hex("banana") + "0800000000000000" "06000000" +
      "0600" + hex("cherry") + "1000000000000000" "06000000";
  EXPECT_EQ(hex(bytes), expected);
  std::optional<std::string> blob = bm25_postings_blob(example_index());
  ASSERT_TRUE(blob);
  // Each list is a 4-byte count followed by pairs of slot gap and term frequency, with gaps
  // counted from -1. For "apple", 01 01 is slot 0 once and 01 02 is slot 1 twice; for "cherry", 02
  // 01 is slot 1 once. The "0000" pads banana's 6 bytes so that cherry starts at 16, a multiple of
  // 8; the recorded length leaves the padding out.
  EXPECT_EQ(hex(*blob), "0200000001010102" "010000000101" "0000" "010000000201");
}

TEST(Bm25File, LoadedIndexRanksAsTheBuiltOne) {
  TempDir dir;
  Bm25Index built = example_index();
  dir.write("bm25_body.postings", *bm25_postings_blob(built));
  std::string bytes = example_bm25_file();
  // The decoder gets only the field name and asks this callback for the postings, so the postings
  // file has to be written before decoding.
  auto loaded = decode_bm25_file(shared(bytes), [&](std::string_view field) {
    return Bm25PostingsFile::open(dir.file(*bm25_postings_file_name(field)));
  });
  ASSERT_EQ(loaded.size(), 1u);
  const Bm25Index& index = loaded[0].second;
  EXPECT_EQ(loaded[0].first, "body");
  EXPECT_DOUBLE_EQ(index.avg_doc_len, 2.5);
  // Checks that the loaded index really reads from the mapped bytes and the postings file;
  // otherwise the equal rankings below would say nothing about those two forms.
  EXPECT_TRUE(std::holds_alternative<Bm25DocSlots::Mapped>(index.doc_slots.form));
  EXPECT_TRUE(std::holds_alternative<Bm25Postings::File>(index.postings.form));
  for (std::string_view q : {"APPLE", "cherry apple apple", "banana", "nothing"}) {
    EXPECT_EQ(ranking(index, q), ranking(built, q)) << q;
  }
  // A loaded index writes the bytes it was read from.
  const std::pair<std::string_view, const Bm25Index*> entries[] = {{"body", &index}};
  EXPECT_EQ(encode_bm25_file(entries), bytes);
  EXPECT_EQ(bm25_postings_blob(index), bm25_postings_blob(built));
}

TEST(Bm25File, DamagedFilesLoadNothing) {
  TempDir dir;
  dir.write("bm25_body.postings", *bm25_postings_blob(example_index()));
  auto open = [&](std::string_view field) {
    return Bm25PostingsFile::open(dir.file(*bm25_postings_file_name(field)));
  };
  const std::string good = example_bm25_file();
  // Every truncation fails somewhere: each field is checked against the bytes left.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_THROW(decode_bm25_file(shared(good.substr(0, n)), open), IoError) << n;
  }
  std::string magic = good;
  // Turns the final "01" of the magic into "02".
  magic[7] = '2';
  std::string counts = good;
  counts[8] = 2;  // a second entry that is not there
  std::string lengths = good;
  // Offset 34 is the low byte of the lengths count: 12 of header, 2 + 4 of name, 16 of totals. The
  // count goes from 2 to 127, which asks for 508 bytes where 99 are left.
  lengths[12 + 2 + 4 + 16] = 0x7f;  // Y far beyond the bytes
  for (const std::string& bad : {magic, counts, lengths}) {
    EXPECT_THROW(decode_bm25_file(shared(bad), open), IoError);
  }
  // The main file is intact here; the missing postings file alone must make the load fail.
  std::filesystem::remove(dir.file("bm25_body.postings"));
  EXPECT_THROW(decode_bm25_file(shared(good), open), IoError);
}

TEST(Bm25File, PostingsFileNamesStayInsideTheDirectory) {
  struct Case {
    std::string field;
    std::optional<std::string> name;
  };
  // The limit is 255 bytes for the whole file name. "bm25_" and ".postings" take 14, so a plain
  // field may have 241 bytes. An encoded one spends a further byte on "~" and two per input byte:
  // 120 bytes give 14 + 1 + 240 = 255, and 121 give 257, which yields no name.
  const Case cases[] = {
      {"body", "bm25_body.postings"},
      {"Body_2-x", "bm25_Body_2-x.postings"},
      {"", "bm25_.postings"},
      {"../../x", "bm25_~2e2e2f2e2e2f78.postings"},
      {"a/b", "bm25_~612f62.postings"},
      {"..", "bm25_~2e2e.postings"},
      {"caf\xc3\xa9", "bm25_~636166c3a9.postings"},
      {"~61", "bm25_~7e3631.postings"},  // never the encoded form of another name
      {std::string(241, 'a'), "bm25_" + std::string(241, 'a') + ".postings"},
      {std::string(242, 'a'), std::nullopt},
      {std::string(120, '.'), "bm25_~" + [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "2e";
         return s;
       }() + ".postings"},
      {std::string(121, '.'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bm25_postings_file_name(c.field), c.name) << c.field;
    if (c.name) {
      EXPECT_EQ(c.name->find('/'), std::string::npos);
      EXPECT_TRUE(is_bm25_postings_file_name(*c.name));
    }
  }
  Bm25Index index = example_index();
  EXPECT_TRUE(bm25_index_fits_files("body", index));
  EXPECT_FALSE(bm25_index_fits_files(std::string(242, 'a'), index));
  // The file stores a term's length in two bytes, at most 65535, so a single term of 70,000 bytes
  // cannot be written even though the field name is fine.
  const std::string long_text(70000, 'q');
  const Bm25Document long_term[] = {{1, long_text}};
  EXPECT_FALSE(bm25_index_fits_files("body", Bm25Index::build("body", long_term)));
}

// ---- gin.bin ----

std::vector<std::pair<std::string, GinStore>> gin_example() {
  const GinDocument title[] = {{10, "alpha beta"}, {20, "alphabet soup"}, {30, "gamma"}};
  // The id 2^63 uses the top bit, so a reader or writer treating ids as signed would show up in
  // the round trips.
  const GinDocument body[] = {{10, "quick brown fox"}, {1ull << 63, "quick"}};
  std::vector<std::pair<std::string, GinStore>> out;
  out.emplace_back("title", GinStore::build(title, "title"));
  out.emplace_back("body", GinStore::build(body, "body"));
  return out;
}

std::string encode_gin(const std::vector<std::pair<std::string, GinStore>>& stores) {
  std::vector<std::pair<std::string_view, const GinStore*>> entries;
  // The bindings are references, so the views and pointers refer to the caller's elements and not
  // to loop copies; they stay valid through the encode call.
  for (const auto& [name, s] : stores) entries.emplace_back(name, &s);
  return encode_gin_file(entries);
}

std::vector<uint64_t> like(const GinStore& s, std::string_view pattern) {
  // A pattern too short to narrow with gives an empty list here, the same as no candidates. The
  // patterns used below have at least three letters between the wildcards, so the two cases do not
  // blur.
  std::vector<uint64_t> ids = gin_like_candidates(s, pattern).value_or(std::vector<uint64_t>{});
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(GinFile, RoundTripsWholeAndMapped) {
  auto built = gin_example();
  std::string bytes = encode_gin(built);
  auto whole = decode_gin_file(span_of(bytes));
  auto mapped = map_gin_file(shared(bytes));
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(mapped.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(whole[i].first, built[i].first);
    EXPECT_EQ(mapped[i].first, built[i].first);
    // The file member tells the two forms apart: whole-file decoding leaves it unset, mapping sets
    // it.
    EXPECT_FALSE(whole[i].second.file);
    EXPECT_TRUE(mapped[i].second.file);
    EXPECT_EQ(mapped[i].second.num_docs, built[i].second.num_docs);
    for (std::string_view p : {"%alpha%", "%bet%", "%quick%", "%fox%", "%zzz%"}) {
      EXPECT_EQ(like(whole[i].second, p), like(built[i].second, p)) << p;
      EXPECT_EQ(like(mapped[i].second, p), like(built[i].second, p)) << p;
    }
  }
  // Mapped and whole-file stores write the bytes they were read from.
  EXPECT_EQ(encode_gin(whole), bytes);
  EXPECT_EQ(encode_gin(mapped), bytes);
}

TEST(GinFile, DamagedFilesAreRefusedInBothForms) {
  const std::string good = encode_gin(gin_example());
  for (size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    EXPECT_THROW(decode_gin_file(span_of(cut)), IoError) << n;
    EXPECT_THROW(map_gin_file(shared(cut)), IoError) << n;
  }
  std::string version = good;
  // 12 bytes of magic and count, 2 of name length and 5 of "title" lead to the low byte of the
  // version.
  version[12 + 2 + 5] = 2;  // "title" section's version
  try {
    decode_gin_file(span_of(version));
    FAIL();
  } catch (const IoError& e) {
    // Comparing the text shows that the version check itself refused the file, not some later
    // check that the same byte upset.
    EXPECT_STREQ(e.what(), "gin.bin version 2 != expected 3");
  }
  EXPECT_THROW(map_gin_file(shared(version)), IoError);

  // The first directory entry's offset points past the blob: the whole-file form refuses
  // the file, the mapped form finds no postings for that term.
  std::string entry = good;
  // Behind the name come 4 bytes of version, 8 of document count, three 8-byte ids and 4 of term
  // count, so the directory starts at 59. An entry is a 4-byte term id, an 8-byte offset and a
  // 4-byte length; dir + 4 + 7 is the offset's highest byte, and 0x40 there makes the offset at
  // least 2^62.
  const size_t dir = 12 + 2 + 5 + 4 + 8 + 3 * 8 + 4;
  entry[dir + 4 + 7] = 0x40;
  try {
    decode_gin_file(span_of(entry));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "gin blob offset out of range");
  }
  EXPECT_EQ(map_gin_file(shared(entry)).size(), 2u);
}

// ---- search.bin ----

std::vector<std::pair<std::string, SearchIndex>> search_example() {
  const std::vector<std::string> texts = {
      R"({"title":"Quick brown fox","body":"jumps over the lazy dog"})",
      R"({"title":"Lazy afternoon","body":"the fox sleeps"})",
      R"({"title":"Brown bread","body":"baking with rye"})"};
  // The ids are deliberately out of numeric order, so sorting by id and keeping the build order
  // give different sequences.
  const std::vector<uint64_t> ids = {7, 1ull << 63, 3};
  auto payload = [&](uint64_t id) -> std::optional<JsonValue> {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return parse_json(texts[i]);
    }
    // An id without a text has no payload.
    return std::nullopt;
  };
  std::vector<std::pair<std::string, SearchIndex>> out;
  const std::vector<std::string> both = {"title", "body"};
  const std::vector<std::string> title = {"title"};
  out.emplace_back("notes", SearchIndex::build(both, ids, payload));
  out.emplace_back("titles", SearchIndex::build(title, ids, payload));
  return out;
}

std::string encode_search(const std::vector<std::pair<std::string, SearchIndex>>& indexes) {
  std::vector<std::pair<std::string_view, const SearchIndex*>> entries;
  for (const auto& [name, idx] : indexes) entries.emplace_back(name, &idx);
  return encode_search_file(entries);
}

// Compares two indexes through their answers alone, so a built, a decoded and a mapped one can be
// checked against each other. The queries include a misspelt word and one that occurs in no text,
// the numbers 0 to 2 cover the three documents, and 99 is an id that was not indexed.
void expect_same_answers(const SearchIndex& a, const SearchIndex& b) {
  for (std::string_view q : {"fox", "lazzy", "brown bread", "the", "nothing"}) {
    EXPECT_EQ(a.matching_documents(q, std::nullopt), b.matching_documents(q, std::nullopt)) << q;
    for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(a.score_document(q, d), b.score_document(q, d));
  }
  for (uint64_t id : {uint64_t{7}, uint64_t{1} << 63, uint64_t{3}, uint64_t{99}}) {
    EXPECT_EQ(a.document_number(id), b.document_number(id));
  }
}

TEST(SearchFile, RoundTripsWholeAndMapped) {
  auto built = search_example();
  std::string bytes = encode_search(built);
  auto whole = decode_search_file(span_of(bytes));
  auto mapped = map_search_file(shared(bytes));
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(mapped.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(whole[i].first, built[i].first);
    EXPECT_EQ(mapped[i].first, built[i].first);
    EXPECT_TRUE(mapped[i].second.term_dict.is_mapped());
    expect_same_answers(whole[i].second, built[i].second);
    expect_same_answers(mapped[i].second, built[i].second);
  }
  EXPECT_EQ(encode_search(whole), bytes);
  EXPECT_EQ(encode_search(mapped), bytes);
  // The record table ends with the id of 2^63, after all smaller ones.
  EXPECT_EQ(bytes.substr(bytes.size() - 12, 8), std::string("\0\0\0\0\0\0\0\x80", 8));
}

TEST(SearchFile, DamagedFilesAreRefused) {
  const std::string good = encode_search(search_example());
  for (size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    EXPECT_THROW(decode_search_file(span_of(cut)), IoError) << n;
  }
  std::string version = good;
  // The version sits behind the 12-byte header, the 2 + 5 bytes of "notes" and 8 further bytes.
  version[12 + 2 + 5 + 8] = 3;
  EXPECT_THROW(decode_search_file(span_of(version)), IoError);
  try {
    map_search_file(shared(version));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "search index version mismatch");
  }
  // Magic plus a count of zero is a valid file with no indexes. The zero bytes are appended by
  // count, since a literal would end at the first one.
  std::string empty = "QVSRCH01" + std::string(4, '\0');
  EXPECT_TRUE(decode_search_file(span_of(empty)).empty());
  EXPECT_THROW(SearchIndex::parse(shared(good), good.size() + 1), IoError);
}

// Random damage to valid files: every decoder refuses with IoError or loads something that
// answers queries without reading outside its bytes (run under the sanitizer preset too).
TEST(TextIndexFiles, DecodersSurviveDamagedBytes) {
  TempDir dir;
  dir.write("bm25_body.postings", *bm25_postings_blob(example_index()));
  auto open = [&](std::string_view field) {
    std::optional<std::string> name = bm25_postings_file_name(field);
    // Damage can produce a field name too long for a file name. Raising IoError here keeps that
    // case among the expected refusals instead of dereferencing an empty optional.
    if (!name) throw IoError(IoErrorKind::InvalidInput, "name");
    return Bm25PostingsFile::open(dir.file(*name));
  };
  const std::string valid[] = {example_bm25_file(), encode_gin(gin_example()),
                               encode_search(search_example())};
  // The fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  std::mt19937_64 rng(20261213);
  // Returns a value from 0 to n - 1, and 0 for n == 0, where the remainder would be undefined.
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    // The three formats take turns, so each gets 1000 of the 3000 rounds.
    const int kind = round % 3;
    std::string s = valid[kind];
    switch (below(3)) {
      case 0:
        // The + 1 lets the cut keep the full length, so an undamaged file also comes up now and
        // then.
        s.resize(below(s.size() + 1));
        break;
      case 1:
        // Flips one to four single bits; the same bit may be drawn twice and so be restored.
        for (size_t k = 0, n = 1 + below(4); k < n; ++k) s[below(s.size())] ^= 1 << below(8);
        break;
      default:
        // Overwrites a run of one to eight neighbouring bytes, stopping at the end of the string.
        for (size_t k = 0, at = below(s.size()), n = 1 + below(8); k < n && at + k < s.size();
             ++k) {
          s[at + k] = static_cast<char>(rng());
        }
    }
    // The queries run inside the try as well, because a mapped index may load and meet the damage
    // only at lookup. Any other exception type leaves the loop and fails the test.
    try {
      if (kind == 0) {
        for (auto& [name, index] : decode_bm25_file(shared(s), open)) {
          index.search("apple cherry banana");
        }
      } else if (kind == 1) {
        for (auto& [name, store] : decode_gin_file(span_of(s))) like(store, "%alpha%");
        for (auto& [name, store] : map_gin_file(shared(s))) like(store, "%quick%");
      } else {
        for (auto& [name, index] : decode_search_file(span_of(s))) {
          index.matching_documents("fox lazy", std::nullopt);
          index.score_document("brown fox", 0);
        }
        for (auto& [name, index] : map_search_file(shared(s))) {
          index.matching_documents("fox lazy", std::nullopt);
          index.score_document("brown fox", 1);
          index.document_number(7);
        }
      }
    } catch (const IoError&) {
    }
  }
}

}  // namespace
}  // namespace qv
