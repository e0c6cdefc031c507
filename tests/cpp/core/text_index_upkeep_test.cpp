// The text indexes kept in step with document writes in memory: BM25, GIN and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

// Checks that the in-memory text indexes answer from the current documents after puts,
// replacements, removals, deferred flushes and dropped declarations. The fixture declares "body"
// and "title" on "notes"; each test writes to its database and reads back document ids through
// bm25_ids and like. BM25 tests call rebuild_bm25_index themselves, while the GIN and search tests
// find their index after the first put to "notes". doc joins its arguments into JSON unescaped, so
// they must hold no quotes or backslashes.
std::string doc(std::string_view collection, std::string_view field, std::string_view text) {
  return "{\"_collection\":\"" + std::string(collection) + "\",\"" + std::string(field) +
         "\":\"" + std::string(text) + "\"}";
}

// gtest constructs a new fixture for each test, so no document, index or deferral setting carries
// over between them.
class TextUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.now_override = 1000;
    TableSchema t;
    t.collection = "notes";
    t.indexes.bm25 = {"body"};
    t.indexes.fulltext = {"title"};
    t.indexes.search = {{"body"}};
    db.schemas.emplace("notes", t);
  }

  // Keeps the ranking order and drops the scores, so comparing against a vector checks the order
  // as well as the members.
  std::vector<uint64_t> bm25_ids(std::string_view query, uint64_t top_k = 10) {
    std::vector<uint64_t> out;
    for (const auto& [id, score] : db.bm25_search("body", query, top_k)) out.push_back(id);
    return out;
  }

  // A missing index, a pattern without a candidate list and a search without hits all come back
  // empty, so a test that needs the index to exist must assert that separately. Sorting makes the
  // result independent of candidate order.
  std::vector<uint64_t> like(std::string_view pattern) {
    auto it = db.gin_indexes.find("title");
    if (it == db.gin_indexes.end()) return {};
    std::vector<uint64_t> ids = gin_like_candidates(it->second, pattern).value_or(std::vector<uint64_t>{});
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Database db;
};

TEST_F(TextUpkeepTest, Bm25FollowsPutsReplacementsAndRemovals) {
  db.put("notes/a", doc("notes", "body", "apple banana"));
  db.rebuild_bm25_index("body");
  EXPECT_EQ(db.schemas.at("notes").indexes.build_versions.at("bm25:body"), kBm25BuildVersion);
  // Any collection with a string under the field joins the index.
  db.put("other/b", doc("other", "body", "apple apple cherry"));
  // "other/b" comes first because its second "apple" outweighs its slightly longer text, three
  // words against two.
  EXPECT_EQ(bm25_ids("apple"), (std::vector<uint64_t>{seahash("other/b"), seahash("notes/a")}));

  // A new version without the field leaves the index.
  db.put("other/b", "{\"_collection\":\"other\",\"n\":1}");
  EXPECT_EQ(bm25_ids("apple"), std::vector<uint64_t>{seahash("notes/a")});
  db.apply_remove("notes/a");
  EXPECT_TRUE(bm25_ids("apple").empty());
  // The emptied index stays in the map; at() would throw if the last removal had erased it.
  EXPECT_EQ(db.bm25_indexes.at("body").doc_count, 0u);
}

TEST_F(TextUpkeepTest, Bm25SearchDropsMissingDocumentsBeforeTheCut) {
  // Longer texts score lower: the ranking is notes/0, notes/1, notes/2, notes/3.
  std::string body = "kiwi";
  for (int i = 0; i < 4; ++i) {
    db.put("notes/" + std::to_string(i), doc("notes", "body", body));
    body += " filler";
  }
  db.rebuild_bm25_index("body");
  EXPECT_EQ(bm25_ids("kiwi", 2), (std::vector<uint64_t>{seahash("notes/0"), seahash("notes/1")}));
  // Queued, so the index still ranks the removed document; the result stays full.
  db.defer_index = 1;
  db.apply_remove("notes/0");
  EXPECT_TRUE(db.deferred_bm25.contains("body"));
  // The stale ranking starts notes/0, notes/1. Cutting to two before dropping the missing document
  // would leave notes/1 alone; dropping it first lets notes/2 move up.
  EXPECT_EQ(bm25_ids("kiwi", 2), (std::vector<uint64_t>{seahash("notes/1"), seahash("notes/2")}));

  EXPECT_TRUE(db.bm25_search("body", "kiwi", 0).empty());
  EXPECT_TRUE(db.bm25_search("nope", "kiwi", 5).empty());
  db.flush_deferred_indexes();
  // The flush itself ends the deferral; the test never resets the counter.
  EXPECT_EQ(db.defer_index, 0);
  EXPECT_EQ(db.bm25_indexes.at("body").doc_count, 3u);
}

