// What the core tests read back: a document's stored text by its slug.
#pragma once

#include <string>
#include <string_view>

#include "common/seahash.h"
#include "core/database.h"

namespace qv::testing_core {

inline std::string stored(const Database& db, std::string_view slug) {
  auto loc = db.payload_location(seahash(slug));
  if (!loc) return "<none>";
  return payload_json(db.payload_store, loc->offset, loc->length).value_or("<unreadable>");
}

}  // namespace qv::testing_core
