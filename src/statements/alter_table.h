// ALTER TABLE: one change to one table declaration, and for the operations that rename or
// remove a document key or rename the collection, a rewrite of the table's documents. One
// alter_table entry is logged, and only for an operation that passed every check: replay
// repeats the whole operation, documents included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalog_alter_op.h"
#include "core/database.h"
#include "sql/statement.h"

namespace qv {

struct MemberLocation {
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
};

// The members that hold a document (node table, else the paged topology), in member order,
// with where their payloads lie now.
std::vector<MemberLocation> collect_member_locations(const Database& db,
                                                     std::span<const uint64_t> members);

// Checks, then applies: the rows affected, or QueryError InvalidValue with one of the
// refusals (nothing changed then). Logs nothing; ALTER TABLE and replay both run it.
uint64_t apply_alter_table(Database& db, std::string_view table, const AlterTableOp& op);

// ALTER TABLE outside a transaction: checks, logs, applies. A refused operation, and a
// DROP COLUMN IF EXISTS of an absent column, write no log entry.
uint64_t run_alter_table(Database& db, const Statement::AlterTable& s);

// Replay of an alter_table entry; a refusal is dropped by the replay loop.
void replay_alter_table(Database& db, std::string_view table, const AlterTableOp& op);

}  // namespace qv
