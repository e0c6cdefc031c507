// The open transaction: the statements buffered between BEGIN and COMMIT, in order. The
// database holds it (Database::txn_buffer) while BEGIN is open; nothing of it is logged
// before COMMIT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sql/statement.h"

namespace qv {

// A row of an INSERT without vector columns as the transaction keeps it: its slug (empty
// when the row named no key) and compact JSON text.
using BufferedRow = std::pair<std::string_view, std::string_view>;
static_assert(std::is_trivially_copyable_v<WrittenMembers>);

class TxnBuffer {
 public:
  void push_back(Statement stmt);
  // Keeps the single-row INSERT of `row` into `table` as push_back keeps its Statement.
  void push_insert(std::string_view table, InsertRow row);
  // The same for a row the caller keeps: its bytes are copied, the row left as it was.
  void push_insert_row(std::string_view table, const InsertRow& row);
  // A DELETE whose steps are exactly the lookup of `id` and the filters `_collection =
  // table` and `_key = key` (both strings), as the buffer keeps it: a loop of them then
  // costs the transaction these bytes each, not a Statement with its steps on the heap.
  struct KeyedDelete {
    std::string_view table;
    std::string_view key;
    uint64_t id = 0;
  };
  // Keeps that DELETE as the one of `table` and `key` (its id the slug's hash) given by its
  // parts, as push_back keeps its Statement.
  void push_keyed_delete(std::string_view table, std::string_view key);
  // Keeps the edge INSERT of the one edge `edge`, without metadata, by its parts, as
  // push_back keeps its Statement: a loop of them then costs the transaction their bytes
  // each. False, keeping nothing, for an edge with metadata or a slug too long for a row.
  bool push_edge(const EdgeInsertItem& edge);
  size_t size() const { return size_; }
  // The rows of INSERTs kept as rows, and the keyed DELETEs, counted from the runs: no
  // row is read.
  struct RunCounts {
    size_t rows = 0;
    size_t keyed_deletes = 0;
    size_t edges = 0;
  };
  RunCounts run_counts() const {
    RunCounts out;
    for (const Run& run : runs_) {
      if (run.kind == RunKind::SingleRows || run.kind == RunKind::ManyRows) out.rows += run.count;
      if (run.kind == RunKind::KeyedDeletes) out.keyed_deletes += run.count;
      if (run.kind == RunKind::Edges) out.edges += run.count;
    }
    return out;
  }
  // The document a keyed DELETE or UPDATE selects by its key (id 0 for any other statement),
  // and whether it removes the document.
  struct KeyedWrite {
    uint64_t id = 0;
    bool removes = false;
  };
  // That of the i-th statement kept as a Statement or as a keyed DELETE (INSERTs kept as
  // rows are not counted); past the last, id 0. Kept apart from the statements, so that
  // reading ahead touches a few bytes each.
  KeyedWrite keyed_write_at(size_t i) const {
    return i < keyed_writes_.size() ? keyed_writes_[i] : KeyedWrite{};
  }

  // For each buffered statement, in the order they were pushed: on_statement(Statement&);
  // for INSERTs kept as their rows, on_insert(std::string_view table,
  // std::span<const BufferedRow> rows, std::span<const std::optional<WrittenMembers>>
  // written, bool many): with `many` the rows of one multi-row INSERT, without it those of
  // consecutive single-row INSERTs into the table, one row each (a run: the callee looks the
  // table up once for them all), with what build_row kept of each row's text; for
  // consecutive DELETEs of one
  // document each by its key from one table, on_keyed_deletes(std::string_view table,
  // std::span<const KeyedDelete>), in their order; for consecutive edge INSERTs kept by
  // their parts, of one edge type, on_edges(std::string_view edge_type,
  // std::span<const BufferedRow> ends), each row an edge's source and target slugs.
  template <class OnStatement, class OnInsert, class OnKeyedDeletes, class OnEdges>
  void for_each(OnStatement&& on_statement, OnInsert&& on_insert,
                OnKeyedDeletes&& on_keyed_deletes, OnEdges&& on_edges) {
    size_t next_statement = 0;
    RowReader reader{chunks_};
    std::vector<BufferedRow> rows;
    std::vector<std::optional<WrittenMembers>> written;
    std::vector<KeyedDelete> deletes;
    for (const Run& run : runs_) {
      switch (run.kind) {
        case RunKind::Statements:
          for (size_t i = 0; i < run.count; ++i, ++next_statement) {
            on_statement(statements_[next_statement / kBlock][next_statement % kBlock]);
          }
          break;
        case RunKind::SingleRows:
        case RunKind::ManyRows:
          rows.clear();
          rows.reserve(run.count);
          written.clear();
          written.reserve(run.count);
          for (size_t i = 0; i < run.count; ++i) {
            rows.push_back(reader.next(&written.emplace_back()));
          }
          on_insert(std::string_view(run.table), std::span<const BufferedRow>(rows),
                    std::span<const std::optional<WrittenMembers>>(written),
                    run.kind == RunKind::ManyRows);
          break;
        case RunKind::KeyedDeletes:
          deletes.clear();
          deletes.reserve(run.count);
          for (size_t i = 0; i < run.count; ++i) {
            const BufferedRow record = reader.next();
            KeyedDelete& d = deletes.emplace_back(KeyedDelete{run.table, record.first, 0});
            std::memcpy(&d.id, record.second.data(), sizeof d.id);
          }
          on_keyed_deletes(std::string_view(run.table), std::span<const KeyedDelete>(deletes));
          break;
        case RunKind::Edges:
          rows.clear();
          rows.reserve(run.count);
          for (size_t i = 0; i < run.count; ++i) rows.push_back(reader.next());
          on_edges(std::string_view(run.table), std::span<const BufferedRow>(rows));
          break;
      }
    }
  }

