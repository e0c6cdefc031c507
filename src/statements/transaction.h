// The open transaction: the statements buffered between BEGIN and COMMIT, in order. The
// database holds it (Database::txn_buffer) while BEGIN is open; nothing of it is logged
// before COMMIT.
#pragma once

#include <vector>

#include "sql/statement.h"

namespace qv {

struct TxnBuffer {
  std::vector<Statement> statements;
};

}  // namespace qv
