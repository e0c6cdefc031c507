// Shared by the statement tests: a small graph to change, and a fingerprint of everything a
// statement may touch (documents, collection members, edges with metadata, a sorted index),
// so "as before" is one string comparison.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "sql/statement_parser.h"
#include "statements/statement_executor.h"
#include "statements/transaction.h"
#include "storage/scratch_files.h"

namespace qv::stmttest {

// u/0 .. u/{n-1} with age = i; edges u/0 -knows-> u/1 (w: 1) and u/1 -knows-> u/2; a sorted
// index on u.age.
inline void seed(Database& db, int n = 5) {
  for (int i = 0; i < n; ++i) {
    db.put(fmt::format("u/{}", i), fmt::format(R"({{"_collection":"u","age":{},"name":"n{}"}})", i, i));
  }
  db.link_meta("u/0", "u/1", "knows", R"({"w":1})");
  db.link("u/1", "u/2", "knows");
  db.index_sorted_fields("u", "age");
}

// `with_index`: the sorted index on u.age, which only this session's index_sorted_fields
// built (nothing declares it, so a reopen does not have it), and the document times.
inline std::string fingerprint(const Database& db, bool with_index = true) {
  std::vector<std::string> lines;
  for (uint64_t id : db.all_node_ids()) {
    std::optional<JsonValue> payload = db.node_payload(id);
    if (payload && !with_index && payload->is_object()) {
      // Replaying a put stamps it with the replay's clock; the times are not compared
      // across a reopen.
      payload->as_object().erase("_created_unix");
      payload->as_object().erase("_updated_unix");
    }
    lines.push_back(
        fmt::format("N {} {}", db.node(id)->slug, payload ? write_json_value(*payload) : "-"));
  }
  std::optional<std::vector<uint64_t>> members = db.collection_members(seahash("u"));
  if (members) {
    // In order within one session: it is the scan order of SELECT and DELETE.
    if (!with_index) std::sort(members->begin(), members->end());
    lines.push_back(fmt::format("M {}", fmt::join(*members, ",")));
  }
  for (const auto& [id, list] : db.adjacency.forward) {
    for (const Edge& e : list) {
      std::optional<JsonValue> meta = db.edge_metadata(e);
      lines.push_back(fmt::format("E {}->{} {} {}", id, e.peer, e.type_hash,
                                  meta ? write_json_value(*meta) : "-"));
    }
  }
  for (const auto& [id, list] : db.adjacency.reverse) {
    for (const Edge& e : list) lines.push_back(fmt::format("R {}<-{} {}", id, e.peer, e.type_hash));
  }
  if (!with_index) {
  } else if (auto it = db.btree_indexes.find(SortedIndexId{seahash("u"), "age"});
             it != db.btree_indexes.end()) {
    // The ids under each key, keys in order: a document under a stale key shows.
    std::vector<std::string> groups;
    for (const auto& [key, list] : it->second) {
      std::vector<uint64_t> ids = list;
      std::sort(ids.begin(), ids.end());
      groups.push_back(fmt::format("{}", fmt::join(ids, ",")));
    }
    lines.push_back(fmt::format("I {}", fmt::join(groups, "|")));
  } else if (auto ids = db.field_index_range(seahash("u"), "age", KeyBound::unbounded(),
                                             KeyBound::unbounded())) {
    std::sort(ids->begin(), ids->end());  // served from a mapped index file
    lines.push_back(fmt::format("I {}", fmt::join(*ids, ",")));
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

inline uint64_t run(Database& db, std::string_view sql) { return execute(db, sql); }

// The message of the QueryError (or other error) a statement throws; "ok" when none.
inline std::string error_of(Database& db, std::string_view sql) {
  try {
    execute(db, sql);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

inline std::unique_ptr<Database> open_dir(const std::string& dir) {
  return Database::open(dir, OpenConfig::for_path());
}

}  // namespace qv::stmttest
