// Random documents under random pipelines: every way of answering (documents in memory as
// JSON text, sorted indexes, qvbin payloads after a checkpoint, field-index files of a paged
// open, the same after a write) gives the same ids in the same order as reading documents.
#include <fmt/format.h>

#include <random>
#include <utility>

#include "common/json_writer.h"
#include "core/database.h"
#include "exec/step_executor.h"
#include "exec_fixture.h"
#include "storage/scratch_files.h"

namespace qv {
namespace {

using testing_exec::coll;

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // A value's JSON text, or empty for a missing member; arrays and objects only when
  // `structured`.
  std::string value(bool structured = true) {
    static const char* kValues[] = {
        "",     "null",  "true",  "false", "0",     "-0.0",  "0.0",     "1",       "1.0",
        "2",    "-3",    "2.5",   "-1.5",  "3",     "\"a\"", "\"b\"",   "\"ab\"",  "\"\"",
        "\"B\"", R"("\"f\":1")", "[1,2]", "[1.0]", "[]",    R"({"f":1})", "7",     "\"7\""};
    for (;;) {
      std::string_view v = kValues[pick(std::size(kValues))];
      if (structured || v.empty() || (v.front() != '[' && v.front() != '{')) return std::string(v);
    }
  }

  std::string document(bool big) {
    std::string out = R"({"_collection":"c")";
    for (const char* field : {"f", "g"}) {
      if (big && chance(50)) out += fmt::format(R"(,"pad_{}":"{}")", field, std::string(40000, 'x'));
      // Only f holds arrays and objects: an index on g files every document.
      std::string v = value(field[0] == 'f');
      if (!v.empty()) out += fmt::format(R"(,"{}":{})", field, v);
    }
    // Decoys: the same names nested and inside strings, after the real members.
    if (chance(40)) out += R"(,"o":{"f":9,"g":"z"})";
    if (chance(40)) out += R"(,"s":"\"f\":8,\"g\":8")";
    out += "}";
    return out;
  }

  JsonValue literal() {
    std::string v;
    while (v.empty()) v = value();
    return parse_json(v);
  }
  double bound() {
    static const double kBounds[] = {-2, -0.0, 0, 0.5, 1, 2, 2.5, 3};
    return kBounds[pick(std::size(kBounds))];
  }
  std::string field() { return chance(50) ? "f" : "g"; }

  Step filter() {
    std::string f = field();
    switch (pick(11)) {
      case 0:
        return Step::WhereEq{f, literal()};
      case 1:
        return Step::WhereNeq{f, literal()};
      case 2:
        return Step::WhereGt{f, bound()};
      case 3:
        return Step::WhereLt{f, bound()};
      case 4:
        return Step::WhereGte{f, bound()};
      case 5:
        return Step::WhereLte{f, bound()};
      case 6:
        return Step::WhereBetween{f, bound(), bound()};
      case 7: {
        std::vector<JsonValue> list;
        for (size_t n = pick(3) + 1; n > 0; --n) list.push_back(literal());
        return Step::WhereIn{f, std::move(list)};
      }
      case 8:
        return Step::WhereIsNull{f, chance(50)};
      case 9:
        return Step::ArrayContains{f, {parse_json("1")}};
      default:
        return Step::Like{f, "a", chance(50)};
    }
  }

  Step step() {
    switch (pick(8)) {
      case 0:
      case 1:
        return filter();
      case 2:
        return Step::WhereNot{filter()};
      case 3:
        return Step::WhereOr{std::vector<Pipeline>{Pipeline{filter()}, Pipeline{filter(), filter()}}};
      case 4:
      case 5: {
        std::vector<std::pair<std::string, bool>> keys = {{field(), chance(50)}};
        if (chance(25)) keys.emplace_back(field(), chance(50));
        return Step::Sort{std::move(keys)};
      }
      case 6:
        return Step::Skip{pick(6)};
      default:
        return Step::Take{chance(20) ? 0 : pick(12) + 1};
    }
  }

  Pipeline pipeline() {
    Pipeline p = {Step::Collection{coll("c")}};
    // Filters right after the collection are what its planners answer from indexes.
    for (size_t n = pick(3); n > 0; --n) p.push_back(filter());
    for (size_t n = pick(4); n > 0; --n) p.push_back(step());
    // Often the shapes the planners look for: filters, then a sort, then a window.
    if (chance(40)) p.push_back(Step::Sort{{{field(), chance(50)}}});
    if (chance(30)) p.push_back(Step::Skip{pick(4)});
    if (chance(40)) p.push_back(Step::Take{pick(20)});
    return p;
  }

 private:
  std::mt19937 rng_;
};

