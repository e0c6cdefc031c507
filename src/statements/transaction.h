// The open transaction: the statements buffered between BEGIN and COMMIT, in order. The
// database holds it (Database::txn_buffer) while BEGIN is open; nothing of it is logged
// before COMMIT.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sql/statement.h"

namespace qv {

struct TxnBuffer {
  // Blocks of kBlock statements: a transaction of a hundred thousand statements grows
  // without moving them, and (a Statement being large) without an allocation for each, as a
  // deque of them would make.
  static constexpr size_t kBlock = 256;
  std::vector<std::vector<Statement>> blocks;

  void push_back(Statement stmt) {
    if (blocks.empty() || blocks.back().size() == kBlock) blocks.emplace_back().reserve(kBlock);
    blocks.back().push_back(std::move(stmt));
  }
  size_t size() const {
    return blocks.empty() ? 0 : (blocks.size() - 1) * kBlock + blocks.back().size();
  }
};

}  // namespace qv
