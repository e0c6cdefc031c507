#include "text/bm25_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/varint.h"
#include "text/bm25_tokenizer.h"
#include "case_rounds.h"

namespace qv {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

Bm25Index worked_example() {
  const std::vector<Bm25Document> docs = {{1, "Apple banana"}, {2, "apple, apple & cherry!"}};
  return Bm25Index::build("body", docs);
}

std::vector<uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<uint64_t> ids;
  for (const auto& h : hits) ids.push_back(h.doc_id);
  return ids;
}

TEST(Bm25Index, WorkedExampleLayout) {
  const Bm25Index index = worked_example();
  EXPECT_EQ(index.field, "body");
  EXPECT_EQ(index.doc_count, 2u);
  EXPECT_EQ(index.total_tokens, 5u);
  EXPECT_DOUBLE_EQ(index.avg_doc_len, 2.5);
  EXPECT_EQ(std::get<Bm25DocLengths::InMemory>(index.doc_lengths.form),
            (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(index.doc_slots.find(1), 0u);
  EXPECT_EQ(index.doc_slots.find(2), 1u);
  EXPECT_EQ(index.doc_slots.find(3), std::nullopt);

  const std::string expected_blob =
      bytes({2, 0, 0, 0, 1, 1, 1, 2,  // apple: docs 1 (tf 1) and 2 (tf 2)
             1, 0, 0, 0, 1, 1, 0, 0,  // banana, then padding to 16
             1, 0, 0, 0, 2, 1});      // cherry: doc 2
  EXPECT_EQ(std::get<Bm25Postings::InMemory>(index.postings.form), expected_blob);
  ASSERT_EQ(index.terms.size(), 3u);
  EXPECT_EQ(index.terms.at("apple"), (Bm25TermEntry{0, 8}));
  EXPECT_EQ(index.terms.at("banana"), (Bm25TermEntry{8, 6}));
  EXPECT_EQ(index.terms.at("cherry"), (Bm25TermEntry{16, 6}));
  EXPECT_EQ(index.read_postings(0, 8), (std::vector<Bm25Posting>{{1, 1}, {2, 2}}));
}

TEST(Bm25Index, WorkedExampleScores) {
  const Bm25Index index = worked_example();
  auto hits = index.search("APPLE");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, 2u);
  EXPECT_NEAR(hits[0].score, 0.237342, 1e-6);
  EXPECT_EQ(hits[1].doc_id, 1u);
  EXPECT_NEAR(hits[1].score, 0.198568, 1e-6);
  // idf of apple is ln 1.2; with tf 1 and dl 2 the weight is 2.2 / (1.1 * 1.2 + 1).
  EXPECT_DOUBLE_EQ(hits[1].score, (2.2 * std::log(1.2)) / ((2 * 0.75 / 2.5 + 0.25) * 1.2 + 1));

  // The repeated query term counts once.
  hits = index.search("cherry apple apple");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, 2u);
  EXPECT_NEAR(hits[0].score, 0.878066, 1e-6);
  EXPECT_EQ(hits[1].doc_id, 1u);
  EXPECT_NEAR(hits[1].score, 0.198568, 1e-6);
}

TEST(Bm25Index, QueriesWithoutKnownTerms) {
  const Bm25Index index = worked_example();
  for (const char* q : {"", "ab of", "durian", "!!! ??", "an durian"}) {
    EXPECT_TRUE(index.search(q).empty()) << q;
  }
  const Bm25Index empty = Bm25Index::build("body", {});
  EXPECT_EQ(empty.doc_count, 0u);
  EXPECT_DOUBLE_EQ(empty.avg_doc_len, 1.0);
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_TRUE(empty.search("apple").empty());
}

