// DELETE FROM collection [WHERE …]: the selection is complete before the first removal;
// then the log entries of every removal (one frame unit, so that a crash keeps all of them
// or none), the journal, and the removals as one batch, inside one bulk window.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "statements/commit_journal.h"
#include "statements/keyed_selection.h"
#include "statements/statement_executor.h"
#include "statements/statement_handlers.h"
#include "statements/statement_log_unit.h"

namespace qv {

uint64_t run_delete(Database& db, const Statement::Delete& s) {
  std::vector<std::string> slugs;
  if (std::optional<std::vector<uint64_t>> keyed = keyed_selection(db, s.steps)) {
    for (uint64_t id : *keyed) slugs.push_back(std::as_const(db.nodes).at(id).slug);
  } else {
    slugs = selected_slugs(db, s.steps);
  }
  BulkWindow window(db, true);
  StatementLogUnit unit(db);
  if (slugs.size() > 1) unit.open();
  for (const std::string& slug : slugs) {
    db.wal_append(WalEntry{WalEntry::Remove{slug}});
    journal_remove(db, slug);
  }
  db.apply_remove_many(slugs);
  unit.close();
  db.after_write();
  window.end();
  return slugs.size();
}

}  // namespace qv
