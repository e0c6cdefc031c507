// The log entries whose memory step belongs to statement execution, which sits above the
// core: replay reaches those steps only through these entries, which the statement layer
// fills in once per process before any database is opened. An entry left empty skips its
// log entries.
#pragma once

#include <functional>
#include <string_view>

#include "core/catalog_alter_op.h"
#include "storage/wal_entry.h"

namespace qv {

class Database;

struct StatementReplay {
  // The method name is one of the eight known ones; errors thrown are dropped by replay.
  std::function<void(Database&, const WalEntry::CreateIndex&)> create_index;
  std::function<void(Database&, const WalEntry::DropIndex&)> drop_index;
  std::function<void(Database&, const WalEntry::DropTable&)> drop_table;
  // The entry's operation already read back.
  std::function<void(Database&, std::string_view collection, const AlterTableOp&)> alter_table;
  std::function<void(Database&, const WalEntry::Update&)> update;
  // After a create_table entry set the table's schema: its GEO columns changed from `had_geo`
  // to the schema's.
  std::function<void(Database&, std::string_view table, bool had_geo)> declared_table;
};

// The process-wide table; replay reads it, install_statement_replay writes it.
StatementReplay& statement_replay();

}  // namespace qv
