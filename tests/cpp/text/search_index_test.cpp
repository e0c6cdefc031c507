/*
 * Exercises the search index from tokenizing through building to lookup and scoring. Payloads
 * keyed by node id are parsed and indexed, each accepted candidate takes the next document number,
 * and postings, lengths and scores are then read back by that number. Expected scores are rebuilt
 * term by term and compared exactly. Other tests assemble dictionaries and mapped sections by
 * hand, to show that the mapped form answers like the in-memory one and that unreadable data
 * counts as missing.
 */
#include "text/search_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/json_reader.h"

namespace qv {
namespace {

using Payloads = std::map<uint64_t, std::string>;  // node id -> JSON text

SearchIndex build(const std::vector<std::string>& fields, const std::vector<uint64_t>& ids,
                  const Payloads& payloads) {
  return SearchIndex::build(fields, ids, [&](uint64_t id) -> std::optional<JsonValue> {
    auto it = payloads.find(id);
    // An id without a payload yields nullopt, which is how a candidate missing from the node table
    // is simulated.
    if (it == payloads.end()) return std::nullopt;
    return parse_json(it->second);
  });
}

// One document per payload, numbered in id order.
SearchIndex build(const std::vector<std::string>& fields, const Payloads& payloads) {
  std::vector<uint64_t> ids;
  // The map iterates by ascending id, so document 0 belongs to the smallest id. Tests that need
  // another order or repeated ids call the three-argument form.
  for (const auto& [id, p] : payloads) ids.push_back(id);
  return build(fields, ids, payloads);
}

// A missing bitmap and an empty one both become an empty list; tests that must tell them apart
// compare with nullopt directly.
std::vector<uint32_t> docs(const std::optional<RoaringBitmap>& b) {
  std::vector<uint32_t> out;
  if (b) {
    for (uint32_t d : *b) out.push_back(d);
  }
  return out;
}

std::vector<uint16_t> lengths(const SearchIndex& index, uint32_t d) {
  // The single 99 stands for a missing row, so that it cannot pass for a row of zeros.
  return index.field_lengths.row(d, index.fields.size()).value_or(std::vector<uint16_t>{99});
}

// The packed score, added up in the documented order.
double packed(double typos, double matched, double terms, double proximity, double field_rank,
              double exactness) {
  // The order of the additions matters: the sum is near 1e12, each step may round, and the tests
  // compare doubles for equality. packed(0, 1, 1, 1e6, 1000, 1) gives 1,001,001,001,001. One typo
  // on one matched term halves the first part to 5e8.
  double s = (1 - typos / (2 * matched)) * 1e9;
  s += matched / terms * 1e12;
  s += proximity;
  s += field_rank;
  s += exactness;
  return s;
}

std::string repeat(const std::string& word, size_t n) {
  std::string out;
  // The trailing space lets callers append the next word directly.
  for (size_t i = 0; i < n; ++i) out += word + " ";
  return out;
}

SharedBytes share(std::string bytes) {
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  return {holder, byte_span(*holder)};
}

// ---- tokenizer and keys ----

TEST(SearchTokenize, KeepsLowerCasedRunsOfThreeBytesWithTheirPositions) {
  struct Case {
    const char* text;
    std::vector<SearchToken> tokens;
  };
  // Length is counted in bytes: "é" has two and is dropped, while "中" has three and is kept.
  // Dropped runs use up no position, so "there" after "Hi" is still at 0.
  const Case cases[] = {
      {"Hi there", {{"there", 0}}},
      {"Café-Bar 42", {{"café", 0}, {"bar", 1}}},
      {"ÉTÉ", {{"été", 0}}},
      {"ab é 中 the the", {{"中", 0}, {"the", 1}, {"the", 2}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search_tokenize(c.text), c.tokens) << c.text;
  // Terms are compared after lower-casing, and each keeps the place of its first occurrence.
  EXPECT_EQ(query_terms("data Data DATA base data"), (std::vector<std::string>{"data", "base"}));
  EXPECT_TRUE(query_terms("to be or").empty());
}

TEST(SearchKeys, FormsAndBudgets) {
  // A key is the term, a zero byte, then the field number in one byte or the bucket in two, high
  // byte first. The explicit lengths keep the zero byte in the expected strings.
  EXPECT_EQ(field_key("abc", 7), std::string("abc\0\x07", 5));
  EXPECT_EQ(bucket_key("abc", 0x0102), std::string("abc\0\x01\x02", 6));
  // Ending the prefix in the zero byte keeps entries of longer terms such as "abcd" out of a scan
  // for "abc".
  EXPECT_EQ(search_prefix_key("abc"), std::string("abc\0", 4));
  // Bucket keys of one term sort in bucket order.
  EXPECT_LT(bucket_key("abc", 255), bucket_key("abc", 256));
  // The steps lie between 4 and 5 bytes and between 8 and 9.
  EXPECT_EQ(typo_budget("test"), 0u);
  EXPECT_EQ(typo_budget("tests"), 1u);
  EXPECT_EQ(typo_budget("absolute"), 1u);
  EXPECT_EQ(typo_budget("absolutes"), 2u);
  EXPECT_EQ(typo_budget("été"), 1u);  // counted in bytes: 5
  EXPECT_EQ(typo_budget("éé"), 0u);   // 4 bytes
}

// ---- build ----

TEST(SearchIndexBuild, NumbersAcceptedDocumentsWithoutGaps) {
  const Payloads payloads = {
      {10, R"({"title":"alpha beta"})"},
      {20, R"({"title":42,"body":["gamma"]})"},  // no string fields: a row of zeros
      // 30 is not in the node table
      {40, R"("just a string")"},  // not an object: every field is empty
      {50, R"({"title":"alpha","body":"alpha delta"})"},
      {60, R"({"ti.tle":"dotted"})"},
  };
  const SearchIndex index = build({"title", "body"}, {10, 20, 30, 40, 50, 60, 10}, payloads);
  EXPECT_EQ(index.doc_count, 6u);
  EXPECT_EQ(index.doc_ids.size(), 6u);
  // Id 30 has no payload and takes no number, so 40 becomes document 2. The second 10 gets a
  // number of its own, 5.
  const std::vector<uint64_t> expected_ids = {10, 20, 40, 50, 60, 10};
  for (uint32_t d = 0; d < 6; ++d) EXPECT_EQ(index.doc_ids.at(d), expected_ids[d]);
  EXPECT_EQ(index.doc_ids.at(6), std::nullopt);
  EXPECT_EQ(index.document_number(10), 5u);  // repeated: the later number
  EXPECT_EQ(index.document_number(20), 1u);
  EXPECT_EQ(index.document_number(30), std::nullopt);
  EXPECT_EQ(lengths(index, 0), (std::vector<uint16_t>{2, 0}));
  EXPECT_EQ(lengths(index, 1), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(lengths(index, 2), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(lengths(index, 3), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(index.field_lengths.row(6, 2), std::nullopt);

  EXPECT_EQ(docs(index.exact_postings("alpha")), (std::vector<uint32_t>{0, 3, 5}));
  // "gamma" sits inside an array and "dotted" under a key that is no indexed field, so neither
  // produces a term.
  EXPECT_EQ(docs(index.exact_postings("gamma")), std::vector<uint32_t>{});
  EXPECT_EQ(docs(index.exact_postings("dotted")), std::vector<uint32_t>{});
  // A term in two fields has an entry for each; repeats in one field add the document once.
  EXPECT_EQ(docs(index.field_dict.get(field_key("alpha", 0))), (std::vector<uint32_t>{0, 3, 5}));
  EXPECT_EQ(docs(index.field_dict.get(field_key("alpha", 1))), (std::vector<uint32_t>{3}));
  EXPECT_EQ(docs(index.bucket_dict.get(bucket_key("alpha", 0))), (std::vector<uint32_t>{0, 3, 5}));
  EXPECT_EQ(index.term_dict.keys().size(), 3u);  // alpha beta delta and nothing else
}

TEST(SearchIndexBuild, PositionsRunAcrossFieldsIntoBuckets) {
  const Payloads payloads = {
      {1, R"({"a":"one two three four five","b":"six seven eight nine"})"},
  };
  // Field b continues from a's last position, 4, instead of starting again at 0. Buckets are
  // positions divided by 8, so "nine" at position 8 is the first in bucket 1.
  const SearchIndex index = build({"a", "b"}, payloads);
  // Positions 5 to 8: buckets 0, 0, 0 and 1.
  EXPECT_EQ(index.position_buckets(std::vector<std::string>{"six", "seven", "eight", "nine"}, 0),
            (std::vector<uint16_t>{0, 0, 0, 1}));
  EXPECT_EQ(docs(index.field_dict.get(field_key("six", 1))), (std::vector<uint32_t>{0}));
  EXPECT_EQ(index.field_dict.get(field_key("six", 0)), std::nullopt);
}

TEST(SearchIndexBuild, LongFieldsCapLengthAndBucketButKeepCounting) {
  // 530,000 tokens pass position 65535 x 8 = 524,280, where buckets stop growing.
  const Payloads payloads = {
      {1, "{\"a\":\"" + repeat("xyz", 530000) + "\",\"b\":\"tail\"}"},
  };
  const SearchIndex index = build({"a", "b"}, payloads);
  // Both limits come from 16-bit storage: the length 530,000 is held at 65535, and "tail" at
  // position 530,000 would fall in bucket 66,250 but is held at 65535 too.
  EXPECT_EQ(lengths(index, 0), (std::vector<uint16_t>{65535, 1}));
  EXPECT_EQ(index.position_buckets(std::vector<std::string>{"tail"}, 0),
            (std::vector<uint16_t>{65535}));
  const auto xyz = index.position_buckets(std::vector<std::string>{"xyz"}, 0);
  // Buckets 0 to 65535 each appear once, however many tokens fall into the last.
  ASSERT_EQ(xyz.size(), 65536u);
  EXPECT_EQ(xyz.back(), 65535);
}

TEST(SearchIndexBuild, EmptyCandidateListGivesEmptyIndex) {
  const SearchIndex index = build({"a"}, {}, {});
  EXPECT_EQ(index.doc_count, 0u);
  EXPECT_EQ(index.doc_ids.size(), 0u);
  for (const SearchDictionary* d : {&index.term_dict, &index.field_dict, &index.bucket_dict}) {
    EXPECT_EQ(d->keys().size(), 0u);
    EXPECT_FALSE(d->is_mapped());
  }
  // Document 0 does not exist here; scoring it gives 0 rather than reading past the tables.
  EXPECT_EQ(index.score_document("anything", 0), 0);
  EXPECT_TRUE(index.matching_documents("anything", 2).isEmpty());
}

TEST(SearchIndexBuild, FieldNumbersWrapAt256) {
  std::vector<std::string> fields;
  // (Appending rather than "f" + to_string, which trips a false -Wrestrict in g++ 12.)
  for (int i = 0; i < 258; ++i) fields.push_back(std::string("f").append(std::to_string(i)));
  // The 258 fields are numbered 0 to 257, so the last two exceed what the single byte in a field
  // key can hold.
  const SearchIndex index = build(fields, {{1, R"({"f257":"shared"})"}});
  // Field 257 writes its keys under field number 1.
  EXPECT_EQ(docs(index.field_dict.get(field_key("shared", 1))), (std::vector<uint32_t>{0}));
}

TEST(SearchIndexBuild, PostingsRecordsAreLengthPrefixedPortableBitmapsWithoutRuns) {
  Payloads payloads;
  for (uint64_t id = 0; id < 5000; ++id) payloads[id] = R"({"a":"common"})";
  const SearchIndex index = build({"a"}, payloads);
  auto offset = index.term_dict.keys().get("common");
  ASSERT_TRUE(offset.has_value());
  const auto blob = index.term_dict.postings_bytes();
  // Covers both 4-byte reads below, the length at the offset and the start of the bitmap right
  // after it.
  ASSERT_GE(blob.size(), *offset + 8);
  const uint32_t n = load_u32_le(blob.data() + *offset);
  EXPECT_EQ(*offset + 4 + n, blob.size());  // the only record
  // A run of 5000 consecutive documents would be a run container if runs were allowed.
  EXPECT_EQ(load_u32_le(blob.data() + *offset + 4), 12346u);
  EXPECT_EQ(docs(index.term_dict.read_postings(*offset)).size(), 5000u);
}

// ---- lookups ----

TEST(SearchIndexLookup, FuzzyAndPrefixPostings) {
  const Payloads payloads = {
      {1, R"({"a":"colour"})"}, {2, R"({"a":"color"})"}, {3, R"({"a":"colours"})"},
      {4, R"({"a":"dolor"})"},  {5, R"({"a":"cool"})"},
  };
  const SearchIndex index = build({"a"}, payloads);
  // "color" drops a letter and "colours" adds one, so both are one edit away. "dolor" needs a
  // substitution and a deletion, and "cool" is three edits away. The terms come back in key order,
  // not by distance.
  auto [within1, terms1] = index.fuzzy_postings("colour", 1);
  EXPECT_EQ(docs(within1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(terms1, (std::vector<std::string>{"color", "colour", "colours"}));
  auto [within2, terms2] = index.fuzzy_postings("colour", 2);
  EXPECT_EQ(terms2, (std::vector<std::string>{"color", "colour", "colours", "dolor"}));
  EXPECT_EQ(docs(within2), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Distance 0 and refused automatons look up exactly.
  EXPECT_EQ(index.fuzzy_postings("colour", 0).second, (std::vector<std::string>{"colour"}));
  EXPECT_TRUE(index.fuzzy_postings("colr", 0).second.empty());
  EXPECT_EQ(index.fuzzy_postings("colour", 100000).second, (std::vector<std::string>{"colour"}));

  const auto prefixed = SearchIndex::prefix_postings(index.term_dict, "colo");
  ASSERT_EQ(prefixed.size(), 3u);
  EXPECT_EQ(prefixed[0].first, "color");
  EXPECT_EQ(prefixed[2].first, "colours");
  EXPECT_TRUE(SearchIndex::prefix_postings(index.term_dict, "zzz").empty());
}

TEST(SearchIndexLookup, DamagedPostingsReadAsMissing) {
  std::string postings;
  // Hand-laid records: offset 0 claims 100 bytes, more than the blob holds; offset 8 has a correct
  // length of 4 followed by bytes that form no bitmap; offset 16 starts a proper record.
  append_u32_le(postings, 100);
  append_u32_le(postings, 0);
  append_u32_le(postings, 4);
  append_u32_le(postings, 0xDEADBEEF);
  RoaringBitmap b;
  b.add(7);
  // getSizeInBytes() and write() must be given the same portable flag, or the buffer would not fit
  // the format written.
  std::string bytes(b.getSizeInBytes(true), '\0');
  b.write(bytes.data(), true);
  append_u32_le(postings, static_cast<uint32_t>(bytes.size()));
  postings += bytes;
  // Offsets: 0 a length past the blob, 1000 past the blob, 8 bytes that are no bitmap.
  OrderedKeyMapBuilder sorted;
  // The names are added alphabetically because the builder refuses a key that does not sort after
  // the last one.
  sorted.add("bad", 0);
  sorted.add("far", 1000);
  sorted.add("good", 16);
  sorted.add("junk", 8);
  const SearchDictionary dict = SearchDictionary::in_memory(std::move(sorted).finish(), postings);
  EXPECT_EQ(dict.get("bad"), std::nullopt);
  EXPECT_EQ(dict.get("far"), std::nullopt);
  EXPECT_EQ(dict.get("junk"), std::nullopt);
  EXPECT_EQ(docs(dict.get("good")), (std::vector<uint32_t>{7}));
  EXPECT_EQ(dict.get("missing"), std::nullopt);
  // The empty prefix visits all four keys, and the three whose postings cannot be read are left
  // out.
  const auto all = SearchIndex::prefix_postings(dict, "");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "good");
  // Key bytes the map rejects leave a dictionary without keys.
  const SearchDictionary rejected = SearchDictionary::in_memory("not a map", postings);
  EXPECT_EQ(rejected.keys().size(), 0u);
  EXPECT_EQ(rejected.get("good"), std::nullopt);
}

TEST(SearchIndexLookup, MappedFormsReadInPlaceAndEmptyPastTheMapping) {
  const SearchIndex built = build(
      {"a", "b"}, {7, 3}, {{7, R"({"a":"alpha beta","b":"gamma"})"}, {3, R"({"a":"delta"})"}});
  // Lay the sections out the way an index file holds them.
  std::string file = "padding";
  const uint64_t ids_at = file.size();
  append_u64_le(file, 7);
  append_u64_le(file, 3);
  const uint64_t lengths_at = file.size();
  // Lengths are stored document by document: 2 and 1 for document 0, then 1 and 0 for document 1.
  for (uint16_t v : {2, 1, 1, 0}) append_u16_le(file, v);
  const uint64_t records_at = file.size();
  // Each record is an 8-byte id and a 4-byte document number, sorted by id. Id 3 therefore comes
  // first although it is document 1.
  append_u64_le(file, 3);
  append_u32_le(file, 1);
  append_u64_le(file, 7);
  append_u32_le(file, 0);
  const uint64_t keys_at = file.size();
  const auto kb = built.term_dict.key_bytes();
  file.append(reinterpret_cast<const char*>(kb.data()), kb.size());
  const uint64_t postings_at = file.size();
  const auto pb = built.term_dict.postings_bytes();
  file.append(reinterpret_cast<const char*>(pb.data()), pb.size());
  const SharedBytes map = share(file);

  SearchIndex index;
  index.fields = built.fields;
  index.doc_count = 2;
  // The last member counts entries here, not bytes: 2 ids, 4 lengths (two documents by two fields)
  // and 2 records. The dictionary sections below are given in bytes.
  index.doc_ids.form = SearchMappedSection{map, ids_at, 2};
  index.field_lengths.form = SearchMappedSection{map, lengths_at, 4};
  index.doc_numbers.form = SearchMappedSection{map, records_at, 2};
  index.term_dict =
      SearchDictionary::mapped({map, keys_at, kb.size()}, {map, postings_at, pb.size()});
  EXPECT_TRUE(index.term_dict.is_mapped());
  EXPECT_EQ(index.doc_ids.at(1), 3u);
  EXPECT_EQ(index.document_number(7), 0u);
  EXPECT_EQ(index.document_number(3), 1u);
  EXPECT_EQ(index.document_number(5), std::nullopt);
  EXPECT_EQ(lengths(index, 0), (std::vector<uint16_t>{2, 1}));
  EXPECT_EQ(docs(index.exact_postings("gamma")), (std::vector<uint32_t>{0}));
  EXPECT_EQ(index.fuzzy_postings("dela", 1).second, (std::vector<std::string>{"delta"}));

  // Views reaching past the mapping behave as empty.
  const uint64_t size = file.size();
  index.doc_ids.form = SearchMappedSection{map, ids_at, size};
  // Two entries need four bytes, but only two remain.
  index.field_lengths.form = SearchMappedSection{map, size - 2, 2};
  index.doc_numbers.form = SearchMappedSection{map, size - 11, 1};  // shorter than one record
  // Only the key section overruns; the postings still fit. Without keys no offset can be found, so
  // "gamma" is missing.
  index.term_dict = SearchDictionary::mapped({map, keys_at, size}, {map, postings_at, pb.size()});
  EXPECT_EQ(index.doc_ids.size(), 0u);
  EXPECT_EQ(index.doc_ids.at(0), std::nullopt);
  EXPECT_EQ(index.field_lengths.row(0, 2), std::nullopt);
  EXPECT_EQ(index.document_number(7), std::nullopt);
  EXPECT_EQ(index.term_dict.keys().size(), 0u);
  EXPECT_EQ(index.exact_postings("gamma"), std::nullopt);
}

// ---- matching and score ----

TEST(SearchMatch, ExactTermsWinOverTyposAndShortTermsNeedAnExplicitCount) {
  const Payloads payloads = {
      {1, R"({"a":"colour data"})"},
      {2, R"({"a":"color data"})"},
      {3, R"({"a":"test database"})"},
  };
  const SearchIndex index = build({"a"}, payloads);
  auto matches = [&](const char* q, std::optional<uint32_t> typos = std::nullopt) {
    return docs(index.matching_documents(q, typos));
  };
  // The budget for six bytes is 1 and "color" is one edit away, yet only the exact match is
  // returned: typos are tried when the exact term is not in the index.
  EXPECT_EQ(matches("colour"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(matches("colr"), std::vector<uint32_t>{});        // budget 0
  EXPECT_EQ(matches("colr", 1), (std::vector<uint32_t>{1}));  // explicit count, any length
  // "colours" is not indexed, so one typo is allowed. That reaches "colour" but not "color", which
  // is two edits away, and the AND with "data" leaves document 0.
  EXPECT_EQ(matches("colours data"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(matches("databse"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(matches("tset"), std::vector<uint32_t>{});
  EXPECT_EQ(matches("tset", 1), std::vector<uint32_t>{});
  EXPECT_EQ(matches("tset", 2), (std::vector<uint32_t>{2}));   // a transposition is two edits
  EXPECT_EQ(matches("data test"), (std::vector<uint32_t>{}));  // AND over terms
  EXPECT_EQ(matches("data"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(matches("zzzzzz data"), std::vector<uint32_t>{});
  // No term is long enough to keep, and an empty query matches nothing rather than every document.
  EXPECT_EQ(matches("to be or", 2), std::vector<uint32_t>{});

  EXPECT_EQ(index.score_document("to be or", 0), 0);
  // Scoring goes by the budget for the term's length and knows nothing of an explicit count, so a
  // document matched with typos = 2 above can still score 0.
  EXPECT_EQ(index.score_document("tset", 2), 0);  // 4 bytes: no typo in the score
  EXPECT_EQ(index.score_document("zzzzzz", 0), 0);
}

TEST(SearchScore, TyposAndCoverage) {
  const Payloads payloads = {
      {1, R"({"a":"data"})"},  {2, R"({"a":"database"})"},      {3, R"({"a":"colour"})"},
      {4, R"({"a":"color"})"}, {5, R"({"a":"international"})"},
  };
  const SearchIndex index = build({"a"}, payloads);
  // One field: field_rank 1000; each document's one field holds one token.
  EXPECT_EQ(index.score_document("data data", 0), packed(0, 1, 1, 1e6, 1000, 1));
  EXPECT_EQ(index.score_document("databse", 1), packed(1, 1, 1, 1e6, 1000, 1));
  EXPECT_EQ(index.score_document("colour", 2), packed(0, 1, 1, 1e6, 1000, 1));
  // Unlike matching, scoring looks at one document: "colour" exists elsewhere in the index, but
  // document 3 has only "color" and so is charged one typo.
  EXPECT_EQ(index.score_document("colour", 3), packed(1, 1, 1, 1e6, 1000, 1));
  // Nine bytes and two typos; the 1-typo try comes first and fails.
  EXPECT_EQ(index.score_document("intrnatinal", 4), packed(2, 1, 1, 1e6, 1000, 1));
  // Three letters are missing, one more than the two typos a ten-byte term may have.
  EXPECT_EQ(index.score_document("intrnatnal", 4), 0);
  // Half the terms match: the exactness counts the query's two terms against one token.
  EXPECT_EQ(index.score_document("data zzzzz", 0), packed(0, 1, 2, 500000, 1000, 0));
}

TEST(SearchScore, ProximityOfConsecutiveTerms) {
  const Payloads payloads = {
      {1, R"({"a":"alpha gamma"})"},
      {2, "{\"a\":\"alpha " + repeat("xxx", 24) + "gamma\"}"},  // gamma at 25: bucket 3
      {3, R"({"a":"alpha beta gamma"})"},
  };
  const SearchIndex index = build({"a"}, payloads);
  EXPECT_EQ(index.score_document("alpha gamma", 0), packed(0, 2, 2, 1e6, 1000, 1));
  // "alpha" is in bucket 0 and "gamma" in bucket 3, so proximity is 1e6 / (1 + 3). Exactness is
  // two terms over the field's 26 tokens.
  EXPECT_EQ(index.score_document("alpha gamma", 1), packed(0, 2, 2, 1e6 / 4, 1000, 2.0 / 26));
  // The middle term matches nothing: both pairs are skipped.
  EXPECT_EQ(index.score_document("alpha zzzzzz gamma", 0), packed(0, 2, 3, 500000, 1000, 0));
  // Pairs average: (1 + 1) / 2 over 'alpha beta' and 'beta gamma'.
  EXPECT_EQ(index.score_document("alpha beta gamma", 2), packed(0, 3, 3, 1e6, 1000, 1));
}

TEST(SearchScore, FieldRankAndExactness) {
  const Payloads payloads = {
      {1, R"({"c":"target"})"},
      {2, R"({"a":"target","c":"target"})"},
      {3, R"({"b":"target one two three","c":"one two"})"},
  };
  const SearchIndex three = build({"a", "b", "c"}, payloads);
  // Field rank falls evenly from 1000 for the first field to 0 for the last, so b of three fields
  // gives 500. Document 1 has the term in a and c, and the better field counts.
  EXPECT_EQ(three.score_document("target", 0), packed(0, 1, 1, 1e6, 0, 1));
  EXPECT_EQ(three.score_document("target", 1), packed(0, 1, 1, 1e6, 1000, 1));
  // Field c, with two tokens, is the shortest non-empty field, so exactness is 1 / 2 although the
  // term itself is in b.
  EXPECT_EQ(three.score_document("target", 2), packed(0, 1, 1, 1e6, 500, 0.5));

  const Payloads two_fields = {
      {1, R"({"a":"alpha beta"})"},
      {2, R"({"a":"alpha beta gamma delta"})"},
      {3, R"({"a":"alpha","b":"beta one two three four five six"})"},
  };
  const SearchIndex index = build({"a", "b"}, two_fields);
  auto exactness = [&](uint32_t d) {
    // Subtracting the other parts leaves the exactness. Near 1e12 a double still resolves steps of
    // 1/8192, so 1 and 0.5 come out exactly; a fraction such as 2/26 would not.
    return index.score_document("alpha beta", d) - packed(0, 2, 2, 1e6, 1000, 0);
  };
  EXPECT_EQ(exactness(0), 1);
  EXPECT_EQ(exactness(1), 0.5);  // lengths 4 and 0
  // The shortest non-empty field has one token, fewer than the two query terms, which gives 0
  // rather than a ratio above 1.
  EXPECT_EQ(exactness(2), 0);    // lengths 1 and 7
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(SearchIndexEntries, RangePastTheTableGivesIdZero) {
  SearchDocIds ids;
  ids.form = SearchDocIds::InMemory{11, 22, 33};
  // The range is half-open: documents 1 to 4 are asked for, and 3 and 4 lie past the three ids.
  // They keep their place with id 0, so the result always has one entry per number asked for.
  const auto got = collect_indexed_entries(ids, 1, 5);
  const std::vector<std::pair<uint64_t, uint32_t>> want = {{22, 1}, {33, 2}, {0, 3}, {0, 4}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(collect_indexed_entries(ids, 2, 2).empty());
}

}  // namespace
}  // namespace qv
