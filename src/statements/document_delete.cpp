// DELETE FROM collection [WHERE …]: the selection is complete before the first removal;
// then per document log entry, memory step, hook, inside one bulk window.
#include <string>
#include <vector>

#include "statements/commit_journal.h"
#include "statements/statement_executor.h"
#include "statements/statement_handlers.h"

namespace qv {

uint64_t run_delete(Database& db, const Statement::Delete& s) {
  std::vector<std::string> slugs = selected_slugs(db, s.steps);
  BulkWindow window(db, true);
  for (const std::string& slug : slugs) {
    db.wal_append(WalEntry{WalEntry::Remove{slug}});
    journal_remove(db, slug);
    db.apply_remove(slug);
    db.after_write();
  }
  window.end();
  return slugs.size();
}

}  // namespace qv