std::string describe(const Pipeline& p) {
  std::string out;
  write_pipeline_json(p, out);
  return out;
}

// The ids of a run without any index, then with the database's indexes.
void expect_indexes_change_nothing(Database& db, const std::vector<Pipeline>& pipelines,
                                   std::string_view what) {
  SortedIndexMap in_memory = std::move(db.btree_indexes);
  auto files = std::move(db.field_index_files);
  db.btree_indexes.clear();
  db.field_index_files.clear();
  std::vector<std::vector<uint64_t>> plain;
  for (const Pipeline& p : pipelines) plain.push_back(execute_steps(db, p));
  db.btree_indexes = std::move(in_memory);
  db.field_index_files = std::move(files);
  for (size_t i = 0; i < pipelines.size(); ++i) {
    ASSERT_EQ(execute_steps(db, pipelines[i]), plain[i]) << what << ": " << describe(pipelines[i]);
  }
}

class DifferentialTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DifferentialTest, EveryWayGivesTheDocumentsAnswer) {
  const size_t docs = GetParam();
  Gen gen(static_cast<uint32_t>(docs * 7919));
  std::vector<std::pair<std::string, std::string>> puts;
  for (size_t i = 0; i < docs; ++i) {
    puts.emplace_back(fmt::format("c/d{}", i), gen.document(gen.chance(5)));
  }
  // Some documents are written again: their members move, their index entries change.
  for (size_t i = 0; i < docs / 5; ++i) {
    puts.emplace_back(fmt::format("c/d{}", gen.pick(docs)), gen.document(false));
  }
  std::vector<Pipeline> pipelines;
  for (int i = 0; i < 400; ++i) pipelines.push_back(gen.pipeline());

  Database plain;
  Database indexed;
  for (auto* db : {&plain, &indexed}) {
    db->now_override = 1;
    for (const auto& [slug, text] : puts) db->put(slug, text);
  }
  indexed.index_sorted_fields("c", "f");
  indexed.index_sorted_fields("c", "g");
  size_t with_ids = 0;
  for (const Pipeline& p : pipelines) {
    const std::vector<uint64_t> want = execute_steps(plain, p);
    ASSERT_EQ(execute_steps(indexed, p), want) << describe(p);
    with_ids += !want.empty();
  }
  // Every road reads the same engine: agreeing on no ids shows nothing. A floor, not a
  // target: about half of the pipelines find documents over 40 of them, two thirds over 300.
  EXPECT_GE(with_ids, pipelines.size() / 4);

  scratch::TempDir dir;
  {
    std::unique_ptr<Database> db = Database::open(dir.path(), OpenConfig::for_path());
    db->now_override = 1;
    for (const auto& [slug, text] : puts) db->put(slug, text);
    db->index_sorted_fields("c", "f");
    db->index_sorted_fields("c", "g");
    db->checkpoint();  // payloads become qvbin
  }
  {
    std::unique_ptr<Database> db = Database::open(dir.path(), OpenConfig::for_path());
    ASSERT_EQ(db->btree_indexes.size(), 2u);
    std::optional<PayloadLocation> loc = db->payload_location(seahash("c/d1"));
    ASSERT_TRUE(loc);
    ASSERT_EQ(db->payload_store.read(loc->offset, loc->length)->front(), PayloadStore::kQvbinTag);
    expect_indexes_change_nothing(*db, pipelines, "reopened");
  }
  {
    std::unique_ptr<Database> db = Database::open(dir.path(), OpenConfig::for_paged());
    ASSERT_TRUE(db->has_topology());
    ASSERT_EQ(db->field_index_files.size(), 2u);
    ASSERT_TRUE(db->btree_indexes.empty());
    expect_indexes_change_nothing(*db, pipelines, "paged");
    // A write turns the files into in-memory indexes that follow it.
    db->now_override = 1;
    db->put("c/d0", R"({"_collection":"c","f":2,"g":"a"})");
    db->put("c/new", R"({"_collection":"c","f":-0.0})");
    EXPECT_TRUE(db->field_index_files.empty());
    expect_indexes_change_nothing(*db, pipelines, "paged after a write");
  }
}

// Below and above the 64 ids where reads go in bulk.
INSTANTIATE_TEST_SUITE_P(Sizes, DifferentialTest, ::testing::Values(40, 300));

}  // namespace
}  // namespace qv