TEST(Bm25Index, DocumentWithoutTokensCountsInN) {
  const std::vector<Bm25Document> docs = {{7, "a b c 12"}, {8, "zebra"}};
  const Bm25Index index = Bm25Index::build("f", docs);
  EXPECT_EQ(index.doc_count, 2u);
  EXPECT_EQ(index.total_tokens, 1u);
  EXPECT_DOUBLE_EQ(index.avg_doc_len, 0.5);
  EXPECT_EQ(index.doc_lengths.at(0), 0u);
  EXPECT_EQ(index.doc_slots.find(7), 0u);
  ASSERT_EQ(index.terms.size(), 1u);
  EXPECT_EQ(index.read_postings(0, index.terms.at("zebra").length),
            (std::vector<Bm25Posting>{{8, 1}}));
  EXPECT_EQ(ids_of(index.search("zebra")), (std::vector<uint64_t>{8}));
}

TEST(Bm25Index, EqualScoresComeInAscendingUnsignedIdOrder) {
  const uint64_t big = 0xFFFF'FFFF'FFFF'FFF0ull;
  const std::vector<Bm25Document> docs = {
      {big, "quartz"}, {9, "quartz"}, {3, "quartz"}, {5, "other words"}, {big + 1, "quartz"}};
  const Bm25Index index = Bm25Index::build("f", docs);
  const auto hits = index.search("quartz");
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{3, 9, big, big + 1}));
  for (const auto& h : hits) EXPECT_EQ(h.score, hits[0].score);
  // Postings are delta-coded in unsigned id order across the 64-bit range.
  const auto& e = index.terms.at("quartz");
  EXPECT_EQ(index.read_postings(e.offset, e.length),
            (std::vector<Bm25Posting>{{3, 1}, {9, 1}, {big, 1}, {big + 1, 1}}));
}

TEST(Bm25Index, ReadPostingsOfDamagedRecords) {
  Bm25Index index;
  const std::string tail_bytes =
      bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81});
  std::string big_tf;
  write_varint((uint64_t{1} << 32) + 7, big_tf);
  struct Case {
    const char* name;
    std::string blob;
    uint64_t offset;
    uint32_t length;
    std::vector<Bm25Posting> want;
  };
  const std::vector<Case> cases = {
      {"zero length", bytes({1, 0, 0, 0, 5, 1}), 0, 0, {}},
      {"past the blob", bytes({1, 0, 0, 0, 5, 1}), 4, 4, {}},
      {"offset overflow", bytes({1, 0, 0, 0, 5, 1}), ~uint64_t{0}, 6, {}},
      {"shorter than the count", bytes({1, 0, 0}), 0, 3, {}},
      {"count only", bytes({0, 0, 0, 0}), 0, 4, {}},
      // The count is a hint only; decoding runs to the record's end, and an absurd count
      // must not size an allocation.
      {"huge count", bytes({0xff, 0xff, 0xff, 0xff, 5, 1, 3, 2}), 0, 8, {{5, 1}, {8, 2}}},
      {"count too small", bytes({1, 0, 0, 0, 5, 1, 3, 2}), 0, 8, {{5, 1}, {8, 2}}},
      {"ends inside a delta", bytes({2, 0, 0, 0, 5, 1, 0x83}), 0, 7, {{5, 1}}},
      {"ends before a frequency", bytes({2, 0, 0, 0, 5, 1, 7}), 0, 7, {{5, 1}}},
      {"tenth byte continues", bytes({2, 0, 0, 0, 5, 1}) + tail_bytes + "\x01", 0, 17, {{5, 1}}},
      {"frequency keeps its low 32 bits",
       bytes({1, 0, 0, 0, 4}) + big_tf,
       0,
       static_cast<uint32_t>(5 + big_tf.size()),
       {{4, 7}}},
  };
  for (const Case& c : cases) {
    index.postings.form = c.blob;
    EXPECT_EQ(index.read_postings(c.offset, c.length), c.want) << c.name;
  }
}