TEST_F(TextUpkeepTest, DeferredPutsRebuildOnceAtTheFlush) {
  db.rebuild_bm25_index("body");
  db.defer_index = 1;
  db.put("notes/a", doc("notes", "body", "deferred words"));
  db.put("notes/b", doc("notes", "title", "a title"));
  EXPECT_TRUE(bm25_ids("deferred").empty());
  EXPECT_TRUE(db.deferred_bm25.contains("body"));
  EXPECT_TRUE(db.deferred_gin.contains("title"));
  // The search queue is keyed by collection, the BM25 and GIN queues by field.
  EXPECT_TRUE(db.deferred_search.contains("notes"));
  db.flush_deferred_indexes();
  EXPECT_EQ(bm25_ids("deferred"), std::vector<uint64_t>{seahash("notes/a")});
  EXPECT_EQ(like("%title%"), std::vector<uint64_t>{seahash("notes/b")});
  EXPECT_TRUE(db.deferred_bm25.empty() && db.deferred_gin.empty() && db.deferred_search.empty());
}

TEST_F(TextUpkeepTest, GinCoversEveryCollectionAndForgetsRemovedDocuments) {
  db.put("notes/a", doc("notes", "title", "alpha beta"));
  ASSERT_TRUE(db.gin_indexes.contains("title"));  // the declared field is built on first use
  EXPECT_EQ(db.schemas.at("notes").indexes.build_versions.at("gin:title"), kGinBuildVersion);
  db.put("misc/b", doc("misc", "title", "alphabet"));  // no table declares it here
  // like sorts by id, and hash order need not follow slug order, hence min and max. "alphabet"
  // matches because the pattern looks for a substring.
  EXPECT_EQ(like("%alpha%"), (std::vector<uint64_t>{std::min(seahash("notes/a"), seahash("misc/b")),
                                                   std::max(seahash("notes/a"), seahash("misc/b"))}));
  db.put("misc/b", doc("misc", "title", "gamma"));  // replaced: rebuilt
  EXPECT_EQ(like("%alpha%"), std::vector<uint64_t>{seahash("notes/a")});

  db.apply_remove("notes/a");
  db.apply_remove("misc/b");
  // The last text gone: the store stays, empty, rather than naming removed documents.
  ASSERT_TRUE(db.gin_indexes.contains("title"));
  EXPECT_TRUE(like("%alpha%").empty());
  EXPECT_TRUE(like("%gamma%").empty());
}

TEST_F(TextUpkeepTest, DroppedDeclarationsKeepOrRemoveTheIndex) {
  TableSchema other;
  other.collection = "other";
  other.indexes.fulltext = {"title"};
  other.indexes.bm25 = {"body"};
  db.schemas.emplace("other", other);
  db.put("misc/x", doc("misc", "title", "shared words"));
  db.put("misc/y", doc("misc", "body", "shared words"));
  db.rebuild_bm25_index("body");

  // "other" still declares both: the indexes keep covering every document.
  db.schemas.at("notes").indexes = IndexHint{};
  // These calls decide by the declarations of all tables: one remaining declaration keeps the
  // index, which still covers "misc" although that collection declares nothing.
  db.build_gin_index_for_table("title");
  db.build_bm25_index_for_table("body");
  EXPECT_EQ(like("%shared%"), std::vector<uint64_t>{seahash("misc/x")});
  EXPECT_EQ(bm25_ids("shared"), std::vector<uint64_t>{seahash("misc/y")});

  db.schemas.at("other").indexes = IndexHint{};
  // With the last declaration gone, the same calls now erase both indexes, though the documents
  // holding the text remain.
  db.build_gin_index_for_table("title");
  db.build_bm25_index_for_table("body");
  EXPECT_FALSE(db.gin_indexes.contains("title"));
  EXPECT_FALSE(db.bm25_indexes.contains("body"));
}

TEST_F(TextUpkeepTest, SearchIndexFollowsItsCollection) {
  db.put("notes/a", doc("notes", "body", "quick brown fox"));
  ASSERT_TRUE(db.search_indexes.contains("notes"));
  const SearchIndex* idx = &db.search_indexes.at("notes");
  // The extra "k" is deliberate: a one-letter misspelling still finds the document when the second
  // argument is nullopt.
  EXPECT_EQ(idx->matching_documents("quickk", std::nullopt).cardinality(), 1u);
  db.put("notes/b", doc("notes", "body", "lazy dog"));
  db.apply_remove("notes/a");
  // Fetched again because the writes in between may have replaced the map's entry, leaving the
  // earlier pointer stale.
  idx = &db.search_indexes.at("notes");
  EXPECT_EQ(idx->doc_count, 1u);
  EXPECT_EQ(idx->matching_documents("fox", std::nullopt).cardinality(), 0u);

  // Emptying the map first proves that the rebuild needs only the stored documents and the
  // schemas, not an earlier index.
  db.search_indexes.clear();
  db.rebuild_search_indexes();
  EXPECT_EQ(db.search_indexes.at("notes").matching_documents("dog", 0).cardinality(), 1u);
}

}  // namespace
}  // namespace qv
