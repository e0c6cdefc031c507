#include "core/statement_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wal_replay.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

// Replay hands the entries it cannot apply itself to the installed steps, in log order, and
// skips them (and a step's own refusal) when nothing or a failing step is installed.
TEST(StatementReplay, EntriesReachTheInstalledStepsInOrder) {
  waltest::ScratchDir dir;
  {
    Wal wal = Wal::create(dir.wal(), true);
    wal.append(WalEntry{WalEntry::CreateIndex{"t", "btree", {"a", "b"}}}, false);
    wal.append(WalEntry{WalEntry::CreateIndex{"t", "nosuch", {"a"}}}, false);  // unknown method
    wal.append(WalEntry{WalEntry::DropIndex{"t", "gin", "a"}}, false);
    wal.append(WalEntry{WalEntry::AlterTable{"t", alter_op_to_json(AlterTableOp{AlterTableOp::RenameTable{"u"}})}}, false);
    wal.append(WalEntry{WalEntry::Update{"[]", "[]", 7}}, false);
    wal.append(WalEntry{WalEntry::DropTable{"t"}}, false);
    wal.append(WalEntry{WalEntry::Put{"c/a", R"({"_collection":"c"})"}}, true);
  }
  StatementReplay saved = statement_replay();
  std::vector<std::string> seen;
  StatementReplay& table = statement_replay();
  table.create_index = [&](Database& db, const WalEntry::CreateIndex& e) {
    EXPECT_TRUE(db.replaying);
    seen.push_back("create_index " + e.method + " " + e.fields.at(1));
  };
  table.drop_index = [&](Database&, const WalEntry::DropIndex& e) {
    seen.push_back("drop_index " + e.field);
    throw std::runtime_error("refused");  // dropped by replay
  };
  table.alter_table = [&](Database&, std::string_view collection, const AlterTableOp&) {
    seen.push_back("alter_table " + std::string(collection));
  };
  table.update = [&](Database&, const WalEntry::Update& e) {
    seen.push_back("update " + std::to_string(e.now_ms));
  };
  table.drop_table = nullptr;  // not installed: skipped

  Database db;
  replay_wal(db, dir.wal());
  statement_replay() = saved;
  EXPECT_EQ(seen, (std::vector<std::string>{"create_index btree b", "drop_index a",
                                            "alter_table t", "update 7"}));
  EXPECT_EQ(db.nodes.size(), 1u);  // replay went on past the refusal
}

}  // namespace
}  // namespace qv
