/*
 * Checks the producers that feed index builds and queries with fields, documents and column names,
 * by draining each into a vector. A SeenTexts set passed from one producer to the next carries the
 * names already given out, so the order of calls decides which one yields a shared name.
 */
#include "exec/item_producers.h"

#include "common/json_reader.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;

TableSchema table(std::string name, std::vector<std::string> bm25,
                  std::vector<std::pair<std::string, uint32_t>> versions = {}) {
  TableSchema t;
  t.collection = std::move(name);
  t.indexes.bm25 = std::move(bm25);
  for (auto& [k, v] : versions) t.indexes.build_versions.insert_or_assign(k, v);
  return t;
}

TEST_F(ExecTest, RebuildProducersSkipCurrentAndRepeatedFields) {
  // title is already at the current build version and is skipped; body has no recorded version and
  // is due. For table b, body was already yielded through seen, which leaves note.
  TableSchema a = table("a", {"body", "title"}, {{"bm25:title", kBm25BuildVersion}});
  TableSchema b = table("b", {"body", "note"}, {{"bm25:note", 0}});
  SeenTexts seen;
  std::vector<std::string> got = collect_items(FieldsToRebuild(a, IndexListKind::Bm25, seen));
  for (auto& f : collect_items(FieldsToRebuild(b, IndexListKind::Bm25, seen))) got.push_back(f);
  EXPECT_EQ(got, (std::vector<std::string>{"body", "note"}));

  db.schemas.insert_or_assign("a", a);
  db.schemas.insert_or_assign("b", b);
  SeenTexts declared;
  std::vector<std::string> fields = collect_items(DeclaredIndexFields(db, IndexListKind::Bm25, declared));
  // Sorted so that the test does not depend on the order in which schemas are visited.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"body", "note", "title"}));

  TableSchema r;
  r.collection = "r";
  r.indexes.range = {"x", "y"};
  r.indexes.build_versions.insert_or_assign("btree:x", kBtreeBuildVersion);
  // With true, x is skipped as current and y remains; with false, versions are ignored and both
  // come out.
  EXPECT_EQ(collect_items(SortedIndexRebuildItems(r, true)).size(), 1u);
  EXPECT_EQ(collect_items(SortedIndexRebuildItems(r, false)).size(), 2u);
}

TEST_F(ExecTest, DocumentProducers) {
  uint64_t a = put_c("a", R"("t":"hello")");
  uint64_t b = put_c("b", R"("t":5)");
  uint64_t c = put_c("c", R"("t":["x"])");
  uint64_t d = put_c("d", R"("t":"bye")");
  // The id d stays in the list below although its document is gone, so the producers must pass
  // over it.
  db.apply_remove("c/d");
  using Text = std::pair<uint64_t, std::string>;
  EXPECT_EQ(collect_items(TextBuildItems(db, {coll("c"), coll("none")}, "t")),
            (std::vector<Text>{{a, "hello"}}));
  std::vector<uint64_t> ids = {a, d, b, c};
  EXPECT_EQ(collect_items(IdsToSlugs(db, ids)), (std::vector<std::string>{"c/a", "c/b", "c/c"}));
  auto payloads = collect_items(PayloadsForIds(db, ids));
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(std::get<0>(payloads[1]), "c/b");
  EXPECT_EQ(parse_json(std::get<2>(payloads[1])).get("t")->as_u64(), 5u);

  JsonValue fields = parse_json(R"({"a":1,"b":null})");
  std::vector<std::string> columns = {"a", "b", "c", "a"};
  // b holds null but is present, so it is not missing.
  EXPECT_EQ(collect_items(MissingColumns(columns, fields.as_object())), std::vector<std::string>{"c"});
  std::vector<std::string> texts = {"x", "y", "x"};
  SeenTexts seen = {"y"};
  EXPECT_EQ(collect_items(UniqueStrings(texts, seen)), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace qv