// A straightforward BM25 over the same tokens, scoring document by document.
std::vector<Bm25Hit> reference_search(const std::vector<std::pair<uint64_t, std::string>>& docs,
                                      const std::string& query) {
  std::map<uint64_t, std::map<std::string, uint32_t>> tf;
  std::map<uint64_t, uint32_t> len;
  uint64_t total = 0;
  for (const auto& [id, text] : docs) {
    auto toks = bm25_tokenize(text);
    len[id] = static_cast<uint32_t>(toks.size());
    total += toks.size();
    for (auto& t : toks) ++tf[id][t];
  }
  const double n = static_cast<double>(docs.size());
  const double avgdl = docs.empty() ? 1.0 : static_cast<double>(total) / n;
  std::vector<std::string> terms;
  for (auto& t : bm25_tokenize(query)) {
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
  }
  std::vector<double> idf;
  for (auto& t : terms) {
    double df = 0;
    for (auto& [id, m] : tf) df += m.count(t) ? 1 : 0;
    idf.push_back(std::max(0.0, std::log((n - df + 0.5) / (df + 0.5) + 1)));
  }
  std::vector<Bm25Hit> out;
  for (auto& [id, m] : tf) {
    double score = 0;
    bool any = false;
    for (size_t i = 0; i < terms.size(); ++i) {
      auto it = m.find(terms[i]);
      if (it == m.end()) continue;
      any = true;
      const double f = it->second, dl = len[id];
      score += ((f * 2.2) * idf[i]) / (((dl * 0.75) / avgdl + 0.25) * 1.2 + f);
    }
    if (any) out.push_back({id, score});
  }
  std::sort(out.begin(), out.end(), [](const Bm25Hit& a, const Bm25Hit& b) {
    return a.score != b.score ? a.score > b.score : a.doc_id < b.doc_id;
  });
  return out;
}

struct RandomCorpus {
  std::vector<std::pair<uint64_t, std::string>> docs;
  std::vector<std::string> queries;
};

RandomCorpus random_corpus(uint32_t seed, size_t n_docs) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = {
      "alpha", "beta",  "gamma", "delta", "epsilon", "zeta",          "eta",         "theta",
      "iota",  "kappa", "ab",    "x9",    "Alpha",   "\u00e9t\u00e9", "\u4e2d\u6587"};
  RandomCorpus c;
  std::set<uint64_t> used;
  while (c.docs.size() < n_docs) {
    uint64_t id = rng() >> (rng() % 64);  // small and large ids alike
    if (!used.insert(id).second) continue;
    std::string text;
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      text += words[rng() % words.size()];
      text += (rng() % 3 == 0) ? ", " : " ";
    }
    c.docs.emplace_back(id, text);
  }
  for (int q = 0; q < 40; ++q) {
    std::string query;
    const size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) query += words[rng() % words.size()] + " ";
    c.queries.push_back(query + "missingword");
  }
  return c;
}

TEST(Bm25Index, SearchAgreesWithReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const RandomCorpus c = random_corpus(seed, 300);
    std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
    const Bm25Index index = Bm25Index::build("f", docs);
    for (const std::string& q : c.queries) {
      const auto got = index.search(q);
      const auto want = reference_search(c.docs, q);
      ASSERT_EQ(got.size(), want.size()) << q;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].doc_id, want[i].doc_id) << q << " at " << i;
        ASSERT_DOUBLE_EQ(got[i].score, want[i].score) << q << " at " << i;
      }
    }
  }
}

// Lays out lengths and slot records as a mapped index file would hold them, behind a prefix so
// that the offsets are not zero.
struct MappedParts {
  std::shared_ptr<std::string> buffer;
  SharedBytes map;
  uint64_t lengths_offset;
  uint64_t slots_offset;
};

MappedParts map_parts(const Bm25Index& index) {
  MappedParts m;
  m.buffer = std::make_shared<std::string>("prefix");
  m.lengths_offset = m.buffer->size();
  for (uint64_t s = 0; s < index.doc_lengths.size(); ++s)
    append_u32_le(*m.buffer, index.doc_lengths.at(s));
  m.slots_offset = m.buffer->size();
  for (uint64_t i = 0; i < index.doc_slots.size(); ++i) {
    Bm25SlotRecord r = index.doc_slots.record(i);
    append_u64_le(*m.buffer, r.doc_id);
    append_u32_le(*m.buffer, r.slot);
  }
  m.map = SharedBytes{m.buffer, byte_span(*m.buffer)};
  return m;
}

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "." + std::to_string(::getpid())))
      .string();
}

