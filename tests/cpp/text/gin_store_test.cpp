#include "text/gin_store.h"

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "text/trigrams.h"
#include "text/unicode_text.h"

namespace qv {
namespace {

uint32_t tid(const char* trigram) { return trigram_term_id(trigram); }

std::vector<uint32_t> values(const RoaringBitmap& b) {
  std::vector<uint32_t> v;
  for (uint32_t x : b) v.push_back(x);
  return v;
}

TEST(GinStore, BuildNumbersOnlyDocumentsWithTrigrams) {
  const std::vector<GinDocument> items = {{10, "ab"}, {20, "abc"}, {30, ""}, {40, "Bcd"}};
  const GinStore s = GinStore::build(items, "title");
  EXPECT_EQ(s.field, "title");
  EXPECT_FALSE(s.file.has_value());
  EXPECT_EQ(s.doc_ids, (std::vector<uint64_t>{20, 40}));
  EXPECT_EQ(s.num_docs, 2u);
  EXPECT_EQ(values(*s.postings(tid("abc"))), (std::vector<uint32_t>{0}));
  EXPECT_EQ(values(*s.postings(tid("bc "))), (std::vector<uint32_t>{0}));
  EXPECT_EQ(values(*s.postings(tid(" bc"))), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(s.postings(tid(" ab ")).has_value());
  EXPECT_FALSE(s.postings(tid("zzz")).has_value());
  EXPECT_EQ(s.doc_id(1), 40u);
  EXPECT_EQ(s.doc_id(static_cast<uint32_t>(s.num_docs)), std::nullopt);

  // A repeated id keeps its first number; every indexed item is counted.
  const std::vector<GinDocument> twice = {{5, "abc"}, {5, "xyz"}};
  const GinStore t = GinStore::build(twice, "f");
  EXPECT_EQ(t.doc_ids, (std::vector<uint64_t>{5}));
  EXPECT_EQ(t.num_docs, 2u);
  EXPECT_EQ(values(*t.postings(tid("xyz"))), (std::vector<uint32_t>{0}));
}

TEST(GinStore, AddDocument) {
  GinStore s = GinStore::build(std::vector<GinDocument>{{1, "hello"}}, "f");
  s.add_document(2, "hi");  // no trigram: nothing changes
  EXPECT_EQ(s.doc_ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(s.num_docs, 1u);
  s.add_document(3, "yellow");
  EXPECT_EQ(s.doc_ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(s.num_docs, 2u);
  EXPECT_EQ(values(*s.postings(tid("llo"))), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(values(*s.postings(tid("yel"))), (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.doc_id(1), 3u);

  // Adding one by one gives the bitmaps a single build gives.
  std::vector<GinDocument> docs = {{1, "hello"}, {3, "yellow"}, {4, "mellow fellow"}, {6, "ox"}};
  GinStore grown = GinStore::build(std::span(docs).first(1), "f");
  for (size_t i = 1; i < docs.size(); ++i) grown.add_document(docs[i].first, docs[i].second);
  const GinStore whole = GinStore::build(docs, "f");
  EXPECT_EQ(grown.doc_ids, whole.doc_ids);
  EXPECT_EQ(grown.num_docs, whole.num_docs);
  ASSERT_EQ(grown.terms.size(), whole.terms.size());
  for (const auto& [term, bm] : whole.terms) EXPECT_EQ(values(grown.terms.at(term)), values(bm));
}

// The LIKE matcher the index narrows for: '%' is the only wildcard and an end without '%' is
// anchored. ILIKE compares lower-cased texts.
bool like(std::string_view text, std::string_view p) {
  if (p.empty()) return true;
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t cut = p.find('%', start);
    pieces.push_back(p.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (pieces.size() == 1) return text == p;
  if (!text.starts_with(pieces.front())) return false;
  size_t pos = pieces.front().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = text.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces[i].size();
  }
  return text.size() - pos >= pieces.back().size() && text.ends_with(pieces.back());
}

bool ilike(std::string_view text, std::string_view p) {
  return like(unicode_lowercase(text), unicode_lowercase(p));
}

std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    size_t n = utf8_decode(s, pos, c);
    out.push_back(s.substr(pos, n));
    pos += n;
  }
  return out;
}

TEST(GinStore, LikeCandidatesHoldEveryMatch) {
  std::mt19937 rng(42);
  const std::vector<std::string> alphabet = {"a",      "b",      "A",      "B",      "\u03a3",
                                             "\u03c3", "\u03c2", "\u03bf", "\u039f", "_",
                                             " ",      "\u00e9", "\u00c9"};
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  std::vector<GinDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.emplace_back(1000 + i, texts[i]);
  const GinStore store = GinStore::build(docs, "f");

  int narrowed = 0;
  for (int q = 0; q < 600; ++q) {
    // Cut pieces out of one text, so that the pattern matches at least that text.
    const auto chars = chars_of(texts[rng() % texts.size()]);
    std::string pattern = rng() % 2 ? "%" : "";
    size_t pos = 0;
    const int pieces = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < pieces && pos < chars.size(); ++k) {
      pos += rng() % 2;
      const size_t len = 1 + rng() % 5;
      for (size_t c = pos; c < std::min(chars.size(), pos + len); ++c) pattern += chars[c];
      pos += len;
      if (k + 1 < pieces) pattern += "%";
    }
    if (rng() % 2) pattern += "%";
    const auto candidates = gin_like_candidates(store, pattern);
    if (!candidates) continue;
    ++narrowed;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (like(texts[i], pattern) || ilike(texts[i], pattern)) {
        EXPECT_NE(std::find(candidates->begin(), candidates->end(), 1000 + i), candidates->end())
            << "pattern '" << pattern << "' misses '" << texts[i] << "'";
      }
    }
  }
  EXPECT_GT(narrowed, 100);
}

TEST(GinStore, LikeCandidates) {
  const std::vector<GinDocument> docs = {
      {1, "The quick brown fox"}, {2, "quick thinking"}, {3, "QUICKSAND"}, {4, "slow"}};
  const GinStore store = GinStore::build(docs, "f");
  EXPECT_EQ(gin_like_candidates(store, "%quick%"), (std::vector<uint64_t>{1, 2, 3}));
  // Word starts inside a text look like the text's start: candidates, not matches.
  EXPECT_EQ(gin_like_candidates(store, "quick%"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(gin_like_candidates(store, "thinking"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(gin_like_candidates(store, "%fox"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(gin_like_candidates(store, "%zebra%"), std::vector<uint64_t>{});
  EXPECT_EQ(gin_like_candidates(store, "%ab%"), std::nullopt);  // nothing to narrow with
  EXPECT_EQ(gin_like_candidates(store, ""), std::nullopt);

  // A removal rebuilds the store without the document; its number is gone from every bitmap.
  const std::vector<GinDocument> rest = {docs[0], docs[2], docs[3]};
  const GinStore rebuilt = GinStore::build(rest, "f");
  EXPECT_EQ(gin_like_candidates(rebuilt, "%quick%"), (std::vector<uint64_t>{1, 3}));
  for (const auto& [term, bm] : rebuilt.terms) {
    EXPECT_LT(bm.maximum(), rebuilt.doc_ids.size());
  }
}

// Lays a store out as a mapped index file's field section would hold it: ids, a directory of
// (term id, offset, length) in term-id order, and the portable bitmaps. `file` describes it.
struct MappedSection {
  std::shared_ptr<std::string> buffer;
  GinFileSection file;
  std::map<uint32_t, std::pair<uint64_t, uint32_t>> entries;  // term -> (offset, length)
};

MappedSection map_store(const GinStore& s) {
  MappedSection m;
  m.buffer = std::make_shared<std::string>("header..");
  std::string& b = *m.buffer;
  m.file.name = s.field;
  m.file.ids_offset = b.size();
  m.file.doc_count = s.doc_ids.size();
  for (uint64_t id : s.doc_ids) append_u64_le(b, id);
  std::map<uint32_t, std::string> blobs;
  for (const auto& [term, bm] : s.terms) {
    std::string bytes(bm.getSizeInBytes(true), '\0');
    bm.write(bytes.data(), true);
    blobs[term] = bytes;
  }
  m.file.dir_offset = b.size();
  m.file.term_count = static_cast<uint32_t>(blobs.size());
  uint64_t off = 0;
  for (const auto& [term, bytes] : blobs) {
    append_u32_le(b, term);
    append_u64_le(b, off);
    append_u32_le(b, static_cast<uint32_t>(bytes.size()));
    m.entries[term] = {off, static_cast<uint32_t>(bytes.size())};
    off += bytes.size();
  }
  m.file.blob_offset = b.size();
  m.file.blob_len = off;
  for (const auto& [term, bytes] : blobs) b += bytes;
  m.file.map = SharedBytes{m.buffer, byte_span(b)};
  return m;
}

GinStore file_backed(const GinFileSection& section) {
  GinStore s;
  s.field = section.name;
  s.file = section;
  s.num_docs = section.doc_count;
  return s;
}

TEST(GinStore, FileSectionLookups) {
  const std::vector<GinDocument> docs = {{11, "apple pie"}, {22, "maple syrup"}, {33, "pineapple"}};
  const GinStore built = GinStore::build(docs, "f");
  const MappedSection m = map_store(built);
  const GinStore s = file_backed(m.file);

  for (const auto& [term, bm] : built.terms) EXPECT_EQ(values(*s.postings(term)), values(bm));
  EXPECT_FALSE(s.postings(tid("zzz")).has_value());
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(s.doc_id(n), built.doc_ids[n]);
  EXPECT_EQ(s.doc_id(3), std::nullopt);
  EXPECT_EQ(gin_like_candidates(s, "%apple%"), (std::vector<uint64_t>{11, 33}));

  // In-memory postings of a term hide the file's.
  GinStore hidden = file_backed(m.file);
  hidden.terms[tid("ple")].add(2);
  EXPECT_EQ(values(*hidden.postings(tid("ple"))), (std::vector<uint32_t>{2}));
}

TEST(GinStore, DamagedFileSectionsYieldNoPostings) {
  const GinStore built = GinStore::build(std::vector<GinDocument>{{1, "abc"}, {2, "abd"}}, "f");
  const uint32_t term = tid(" ab");
  auto damaged = [&](auto&& edit) {
    MappedSection m = map_store(built);
    edit(m);
    m.file.map = SharedBytes{m.buffer, byte_span(*m.buffer)};
    return file_backed(m.file);
  };
  auto dir_pos = [](const MappedSection& m, uint32_t t) {
    size_t i = std::distance(m.entries.begin(), m.entries.find(t));
    return m.file.dir_offset + 16 * i;
  };
  // An entry whose length runs past the blob.
  GinStore s = damaged([&](MappedSection& m) {
    store_u32_le(m.buffer->data() + dir_pos(m, term) + 12, static_cast<uint32_t>(m.file.blob_len));
  });
  EXPECT_FALSE(s.postings(term).has_value());
  EXPECT_TRUE(s.postings(tid("abc")).has_value());
  // An entry whose offset overflows.
  s = damaged([&](MappedSection& m) {
    store_u64_le(m.buffer->data() + dir_pos(m, term) + 4, ~uint64_t{0} - 2);
  });
  EXPECT_FALSE(s.postings(term).has_value());
  // Bitmap bytes that do not decode.
  s = damaged([&](MappedSection& m) {
    const auto [off, len] = m.entries.at(term);
    std::fill_n(m.buffer->data() + m.file.blob_offset + off, len, '\xff');
  });
  EXPECT_FALSE(s.postings(term).has_value());
  // A directory or blob said to extend past the map, and ids past the map.
  s = damaged([&](MappedSection& m) { m.file.term_count += 1000; });
  EXPECT_FALSE(s.postings(term).has_value());
  s = damaged([&](MappedSection& m) { m.file.blob_len += 1; });
  EXPECT_FALSE(s.postings(term).has_value());
  s = damaged([&](MappedSection& m) {
    m.file.doc_count = 1000;
    m.buffer->resize(m.file.ids_offset + 12);
  });
  EXPECT_EQ(s.doc_id(0), 1u);
  EXPECT_EQ(s.doc_id(1), std::nullopt);
  EXPECT_EQ(s.doc_id(999), std::nullopt);
}

TEST(GinStore, AddingToAFileBackedStoreKeepsTheFileNumbering) {
  const std::vector<GinDocument> docs = {{11, "apple pie"}, {22, "maple syrup"}};
  const GinStore built = GinStore::build(docs, "f");
  const MappedSection m = map_store(built);
  GinStore s = file_backed(m.file);
  s.add_document(33, "pineapple");
  // The new document is number 2, after the file's two, and the file's postings survive.
  EXPECT_EQ(s.num_docs, 3u);
  EXPECT_EQ(s.doc_id(0), 11u);
  EXPECT_EQ(s.doc_id(2), 33u);
  EXPECT_EQ(values(*s.postings(tid("ple"))), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(gin_like_candidates(s, "%apple%"), (std::vector<uint64_t>{11, 33}));
  EXPECT_EQ(gin_like_candidates(s, "map%"), (std::vector<uint64_t>{22}));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Term -> the ids its postings name, as a reader sees them through doc_id.
std::map<uint32_t, std::vector<uint64_t>> posted_ids(const GinStore& s) {
  std::map<uint32_t, std::vector<uint64_t>> out;
  for (const auto& [term, bm] : s.terms) {
    std::vector<uint64_t>& ids = out[term];
    for (uint32_t dense : bm) ids.push_back(s.doc_id(dense).value_or(~uint64_t{0}));
    std::sort(ids.begin(), ids.end());
  }
  return out;
}

// Edits in place, the renumbering they set off and a store read back from its file with the
// numbers of removed documents still in it: after every step each term names exactly the
// documents a fresh build over the same texts names, no more and no fewer.
// A build lays each term's postings out in the containers that adding the numbers one by one
// gives (an array up to 4096 numbers in a 2^16 chunk, a bitset above): the stored bitmaps and
// their memory depend on it. The frozen form spells out each container's type.
TEST(GinStore, BuiltPostingsHaveTheContainersOfOneByOneAdds) {
  auto frozen = [](const RoaringBitmap& b) {
    std::string bytes(roaring_bitmap_frozen_size_in_bytes(&b.roaring), '\0');
    roaring_bitmap_frozen_serialize(&b.roaring, bytes.data());
    return bytes;
  };
  // 70,000 documents: "aaa" in each (two bitset chunks), "bbb" in every 16th (4096 in the
  // first chunk: still an array), "ccc" in every 15th (4370: a bitset), "ddd" in a few.
  auto text = [](uint64_t n) {
    std::string t = "aaa";
    if (n % 16 == 0) t += " bbb";
    if (n % 15 == 0) t += " ccc";
    if (n % 9999 == 0) t += " ddd";
    return t;
  };
  constexpr uint64_t kDocs = 70000;
  GinStoreBuilder whole("f");
  std::vector<GinStoreBuilder> runs;
  for (uint64_t n = 0; n < kDocs; ++n) {
    if (n % 20000 == 0) runs.emplace_back("f");
    whole.add(n, text(n));
    runs.back().add(n, text(n));
  }
  // An id met again after others: its earlier number comes out of order, once in the bitmap.
  whole.add(3, "ddd");
  runs.front().add(3, "ddd");
  const GinStore one = std::move(whole).finish();
  const GinStore joined = GinStoreBuilder::merge(std::move(runs));
  EXPECT_EQ(one.postings(tid("bbb"))->cardinality(), 4096u + 279u);
  EXPECT_EQ(values(*one.postings(tid("ddd"))), (std::vector<uint32_t>{0, 3, 9999, 19998, 29997,
                                                                      39996, 49995, 59994,
                                                                      69993}));
  for (const GinStore* s : {&one, &joined}) {
    ASSERT_EQ(s->terms.size(), one.terms.size());
    for (const auto& [term, bm] : s->terms) {
      const std::vector<uint32_t> v = values(bm);
      RoaringBitmap added;
      for (uint32_t x : v) added.add(x);
      EXPECT_EQ(frozen(bm), frozen(added)) << term;
    }
  }
  for (const auto& [term, bm] : joined.terms) EXPECT_EQ(values(bm), values(one.terms.at(term)));
}

TEST(GinStore, EditsInPlaceEqualAFreshBuild) {
  const std::vector<std::string> syllables = {"an", "ber", "ÉCO", "le", "Σα", "fox", "x", "AN"};
  std::mt19937 rng(51);
  auto text = [&] {
    std::string t;
    for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n) {
      t += syllables[rng() % syllables.size()];
    }
    return t;
  };
  std::map<uint64_t, std::string> held;  // the model: id -> text
  std::vector<uint64_t> fresh;            // ids met once, taken out again later
  GinStore store = GinStore::build(std::vector<GinDocument>{}, "f");
  for (int step = 0; step < 6000; ++step) {
    // Mostly a small set of ids rewritten; besides, a stream of new ids that go again, so
    // that removed numbers pile up past the renumbering threshold.
    uint64_t id = rng() % 60;
    bool gone = rng() % 4 == 0;
    if (step % 3 == 0) {
      id = 1000 + step;
      fresh.push_back(id);
      gone = false;
    } else if (step % 3 == 1 && !fresh.empty()) {
      std::swap(fresh[rng() % fresh.size()], fresh.back());
      id = fresh.back();
      fresh.pop_back();
      gone = true;
    }
    std::optional<std::string_view> old_text;
    if (auto it = held.find(id); it != held.end()) old_text = it->second;
    std::optional<std::string> now;
    if (!gone) now = text();
    store.replace_document(id, old_text, now);
    if (now) {
      held[id] = *now;
    } else {
      held.erase(id);
    }
    if (step % 97 == 0 || step % 500 == 499) {
      std::vector<GinDocument> items(held.begin(), held.end());
      ASSERT_EQ(posted_ids(store), posted_ids(GinStore::build(items, "f"))) << "step " << step;
    }
    if (step % 500 == 499) {
      // Through a file and back, the removed documents' numbers included.
      const MappedSection m = map_store(store);
      store = file_backed(m.file);
    }
  }
  EXPECT_LT(store.doc_ids.size(), 3 * held.size() + 1100);  // renumbered along the way
}

}  // namespace
}  // namespace qv
