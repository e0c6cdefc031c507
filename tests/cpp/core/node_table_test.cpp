#include "core/node_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qv {
namespace {

// What scans keep between queries is valid only while the stamp holds: every way to change
// an entry must move it, and reading through a const table must not.
TEST(NodeTable, EveryWayToWriteMovesTheStampAndReadingDoesNot) {
  NodeTable t;
  t[1].payload_offset = 10;
  t[2].payload_offset = 20;
  const std::vector<std::pair<std::string, std::function<void(NodeTable&)>>> writes = {
      {"operator[]", [](NodeTable& m) { m[1].payload_len = 3; }},
      {"find", [](NodeTable& m) { m.find(1)->second.payload_offset = 11; }},
      {"at", [](NodeTable& m) { m.at(2).payload_offset = 21; }},
      {"begin", [](NodeTable& m) { m.begin()->second.payload_len = 4; }},
      {"insert", [](NodeTable& m) { m.insert(std::pair<uint64_t, Node>(3, Node{})); }},
      {"insert_or_assign", [](NodeTable& m) { m.insert_or_assign(3, Node{}); }},
      {"emplace", [](NodeTable& m) { m.emplace(4, Node{}); }},
      {"try_emplace", [](NodeTable& m) { m.try_emplace(5); }},
      {"erase by key", [](NodeTable& m) { m.erase(5); }},
      {"erase by position", [](NodeTable& m) { m.erase(m.find(4)); }},
      {"clear", [](NodeTable& m) { m.clear(); }},
  };
  for (const auto& [name, write] : writes) {
    const uint64_t before = t.stamp();
    write(t);
    EXPECT_GT(t.stamp(), before) << name;
  }
  t[7].payload_offset = 70;
  const NodeTable& read = t;
  const uint64_t before = t.stamp();
  EXPECT_EQ(read.find(7)->second.payload_offset, 70u);
  EXPECT_EQ(read.at(7).payload_offset, 70u);
  EXPECT_TRUE(read.contains(7));
  EXPECT_EQ(read.begin()->first, 7u);
  read.prefetch(7);
  EXPECT_EQ(t.stamp(), before);
}

// A scan mends what it kept by the ids the table names as changed: every write of one entry
// must name that entry, and a write that reaches more (or any entry) must leave the table
// unable to tell, as must more changes than it remembers.
TEST(NodeTable, ChangesNameTheirEntryOrCannotBeTold) {
  NodeTable t;
  for (uint64_t id = 1; id <= 8; ++id) t[id].payload_offset = id;
  // write, the entry it names (0: the table cannot tell)
  const std::vector<std::tuple<std::string, std::function<void(NodeTable&)>, uint64_t>> writes = {
      {"operator[]", [](NodeTable& m) { m[1].payload_len = 3; }, 1},
      {"find", [](NodeTable& m) { m.find(2)->second.payload_offset = 11; }, 2},
      {"at", [](NodeTable& m) { m.at(3).payload_offset = 21; }, 3},
      {"insert_or_assign", [](NodeTable& m) { m.insert_or_assign(9, Node{}); }, 9},
      {"try_emplace", [](NodeTable& m) { m.try_emplace(10); }, 10},
      {"erase by key", [](NodeTable& m) { m.erase(10); }, 10},
      {"erase by position", [](NodeTable& m) { m.erase(m.find(4)); }, 4},
      {"begin", [](NodeTable& m) { m.begin()->second.payload_len = 4; }, 0},
      {"insert", [](NodeTable& m) { m.insert(std::pair<uint64_t, Node>(11, Node{})); }, 0},
      {"emplace", [](NodeTable& m) { m.emplace(12, Node{}); }, 0},
      {"clear", [](NodeTable& m) { m.clear(); }, 0},
  };
  std::vector<uint64_t> ids;
  for (const auto& [name, write, id] : writes) {
    const uint64_t before = t.stamp();
    write(t);
    if (id == 0) {
      EXPECT_FALSE(t.changed_since(before, ids)) << name;
    } else {
      ASSERT_TRUE(t.changed_since(before, ids)) << name;
      EXPECT_FALSE(ids.empty()) << name;
      for (uint64_t got : ids) EXPECT_EQ(got, id) << name;
    }
  }
  // Nothing changed: an empty list. Many changes: the latest are known, the oldest not.
  ASSERT_TRUE(t.changed_since(t.stamp(), ids));
  EXPECT_TRUE(ids.empty());
  const uint64_t start = t.stamp();
  for (uint64_t id = 100; id < 400; ++id) t[id];
  EXPECT_FALSE(t.changed_since(start, ids));
  const uint64_t late = t.stamp() - 5;
  ASSERT_TRUE(t.changed_since(late, ids));
  EXPECT_EQ(ids, (std::vector<uint64_t>{395, 396, 397, 398, 399}));
  // A moved table knows nothing of what came before it.
  NodeTable moved(std::move(t));
  EXPECT_FALSE(moved.changed_since(late, ids));
  NodeTable other;
  other[1];
  const uint64_t now = moved.stamp();
  moved = std::move(other);
  EXPECT_FALSE(moved.changed_since(now, ids));
}

// A table moved into another's place (an open replacing the node table) never shows a stamp
// either table showed before.
TEST(NodeTable, AMovedTableTakesANewStamp) {
  NodeTable busy;
  for (uint64_t id = 0; id < 50; ++id) busy[id].payload_offset = id;
  NodeTable quiet;
  quiet[1];
  const uint64_t seen_busy = busy.stamp();
  const uint64_t seen_quiet = quiet.stamp();
  busy = std::move(quiet);
  EXPECT_GT(busy.stamp(), std::max(seen_busy, seen_quiet));
  EXPECT_EQ(busy.size(), 1u);
  NodeTable made(std::move(busy));
  EXPECT_GT(made.stamp(), std::max(seen_busy, seen_quiet));
  EXPECT_TRUE(made.contains(1));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A batch of puts fetches the slots a new record will take from where the table's probe for
// its id begins. That place is worked out from the table's layout; were it wrong (a layout
// the table no longer has), the fetches would miss every time while nothing else showed it.
// In a table this empty every id lands in the first group of its probe.
TEST(NodeTable, TheProbeSlotOfAnIdIsWhereItsEntryLands) {
  NodeTable t;
  EXPECT_EQ(t.probe_slot(1), nullptr);  // nothing to locate the slots from
  t.prefetch_new(1);                    // a hint only: nothing to fetch, nothing breaks
  for (int round = 0; round < 3; ++round) {
    // A fresh block each round: reserving anew moves the slots, and so does growing past it.
    t.reserve(round == 0 ? 40'000 : t.capacity() * 2);
    const uint64_t first = static_cast<uint64_t>(round) * 1'000'000;
    for (uint64_t id = first; id < first + 2'000; ++id) {
      t.prefetch_new(id);
      t[id].payload_offset = id;
    }
    const size_t cap = t.capacity();
    size_t landed = 0;
    for (uint64_t id = first; id < first + 2'000; ++id) {
      const char* probe = t.probe_slot(id);
      ASSERT_NE(probe, nullptr);
      const auto* entry = reinterpret_cast<const char*>(&*std::as_const(t).find(id));
      // Slots past the last wrap around to the first.
      const auto slots = static_cast<ptrdiff_t>(cap + 1);
      const ptrdiff_t delta = (entry - probe) / static_cast<ptrdiff_t>(sizeof(NodeTable::value_type));
      if ((delta % slots + slots) % slots < 16) ++landed;
    }
    EXPECT_EQ(landed, 2'000u) << "round " << round;
  }
}

}  // namespace
}  // namespace qv