TEST(Bm25Index, FileBackedFormsSearchLikeTheBuiltIndex) {
  const RandomCorpus c = random_corpus(7, 200);
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  const Bm25Index built = Bm25Index::build("f", docs);

  Bm25Index loaded = Bm25Index::build("f", docs);
  const MappedParts parts = map_parts(built);
  loaded.doc_lengths.form =
      Bm25DocLengths::Mapped{parts.map, parts.lengths_offset, built.doc_lengths.size()};
  loaded.doc_slots.form =
      Bm25DocSlots::Mapped{parts.map, parts.slots_offset, built.doc_slots.size()};
  const std::string path = temp_path("bm25_postings_test");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const auto& blob = std::get<Bm25Postings::InMemory>(built.postings.form);
    ASSERT_EQ(std::fwrite(blob.data(), 1, blob.size(), f), blob.size());
    std::fclose(f);
  }
  loaded.postings.form = Bm25PostingsFile::open(path);
  std::filesystem::remove(path);  // the open descriptor keeps the bytes readable

  for (const std::string& q : c.queries) {
    const auto want = built.search(q);
    const auto got = loaded.search(q);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].doc_id, want[i].doc_id);
      EXPECT_EQ(got[i].score, want[i].score);
    }
  }
  for (const auto& [id, text] : c.docs) {
    EXPECT_EQ(loaded.doc_slots.find(id), built.doc_slots.find(id));
  }
  // A record said to run past the file's recorded length reads as empty.
  const auto& file = std::get<Bm25Postings::File>(loaded.postings.form);
  EXPECT_TRUE(loaded.read_postings(file.length() - 2, 4).empty());
  EXPECT_THROW(Bm25PostingsFile::open(path), IoError);
}

TEST(Bm25Index, MappedViewsThatRunPastTheFile) {
  const Bm25Index built = worked_example();
  const MappedParts parts = map_parts(built);
  Bm25Index index = worked_example();
  // Slot records claimed beyond the end: the view finds no documents, so nothing scores.
  index.doc_slots.form = Bm25DocSlots::Mapped{parts.map, parts.slots_offset, 3};
  EXPECT_EQ(index.doc_slots.find(1), std::nullopt);
  EXPECT_TRUE(index.search("apple").empty());
  // Lengths past the end read as 0: the document still scores, as if it were empty.
  auto buf = std::make_shared<std::string>("xx");
  append_u32_le(*buf, 3);
  const SharedBytes short_map{buf, byte_span(*buf)};
  index = worked_example();
  index.doc_lengths.form = Bm25DocLengths::Mapped{short_map, 2, 2};
  EXPECT_EQ(index.doc_lengths.at(0), 3u);
  EXPECT_EQ(index.doc_lengths.at(1), 0u);
  EXPECT_EQ(index.doc_lengths.at(5), 0u);
  EXPECT_EQ(ids_of(index.search("cherry")), (std::vector<uint64_t>{2}));  // slot 1, dl 0
  const auto hits = index.search("banana");
  ASSERT_EQ(hits.size(), 1u);
  // Document 1 (slot 0) is scored with the mapped length 3.
  const double idf = std::log((2 - 1 + 0.5) / 1.5 + 1);
  EXPECT_DOUBLE_EQ(hits[0].score, (2.2 * idf) / ((3 * 0.75 / 2.5 + 0.25) * 1.2 + 1));
}

TEST(Bm25Index, TermEntryReplacesTheLocation) {
  Bm25Index index = worked_example();
  index.term_entry("apple", 16, 6);  // now points at cherry's record
  EXPECT_EQ(index.terms.at("apple"), (Bm25TermEntry{16, 6}));
  EXPECT_EQ(ids_of(index.search("apple")), (std::vector<uint64_t>{2}));
  index.term_entry("durian", 8, 6);
  EXPECT_EQ(ids_of(index.search("durian")), (std::vector<uint64_t>{1}));
}

