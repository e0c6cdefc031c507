#include "core/node_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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
