// DELETE FROM collection [WHERE …]: the selection is complete before the first removal;
// then the log entries of every removal (one frame unit, so that a crash keeps all of them
// or none), the journal, and the removals as one batch, inside one bulk window.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_member_find.h"
#include "common/seahash.h"
#include "statements/commit_journal.h"
#include "statements/keyed_prefetch.h"
#include "statements/keyed_selection.h"
#include "statements/materialized_views.h"
#include "statements/statement_executor.h"
#include "statements/statement_handlers.h"
#include "statements/statement_log_unit.h"

namespace qv {

namespace {

// DELETE FROM collection, in memory and outside a transaction, where the collection is the
// whole database: nothing is logged or journaled, so no slug needs listing, and the tables
// empty at once. None where the database cannot take it that way.
std::optional<uint64_t> delete_whole_table(Database& db, const Statement::Delete& s) {
  if (db.wal || db.commit_journal != nullptr || s.steps.size() != 1) return std::nullopt;
  const Step::Collection* scan = s.steps[0].get_if<Step::Collection>();
  if (scan == nullptr) return std::nullopt;
  auto members = std::as_const(db.collections).find(scan->hash);
  if (members == db.collections.end() || members->second.empty()) return std::nullopt;
  BulkWindow window(db, true);
  // The refusal the removals' writes would give, before anything changes.
  db.check_writable();
  std::optional<uint64_t> removed = db.remove_whole_table(scan->hash);
  if (!removed) return std::nullopt;
  db.after_write();
  window.end();
  return removed;
}

}  // namespace

uint64_t run_delete(Database& db, const Statement::Delete& s) {
  refuse_write_into_view(db, s.steps, "DELETE from");
  if (std::optional<uint64_t> removed = delete_whole_table(db, s)) return *removed;
  std::vector<std::string> slugs;
  // Each slug's id (its hash), where the selection gives it, spares the removal hashing it.
  std::vector<uint64_t> ids;
  if (std::optional<std::vector<uint64_t>> keyed = keyed_selection(db, s.steps)) {
    for (uint64_t id : *keyed) slugs.push_back(std::as_const(db.nodes).at(id).slug);
    ids = std::move(*keyed);
  } else {
    slugs = selected_slugs(db, s.steps, &ids);
  }
  // A selection over every collection (DELETE FROM ALL) may take a view's rows.
  if (!db.views.empty()) {
    if (ids.size() != slugs.size()) {
      ids.clear();
      for (const std::string& slug : slugs) ids.push_back(seahash(slug));
    }
    refuse_removals_from_views(db, ids);
  }
  BulkWindow window(db, true);
  StatementLogUnit unit(db);
  if (slugs.size() > 1) unit.open();
  // Without a log (in memory) there is no entry to build: only the refusal its write would
  // give is asked, once.
  if (!db.wal && !slugs.empty()) db.check_writable();
  for (const std::string& slug : slugs) {
    if (db.wal) db.wal_append(WalEntry{WalEntry::Remove{slug}});
    journal_remove(db, slug);
  }
  db.apply_remove_many(slugs, ids);
  unit.close();
  db.after_write();
  window.end();
  return slugs.size();
}

uint64_t run_keyed_delete(Database& db, std::string_view table, std::string_view key,
                          uint64_t id) {
  refuse_write_into_view(db, table, "DELETE from");
  const Step key_filter{Step::WhereEq{"_key", JsonValue::string(std::string(key))}};
  flush_indexes_before_query(db);
  std::optional<bool> selected = keyed_selects(db, id, table, key_filter);
  if (!selected) {
    Pipeline steps;
    steps.reserve(3);
    steps.push_back(Step::One{id});
    steps.push_back(Step::WhereEq{"_collection", JsonValue::string(std::string(table))});
    steps.push_back(key_filter);
    return run_delete(db, Statement::Delete{std::move(steps)});
  }
  if (!*selected) {
    BulkWindow window(db, true);
    db.after_write();
    window.end();
    return 0;
  }
  // The node's own copy goes with the removal.
  const std::string slug = std::as_const(db.nodes).at(id).slug;
  BulkWindow window(db, true);
  if (db.wal) {
    db.wal_append(WalEntry{WalEntry::Remove{slug}});
  } else {
    db.check_writable();
  }
  journal_remove(db, slug);
  db.apply_remove(slug);
  db.after_write();
  window.end();
  return 1;
}

uint64_t run_keyed_deletes(Database& db, std::string_view table,
                           std::span<const TxnBuffer::KeyedDelete> run) {
  refuse_write_into_view(db, table, "DELETE from");
  uint64_t removed = 0;
  // Where the shortcut of the keyed selection does not hold, each takes the general road.
  if (table.empty() || db.has_topology() || collection_key_strays(db, table)) {
    for (const TxnBuffer::KeyedDelete& d : run) removed += run_keyed_delete(db, d.table, d.key, d.id);
    return removed;
  }
  // One bulk window for the run. Its selections read the node table and the documents, no
  // text index: what earlier removals queued for those waits for the next query that reads
  // them.
  BulkWindow window(db, true);
  const std::string_view key_name = "_key";
  const MemberFinder finder(std::span<const std::string_view>(&key_name, 1));
  Database::LeavingMembers leaving;
  std::vector<uint64_t> listed;
  bool writable = db.wal.has_value();
  auto write_at = [&](size_t j) {
    return j < run.size() ? TxnBuffer::KeyedWrite{run[j].id, true} : TxnBuffer::KeyedWrite{};
  };
  for (size_t i = 0; i < run.size(); ++i) {
    prefetch_keyed_write(db, write_at, i);
    const TxnBuffer::KeyedDelete& d = run[i];
    // Documents listed under this id from another slug: the general road, which reads the
    // member lists, so the ids noted so far leave them first.
    listed.clear();
    db.foreign_members.append_listed(d.id, nullptr, listed);
    if (!listed.empty()) {
      db.leave_members(leaving);
      removed += run_keyed_delete(db, d.table, d.key, d.id);
      continue;
    }
    auto it = db.nodes.find(d.id);
    if (it == db.nodes.end() || it->second.collection != table ||
        !key_member_is(db, d.id, it->second, d.key, finder)) {
      continue;
    }
    // Without a log (in memory) there is no entry to build: only the refusal its write
    // would give is asked, once.
    if (!writable) {
      db.check_writable();
      writable = true;
    }
    // The node's own copy goes with the removal.
    const std::string slug = it->second.slug;
    if (db.wal) db.wal_append(WalEntry{WalEntry::Remove{slug}});
    journal_remove_record(db, slug, d.id, it->second);
    db.remove_document(slug, d.id, &leaving);
    ++removed;
  }
  db.leave_members(leaving);
  db.after_write();
  window.end();
  return removed;
}

}  // namespace qv
