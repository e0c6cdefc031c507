// The open transaction: the statements buffered between BEGIN and COMMIT, in order. The
// database holds it (Database::txn_buffer) while BEGIN is open; nothing of it is logged
// before COMMIT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/statement.h"

namespace qv {

// A single-row INSERT without vector columns as the transaction keeps it: its table, slug
// (empty when the row named no key) and compact JSON text.
struct BufferedRow {
  std::string_view table;
  std::string_view slug;
  std::string_view json;
};

class TxnBuffer {
 public:
  void push_back(Statement stmt);
  size_t size() const { return size_; }

  // Calls on_statement(Statement&) or on_row(const BufferedRow&) for each buffered
  // statement, in the order they were pushed.
  template <class OnStatement, class OnRow>
  void for_each(OnStatement&& on_statement, OnRow&& on_row) {
    size_t next_statement = 0;
    size_t chunk = 0;
    size_t at = 0;
    for (const Run& run : runs_) {
      for (size_t i = 0; i < run.count; ++i) {
        if (!run.rows) {
          on_statement(statements_[next_statement / kBlock][next_statement % kBlock]);
          ++next_statement;
          continue;
        }
        if (at == chunks_[chunk].used) {
          ++chunk;
          at = 0;
        }
        const char* p = chunks_[chunk].bytes.get() + at;
        uint32_t lens[2];
        std::memcpy(lens, p, sizeof lens);
        p += sizeof lens;
        on_row(BufferedRow{run.table, std::string_view(p, lens[0]),
                           std::string_view(p + lens[0], lens[1])});
        at += sizeof lens + lens[0] + lens[1];
      }
    }
  }

 private:
  // Blocks of kBlock statements: a transaction of a hundred thousand statements grows
  // without moving them, and (a Statement being large) without an allocation for each, as a
  // deque of them would make.
  static constexpr size_t kBlock = 256;
  // The rows of single-row INSERTs lie in chunks of this size (a larger row in one of its
  // own): a loop of them then costs its bytes and no Statement of several hundred bytes
  // with a heap string of its own per row.
  static constexpr size_t kChunk = size_t{1} << 20;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  // Consecutive statements of one kind: `count` Statements, or `count` rows into `table`.
  struct Run {
    bool rows = false;
    std::string table;
    size_t count = 0;
  };

  void push_row(std::string_view table, std::string_view slug, std::string_view json);

  std::vector<std::vector<Statement>> statements_;
  size_t statement_count_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<Run> runs_;
  size_t size_ = 0;
};

}  // namespace qv