TEST(Bm25Index, StreamingBuilderMatchesBuild) {
  const RandomCorpus c = random_corpus(11, 100);
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  const Bm25Index a = Bm25Index::build("f", docs);
  Bm25IndexBuilder builder("f");
  for (const auto& [id, text] : c.docs) builder.add(id, text);
  const Bm25Index b = std::move(builder).finish();
  EXPECT_EQ(std::get<Bm25Postings::InMemory>(a.postings.form),
            std::get<Bm25Postings::InMemory>(b.postings.form));
  EXPECT_EQ(a.terms, b.terms);
  // Records start at multiples of 8 and follow the byte order of their terms.
  std::vector<std::pair<std::string, Bm25TermEntry>> sorted(a.terms.begin(), a.terms.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  uint64_t prev_end = 0;
  for (const auto& [term, e] : sorted) {
    EXPECT_EQ(e.offset % 8, 0u) << term;
    EXPECT_GE(e.offset, prev_end) << term;
    EXPECT_LT(e.offset - prev_end, 8u) << term;
    prev_end = e.offset + e.length;
  }
  EXPECT_EQ(prev_end, std::get<Bm25Postings::InMemory>(a.postings.form).size());
}

// Skewed word frequencies over a vocabulary, so that lists range from a handful of postings to
// most of the corpus and the top-k bounds have something to prune.
RandomCorpus skewed_corpus(uint64_t seed, size_t n_docs, size_t vocab, size_t max_len,
                           double skew = 1.0) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  for (size_t i = 0; i < vocab; ++i) words.push_back("w" + std::to_string(i));
  std::vector<double> weights;
  for (size_t i = 0; i < vocab; ++i) weights.push_back(std::pow(static_cast<double>(i + 1), -skew));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  RandomCorpus c;
  std::set<uint64_t> used;
  while (c.docs.size() < n_docs) {
    const uint64_t id = rng() >> (rng() % 64);
    if (!used.insert(id).second) continue;
    std::string text;
    const size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) text += words[pick(rng)] + " ";
    c.docs.emplace_back(id, text);
  }
  std::uniform_int_distribution<size_t> any_word(0, vocab - 1);
  for (int q = 0; q < 60; ++q) {
    std::string query;
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      // Common and rare words alike, now and then one repeated or unknown.
      query += (rng() % 2 ? words[pick(rng)] : words[any_word(rng)]) + " ";
      if (rng() % 8 == 0) query += "nosuchword ";
    }
    c.queries.push_back(query);
  }
  return c;
}

// The full ranking filtered by keep and cut to k: what search_top must equal. With `ties`,
// the accepted hits after the cut that equal the k-th score go there.
std::vector<Bm25Hit> filtered_cut(const Bm25Index& index, const std::string& q, uint64_t k,
                                  const std::function<bool(uint64_t)>& keep,
                                  std::vector<Bm25Hit>* ties = nullptr) {
  std::vector<Bm25Hit> out;
  for (const Bm25Hit& h : index.search(q)) {
    if (out.size() == k) {
      if (ties == nullptr || !(h.score == out.back().score)) break;
      if (keep(h.doc_id)) ties->push_back(h);
      continue;
    }
    if (keep(h.doc_id)) out.push_back(h);
  }
  return out;
}

void expect_same_hits(const std::vector<Bm25Hit>& got, const std::vector<Bm25Hit>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].doc_id, want[i].doc_id) << what << " at " << i;
    // Bit for bit, NaN included.
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i].score), std::bit_cast<uint64_t>(want[i].score))
        << what << " at " << i;
  }
}

