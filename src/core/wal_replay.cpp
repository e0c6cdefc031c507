// The log on the core's side: the append at the head of every write, the memory step of
// each entry kind at replay, and the replay step of opening a directory.
#include "core/wal_replay.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/catalog_alter_op.h"
#include "core/change_listener.h"
#include "core/document_batch.h"
#include "core/statement_replay.h"
#include "storage/wal_reader.h"

namespace qv {

namespace {

constexpr std::array<std::string_view, 8> kIndexMethods = {"btree", "hash",    "gin",  "gist",
                                                           "bm25",  "spatial", "hnsw", "search"};

bool known_index_method(std::string_view method) {
  for (std::string_view m : kIndexMethods) {
    if (m == method) return true;
  }
  return false;
}

// Clears `replaying` however the replay ends.
class ReplayingScope {
 public:
  explicit ReplayingScope(Database& db) : db_(db) { db_.replaying = 1; }
  ~ReplayingScope() { end(); }
  ReplayingScope(const ReplayingScope&) = delete;
  ReplayingScope& operator=(const ReplayingScope&) = delete;
  void end() { db_.replaying = 0; }

 private:
  Database& db_;
};

}  // namespace

StatementReplay& statement_replay() {
  static StatementReplay table;
  return table;
}

void Database::wal_append(WalEntry entry) {
  if (!wal) {
    // A read-only database, or one whose log writer was lost, refuses the write before it
    // changes anything; an in-memory database logs nothing.
    check_writable();
    return;
  }
  wal->append(std::move(entry), bulk == 0 && sync_disabled == 0);
}

void Database::log_clock(int64_t now) {
  if (!wal) return;
  // Synced with the writes that follow it.
  wal->append(WalEntry{WalEntry::Clock{now}}, false);
  wal->logged_clock = now;
}

void Database::apply_wal_entry(WalEntry entry) {
  using E = WalEntry;
  try {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, E::Put>) {
            JsonValue v;
            try {
              v = parse_json(e.payload);
            } catch (const JsonError&) {
              return;  // not JSON: skipped
            }
            apply_put(e.slug, e.payload, std::move(v));
          } else if constexpr (std::is_same_v<T, E::Remove>) {
            apply_remove(e.slug);
          } else if constexpr (std::is_same_v<T, E::Link>) {
            if (!listeners.empty()) push_unique_string(pending_edge_types, e.edge_type);
            note_edge_endpoints(e.from, e.to);
            adjacency.add_edge(seahash(e.from), seahash(e.to), seahash(e.edge_type), e.edge_type);
          } else if constexpr (std::is_same_v<T, E::LinkMeta>) {
            insert_edge(e.from, e.to, e.edge_type, e.meta);
          } else if constexpr (std::is_same_v<T, E::Unlink>) {
            if (!listeners.empty()) push_unique_string(pending_edge_types, e.edge_type);
            adjacency.remove_edge(seahash(e.from), seahash(e.to), seahash(e.edge_type));
            hide_topology_edges(seahash(e.from), seahash(e.to), seahash(e.edge_type));
          } else if constexpr (std::is_same_v<T, E::UnlinkWhere>) {
            apply_unlink_where(e.from, e.to, e.edge_type, e.props);
          } else if constexpr (std::is_same_v<T, E::UpdateEdge>) {
            apply_update_edge(e.from, e.to, e.edge_type, e.props, e.sets);
          } else if constexpr (std::is_same_v<T, E::CreateTable>) {
            // The schema's own name decides; the entry's collection field is not used.
            TableSchema schema = deserialize_table_schema(e.schema_json);
            std::string name = schema.collection;
            const bool had_geo = !geo_columns(name).empty();
            schemas.insert_or_assign(name, std::move(schema));
            if (const auto& f = statement_replay().declared_table) f(*this, name, had_geo);
          } else if constexpr (std::is_same_v<T, E::PutVector>) {
            // The store only: the graphs are rebuilt or loaded once the replay is done.
            apply_put_vector(e.slug, e.field, e.data);
          } else if constexpr (std::is_same_v<T, E::RemoveVector>) {
            drop_vector(e.slug, e.field);
          } else if constexpr (std::is_same_v<T, E::CreateIndex>) {
            if (!known_index_method(e.method)) return;
            if (const auto& f = statement_replay().create_index) f(*this, e);
          } else if constexpr (std::is_same_v<T, E::DropTable>) {
            if (const auto& f = statement_replay().drop_table) f(*this, e);
          } else if constexpr (std::is_same_v<T, E::DropIndex>) {
            if (!known_index_method(e.method)) return;
            if (const auto& f = statement_replay().drop_index) f(*this, e);
          } else if constexpr (std::is_same_v<T, E::AlterTable>) {
            AlterTableOp op = AlterTableOp::from_json(e.op_json);
            if (const auto& f = statement_replay().alter_table) f(*this, e.collection, op);
          } else if constexpr (std::is_same_v<T, E::Update>) {
            // The steps and assignments are read back by the statement layer, which owns
            // the query model's JSON forms.
            if (const auto& f = statement_replay().update) f(*this, e);
          } else if constexpr (std::is_same_v<T, E::Clock>) {
            replay_clock = e.now_ms;
          } else if constexpr (std::is_same_v<T, E::CreateView>) {
            // The definition only: the documents and automatic indexes replay from their
            // own entries.
            views.insert_or_assign(e.name, MaterializedView{e.query_text, e.autoindex != 0,
                                                            e.match_head});
          }
          // TxnBegin, TxnEnd and Unknown change nothing.
        },
        entry.kind);
  } catch (const JsonError&) {
    // A refused entry leaves the state as the failing step left it; replay goes on.
  } catch (const DamagedFileError&) {
    // A file the entry reads is damaged: passing over the entry would leave a state the log
    // never held, without a word. The open fails naming the file.
    throw;
  } catch (const IoError&) {
  } catch (const FatalError&) {
    throw;
  } catch (const std::runtime_error&) {
    // A statement step's own refusal (a QueryError of the statement layer) is dropped too.
  }
}