 private:
  // Blocks of kBlock statements: a transaction of a hundred thousand statements grows
  // without moving them, and (a Statement being large) without an allocation for each, as a
  // deque of them would make.
  static constexpr size_t kBlock = 256;
  // The rows of INSERTs lie in chunks of this size (a larger row in one of its own): a loop
  // of them then costs its bytes, and no Statement of several hundred bytes, no InsertRow,
  // and no heap string of its own per row.
  static constexpr size_t kChunk = size_t{1} << 20;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  // Reads the rows back in the order they were appended.
  struct RowReader {
    const std::vector<Chunk>& chunks;
    size_t chunk = 0;
    size_t at = 0;
    // With `written`, the row of an INSERT, which carries its flag byte and, when set, what
    // build_row kept.
    BufferedRow next(std::optional<WrittenMembers>* written = nullptr) {
      if (at == chunks[chunk].used) {
        ++chunk;
        at = 0;
      }
      const char* p = chunks[chunk].bytes.get() + at;
      uint32_t lens[2];
      std::memcpy(lens, p, sizeof lens);
      p += sizeof lens;
      at += sizeof lens + lens[0] + lens[1];
      if (written != nullptr) {
        const char* w = p + lens[0] + lens[1];
        ++at;
        if (*w != 0) {
          std::memcpy(&written->emplace(), w + 1, sizeof(WrittenMembers));
          at += sizeof(WrittenMembers);
        }
      }
      return BufferedRow(std::string_view(p, lens[0]), std::string_view(p + lens[0], lens[1]));
    }
  };
  enum class RunKind : uint8_t { Statements, SingleRows, ManyRows, KeyedDeletes, Edges };
  // Consecutive statements kept alike: `count` Statements, `count` single-row INSERTs into
  // `table`, one multi-row INSERT of `count` rows into `table`, `count` keyed DELETEs
  // from `table` (each kept as its key and the id as 8 bytes, in the rows' chunks), or
  // `count` edge INSERTs of the edge type `table` (each kept as its two slugs, likewise).
  struct Run {
    RunKind kind = RunKind::Statements;
    std::string table;
    size_t count = 0;
  };

  // With `written` (an INSERT's row), its flag byte and, when set, its bytes.
  void push_row(std::string_view slug, std::string_view json,
                const std::optional<WrittenMembers>* written = nullptr);
  // Adds a row of a single-row INSERT kept as its slug and text to the runs.
  void push_single_row(std::string_view table, const InsertRow& row);
  // Keeps `stmt` as a keyed DELETE when it is one; false when it is not.
  bool push_keyed_delete(const Statement& stmt);
  // Keeps `stmt` as an edge INSERT by its parts when it is a plain one; false when not.
  bool push_plain_edge(const Statement& stmt);
  // The row and run of push_edge, the statement counted by the caller.
  bool append_edge(const EdgeInsertItem& edge);
  void push_keyed_delete(std::string_view table, std::string_view key, uint64_t id);

  std::vector<std::vector<Statement>> statements_;
  size_t statement_count_ = 0;
  std::vector<KeyedWrite> keyed_writes_;
  std::vector<Chunk> chunks_;
  std::vector<Run> runs_;
  size_t size_ = 0;
};

}  // namespace qv