TEST(Bm25Index, TopKEqualsTheFullRankingCut) {
  struct Case {
    uint32_t seed;
    size_t docs, vocab, max_len;
  };
  // Large lists with many blocks; a tiny vocabulary where scores tie all the time.
  const std::vector<Case> cases = {{21, 3000, 400, 30}, {22, 1500, 60, 12}, {23, 800, 6, 4}};
  size_t tied = 0;
  for (const Case& cs : cases) {
    const RandomCorpus c = skewed_corpus(cs.seed, cs.docs, cs.vocab, cs.max_len);
    std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
    const Bm25Index index = Bm25Index::build("f", docs);
    std::mt19937_64 rng(cs.seed * 7);
    for (const std::string& q : c.queries) {
      const uint64_t k = std::vector<uint64_t>{1, 2, 3, 10, 64, 500, UINT64_MAX}[rng() % 7];
      // Removed documents: none, some, or nearly all, chosen by a hash of the id.
      const uint64_t removed_per_16 = std::vector<uint64_t>{0, 5, 15}[rng() % 3];
      const uint64_t salt = rng();
      auto keep = [&](uint64_t id) { return ((id ^ salt) * 0x9E3779B97F4A7C15ull >> 60) >= removed_per_16; };
      const std::string what = q + " k=" + std::to_string(k) + " removed/16=" +
                               std::to_string(removed_per_16) + " seed " + std::to_string(cs.seed);
      expect_same_hits(index.search_top(q, k, keep), filtered_cut(index, q, k, keep), what);
      // The same search asked for the hits tying the k-th: the top k stay, the ties follow.
      std::vector<Bm25Hit> ties, want_ties;
      const std::vector<Bm25Hit> want = filtered_cut(index, q, k, keep, &want_ties);
      expect_same_hits(index.search_top(q, k, keep, &ties), want, what + " with ties");
      expect_same_hits(ties, want_ties, what + " ties");
      tied += want_ties.size();
    }
  }
  EXPECT_GT(tied, 0u);  // the tiny vocabulary ties at the cut
}

TEST(Bm25Index, TopKOverMappedAndFileForms) {
  const RandomCorpus c = skewed_corpus(31, 2000, 200, 20);
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  const Bm25Index built = Bm25Index::build("f", docs);
  Bm25Index loaded = Bm25Index::build("f", docs);
  const MappedParts parts = map_parts(built);
  loaded.doc_lengths.form =
      Bm25DocLengths::Mapped{parts.map, parts.lengths_offset, built.doc_lengths.size()};
  loaded.doc_slots.form =
      Bm25DocSlots::Mapped{parts.map, parts.slots_offset, built.doc_slots.size()};
  const std::string path = temp_path("bm25_topk_postings");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const auto& blob = std::get<Bm25Postings::InMemory>(built.postings.form);
    ASSERT_EQ(std::fwrite(blob.data(), 1, blob.size(), f), blob.size());
    std::fclose(f);
  }
  loaded.postings.form = Bm25PostingsFile::open(path);
  std::filesystem::remove(path);
  auto keep = [](uint64_t id) { return id % 3 != 0; };
  for (const std::string& q : c.queries) {
    for (uint64_t k : {1u, 7u, 100u}) {
      expect_same_hits(loaded.search_top(q, k, keep), filtered_cut(built, q, k, keep), q);
    }
  }
  // Short views: postings whose document has no slot (never scored) and slots past the
  // lengths (length 0) are ranked as the full ranking of the same index ranks them.
  loaded.doc_slots.form =
      Bm25DocSlots::Mapped{parts.map, parts.slots_offset, built.doc_slots.size() * 2 / 3};
  loaded.doc_lengths.form =
      Bm25DocLengths::Mapped{parts.map, parts.lengths_offset, built.doc_lengths.size() / 2};
  loaded.bounds.clear();
  for (const std::string& q : c.queries) {
    for (uint64_t k : {1u, 7u, 100u}) {
      expect_same_hits(loaded.search_top(q, k, keep), filtered_cut(loaded, q, k, keep), q);
    }
  }
}

