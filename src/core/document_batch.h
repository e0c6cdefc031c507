// The loop of a batch of document puts (the binding's put_many). Each put is a full
// Database::put; the loop only hides memory latency: the hash-table slots of the documents
// a few places ahead are fetched while the current one is stored. Defined with put.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/database.h"

namespace qv {

// Puts (slug, JSON text) pairs in order. The first failure is thrown and ends the loop; the
// pairs before it stay stored. The caller sets up and ends the batch (bulk mode, clock, the
// log's held frames, which it writes out before the closing sync).
void put_documents(Database& db, std::span<const std::array<std::string_view, 2>> pairs);

}  // namespace qv
