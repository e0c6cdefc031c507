#include "statements/statement_replay_install.h"

#include "core/statement_replay.h"

namespace qv {

void install_statement_replay() {
  StatementReplay& table = statement_replay();
  // seam: create_index and drop_index (recording the declaration, building only the sorted
  // indexes while replaying) arrive with the index statements.
  // seam: drop_table arrives with DROP TABLE, alter_table with ALTER TABLE.
  // seam: update (steps_json and updates_json read back, then the UPDATE's memory step)
  // arrives with document UPDATE.
  // Until then the entries stay empty and replay skips those log entries, which nothing in
  // this build writes.
  (void)table;
}

}  // namespace qv