TEST(Bm25Index, TopKFollowsChangedCountersAndEntriesAndOddLists) {
  auto all = [](uint64_t) { return true; };
  const RandomCorpus c = skewed_corpus(41, 600, 30, 10);
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  Bm25Index index = Bm25Index::build("f", docs);
  const std::string q = "w0 w3 w17";
  expect_same_hits(index.search_top(q, 5, all), filtered_cut(index, q, 5, all), "built");
  // Bounds worked out earlier must not outlive the counters or entries they came from.
  index.total_tokens *= 3;
  expect_same_hits(index.search_top(q, 5, all), filtered_cut(index, q, 5, all), "more tokens");
  index.term_entry("w0", index.terms.at("w29").offset, index.terms.at("w29").length);
  expect_same_hits(index.search_top(q, 5, all), filtered_cut(index, q, 5, all), "moved entry");
  // No tokens counted at all: lengths of 0 over an average of 0 make scores that are not
  // numbers, which rank last.
  index.total_tokens = 0;
  index.doc_lengths.form = Bm25DocLengths::InMemory(index.doc_lengths.size(), 0);
  const auto nan_hits = index.search_top(q, 1000, all);
  expect_same_hits(nan_hits, filtered_cut(index, q, 1000, all), "no tokens");
  ASSERT_FALSE(nan_hits.empty());
  EXPECT_TRUE(std::isnan(nan_hits.back().score));

  // A build given a repeated id: each of its postings counts, as in the full ranking.
  const std::vector<Bm25Document> repeated = {
      {5, "red red blue"}, {9, "red green"}, {5, "red"}, {2, "blue green green"}};
  const Bm25Index rep = Bm25Index::build("f", repeated);
  for (const std::string rq : {"red", "red blue green", "green"}) {
    for (uint64_t k : {1u, 2u, 10u}) {
      expect_same_hits(rep.search_top(rq, k, all), filtered_cut(rep, rq, k, all), rq);
    }
  }
  // Zero asks for nothing; a query of unknown words finds nothing.
  EXPECT_TRUE(index.search_top(q, 0, all).empty());
  EXPECT_TRUE(index.search_top("nosuchword", 10, all).empty());
}

TEST(Bm25Index, TopKOverSlotRecordsOutOfOrder) {
  // A damaged file can hold slot records that do not ascend by id; the top-k search walks
  // documents in record order, so it must rank such an index as the full ranking does.
  const RandomCorpus c = skewed_corpus(51, 1500, 40, 12);
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  Bm25Index index = Bm25Index::build("f", docs);
  auto records = std::get<Bm25DocSlots::InMemory>(index.doc_slots.form);
  for (size_t i = 0; i + 1 < records.size(); i += 2) std::swap(records[i], records[i + 1]);
  index.doc_slots.form = std::move(records);
  index.bounds.clear();
  auto all = [](uint64_t) { return true; };
  for (const std::string& q : c.queries) {
    for (uint64_t k : {1u, 10u, 100u}) {
      std::vector<Bm25Hit> ties, want_ties;
      const std::vector<Bm25Hit> want = filtered_cut(index, q, k, all, &want_ties);
      expect_same_hits(index.search_top(q, k, all, &ties), want, q);
      expect_same_hits(ties, want_ties, q + " ties");
    }
  }
}

// One case of the randomized comparison of the top-k search with the full ranking.
struct TopKCase {
  std::vector<std::pair<uint64_t, std::string>> docs;
  std::string query;
  uint64_t k = 10;
  uint64_t removed_per_16 = 0;  // documents keep() refuses, chosen by a hash of the id
  uint64_t salt = 0;
  size_t slots_cut = 0;  // slot records dropped from the end: postings without a slot
};

// Where the top-k search departs from the full ranking on the case, or empty.
std::string top_k_departure(const TopKCase& c) {
  std::vector<Bm25Document> docs(c.docs.begin(), c.docs.end());
  Bm25Index index = Bm25Index::build("f", docs);
  if (c.slots_cut > 0) {
    auto& records = std::get<Bm25DocSlots::InMemory>(index.doc_slots.form);
    records.resize(records.size() - std::min(c.slots_cut, records.size()));
  }
  auto keep = [&](uint64_t id) {
    return ((id ^ c.salt) * 0x9E3779B97F4A7C15ull >> 60) >= c.removed_per_16;
  };
  std::vector<Bm25Hit> want_ties, ties;
  const std::vector<Bm25Hit> want = filtered_cut(index, c.query, c.k, keep, &want_ties);
  const std::vector<Bm25Hit> got = index.search_top(c.query, c.k, keep, &ties);
  auto same = [](const std::vector<Bm25Hit>& a, const std::vector<Bm25Hit>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].doc_id != b[i].doc_id ||
          std::bit_cast<uint64_t>(a[i].score) != std::bit_cast<uint64_t>(b[i].score)) {
        return false;
      }
    }
    return true;
  };
  if (!same(got, want)) return "top " + std::to_string(got.size()) + " hits differ";
  if (!same(ties, want_ties)) return "ties differ";
  return {};
}