std::optional<WalReplayReport> replay_wal(Database& db, const std::string& path,
                                          const std::string& shown_path) {
  const std::string& shown = shown_path.empty() ? path : shown_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;

  ReplayingScope scope(db);
  db.replay_clock.reset();  // each log carries its own clocks
  WalReplayContext ctx;
  ctx.apply = [&db](WalEntry entry) { db.apply_wal_entry(std::move(entry)); };
  ctx.apply_puts = [&db](std::span<const std::array<std::string_view, 2>> puts) {
    replay_documents(db, puts);
  };
  ctx.expect_puts = [&db](uint64_t puts) { db.reserve_documents(puts); };
  WalReader reader = WalReader::open(path);
  WalReplayResult result = std::move(reader).replay(ctx);

  WalReplayReport report;
  report.corrupted = result.corrupted;
  report.incomplete_transaction = ctx.txn_buffer.has_value();
  report.nodes_changed = ctx.nodes_changed;
  report.valid_end = result.valid_end;
  if (db.read_only) {
    // Beside a live writer the log's end is the frame being written, and its last
    // transaction may still be open: neither is damage. The replay stops quietly at the end
    // as it stood when the open began, and speaks only of a frame complete then that fails
    // its check.
    if (report.corrupted && !result.bad_frame_whole &&
        frame_was_in_flight(result.file.get(), result.bad_frame_at, result.length_at_open)) {
      report.corrupted = false;
    }
  } else if (report.incomplete_transaction) {
    std::fprintf(stderr,
                 "quorvel: WAL at `%s` had an incomplete transaction — discarded uncommitted "
                 "entries.\n",
                 shown.c_str());
  }
  scope.end();
  if (report.corrupted) {
    WalDamageTail tail = scan_past_bad_frame(
        result.file.get(), result.bad_frame_at,
        db.read_only ? result.length_at_open : std::numeric_limits<uint64_t>::max());
    report.good_frames_after = tail.good_frames;
    report.damaged_end = tail.end;
  }
  if (report.corrupted && db.read_only && report.good_frames_after > 0) {
    std::fprintf(stderr,
                 "quorvel: WAL at `%s` has a corrupted frame at offset %llu and %llu good frames "
                 "follow it — read up to last good entry; the file is left as it is.\n",
                 shown.c_str(), static_cast<unsigned long long>(result.bad_frame_at),
                 static_cast<unsigned long long>(report.good_frames_after));
  } else if (report.corrupted && db.read_only) {
    // A read-only opener cannot compact: it is not told to.
    std::fprintf(stderr,
                 "quorvel: WAL at `%s` ends in a corrupted frame — read up to last good entry; "
                 "the file is left as it is.\n",
                 shown.c_str());
  } else if (report.corrupted) {
    std::fprintf(stderr,
                 "quorvel: WAL at `%s` had a corrupted frame — replayed up to last good entry. "
                 "Run compact() to clean up.\n",
                 shown.c_str());
  }
  return report;
}

void start_wal(Database& db, const std::string& path, bool binary,
               const std::optional<WalReplayReport>& replay, const WalFileOpener& open) {
  if (replay && replay->good_frames_after > 0 && replay->damaged_end > replay->valid_end) {
    // Committed entries may sit past the damage; the replay cannot reach them, but the cut
    // must not destroy them either.
    std::string side = set_aside_wal_bytes(path, replay->valid_end, replay->damaged_end);
    std::fprintf(stderr,
                 "quorvel: WAL at `%s`: %llu bytes from offset %llu on, holding %llu good "
                 "frames after the corrupted one, were not replayed and are kept in `%s`.\n",
                 path.c_str(),
                 static_cast<unsigned long long>(replay->damaged_end - replay->valid_end),
                 static_cast<unsigned long long>(replay->valid_end),
                 static_cast<unsigned long long>(replay->good_frames_after), side.c_str());
  }
  if (replay) truncate_wal(path, replay->valid_end, open);
  db.wal = Wal::create(path, binary, open);
}

}  // namespace qv
