/*
 * Fills the log replay's shared table by plain assignment, so a repeated call stores the same
 * handlers again.
 */
#include "statements/statement_replay_install.h"

#include "core/statement_replay.h"
#include "statements/alter_table.h"
#include "statements/document_update.h"
#include "statements/drop_table.h"
#include "statements/index_statements.h"

namespace qv {

void install_statement_replay() {
  StatementReplay& table = statement_replay();
  table.create_index = replay_create_index;
  table.drop_index = replay_drop_index;
  table.drop_table = replay_drop_table;
  table.update = replay_update;
  table.alter_table = replay_alter_table;
  table.declared_table = [](Database& db, std::string_view name, bool had_geo) {
    // With had_geo true the refresh runs even if the table now has no geo columns; with neither,
    // it is skipped.
    if (had_geo || !db.geo_columns(name).empty()) refresh_geo_summaries(db, name);
  };
}

}  // namespace qv