std::string describe(const TopKCase& c) {
  std::string out = "query \"" + c.query + "\" k=" + std::to_string(c.k) +
                    " removed_per_16=" + std::to_string(c.removed_per_16) +
                    " salt=" + std::to_string(c.salt) +
                    " slots_cut=" + std::to_string(c.slots_cut) + "\ndocs = {\n";
  for (const auto& [id, text] : c.docs) {
    out += "  {" + std::to_string(id) + "ull, \"" + text + "\"},\n";
  }
  return out + "}";
}

// Drops documents (halves first, then smaller runs down to one), query words and words of
// the remaining documents while the case still fails.
TopKCase shrink(TopKCase c) {
  auto try_change = [&](TopKCase next) {
    if (top_k_departure(next).empty()) return false;
    c = std::move(next);
    return true;
  };
  for (size_t run = std::max<size_t>(c.docs.size() / 2, 1); run > 0; run /= 2) {
    for (size_t at = 0; at < c.docs.size();) {
      TopKCase next = c;
      next.docs.erase(next.docs.begin() + static_cast<std::ptrdiff_t>(at),
                      next.docs.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(at + run, next.docs.size())));
      if (!try_change(std::move(next))) at += run;
    }
  }
  auto words_of = [](const std::string& text) {
    std::vector<std::string> words;
    std::string w;
    for (char ch : text + " ") {
      if (ch == ' ') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += ch;
      }
    }
    return words;
  };
  auto join = [](const std::vector<std::string>& words, size_t skip) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i != skip) out += words[i] + " ";
    }
    return out;
  };
  for (size_t i = 0; i < words_of(c.query).size();) {
    TopKCase next = c;
    next.query = join(words_of(c.query), i);
    if (!try_change(std::move(next))) ++i;
  }
  for (size_t d = 0; d < c.docs.size(); ++d) {
    for (size_t i = 0; i < words_of(c.docs[d].second).size();) {
      TopKCase next = c;
      next.docs[d].second = join(words_of(c.docs[d].second), i);
      if (!try_change(std::move(next))) ++i;
    }
  }
  return c;
}

TopKCase random_top_k_case(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t vocab = std::vector<size_t>{2, 5, 20, 100, 600}[rng() % 5];
  const size_t n_docs = 1 + rng() % std::vector<size_t>{8, 60, 600, 4000}[rng() % 4];
  const size_t max_len = 1 + rng() % 40;
  const double skew = std::uniform_real_distribution<double>(0.0, 1.5)(rng);
  RandomCorpus corpus = skewed_corpus(rng(), n_docs, vocab, max_len, skew);
  TopKCase c;
  c.docs = std::move(corpus.docs);
  c.query = corpus.queries[rng() % corpus.queries.size()];
  c.k = std::vector<uint64_t>{1, 2, 3, 5, 10, 16, 17, 64, 1000, UINT64_MAX}[rng() % 10];
  c.removed_per_16 = std::vector<uint64_t>{0, 0, 3, 12, 16}[rng() % 5];
  c.salt = rng();
  c.slots_cut = rng() % 6 == 0 ? rng() % (n_docs + 1) : 0;
  return c;
}

TEST(Bm25Index, TopKRandomizedAgainstTheFullRanking) {
  // Seeded cases of every shape (a vocabulary of two words where every score ties, long
  // skewed lists with many blocks, refused documents, postings without a slot), a fixed
  // count of them; QV_LONG_TESTS soaks ten minutes. A failure is shrunk and printed as a case.
  testing::CaseRounds rounds(
      5000, std::getenv("QV_LONG_TESTS") ? std::optional<double>(600) : std::nullopt);
  for (uint64_t seed = 1; rounds.next(); ++seed) {
    const TopKCase c = random_top_k_case(seed);
    if (const std::string why = top_k_departure(c); !why.empty()) {
      const TopKCase small = shrink(c);
      FAIL() << "seed " << seed << ": " << why << "; shrunk to " << top_k_departure(small)
             << " in\n" << describe(small);
    }
  }
}

}  // namespace
}  // namespace qv
