// ALTER TABLE: one change to one table declaration, and for the operations that rename or
// remove a document key or rename the collection, a rewrite of the table's documents. One
// alter_table entry is logged, and only for an operation that passed every check: replay
// repeats the whole operation, documents included.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// Every document of the table whose spatial summary under the table's GEO columns now
// differs from the one it has, brought up to date with the grid's entry: a column declared
// GEO, or no longer, changes what an unchanged document holds as its geometry (a bare
// position there is a point only while declared). Done as rewrites without a text, so that
// a failed COMMIT undoes them too. ALTER TABLE and CREATE TABLE (and their replays) call it.
void refresh_geo_summaries(Database& db, std::string_view table);

// ALTER TABLE outside a transaction: checks, logs, applies. A refused operation, and a
// DROP COLUMN IF EXISTS of an absent column, write no log entry.
uint64_t run_alter_table(Database& db, const Statement::AlterTable& s);

// What a failed COMMIT puts back after the ALTER TABLE statements it ran, beyond the
// declarations (the journal's catalog steps hold those, and rebuild the tables' derived
// structures from them): the rewritten documents.
struct AlterUndo {
  bool vectors_touched = false;
  // A rewritten document: its node-table record before the transaction's first ALTER of it
  // (none when only the paged topology served it), and where the last ALTER put its text.
  // The record goes back only while it still points there: when it does not, the undo of a
  // write around the ALTER has already put an older version back.
  struct Rewritten {
    std::optional<Node> before;
    PayloadLocation written;
  };
  absl::flat_hash_map<uint64_t, Rewritten> documents;
};

// The rewritten documents' records. Runs once the journal has put the documents, member lists
// and collection names back, and before it puts the declarations back.
void undo_alter_tables(Database& db, AlterUndo& undo);

// Replay of an alter_table entry; a refusal is dropped by the replay loop.
void replay_alter_table(Database& db, std::string_view table, const AlterTableOp& op);

}  // namespace qv
