// The open transaction: the statements buffered between BEGIN and COMMIT, in order. The
// database holds it (Database::txn_buffer) while BEGIN is open; nothing of it is logged
// before COMMIT.
#pragma once

#include <deque>

#include "sql/statement.h"

namespace qv {

struct TxnBuffer {
  // A deque: a transaction of a hundred thousand statements grows without moving them.
  std::deque<Statement> statements;
};

}  // namespace qv
