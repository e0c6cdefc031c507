// How a write of one document keeps the GIN stores current: the texts the document has under
// each store's field are noted before the write, and after it each store is edited where the
// text changed, trigram by trigram. Used by put, the batch insert, remove and the batch undo;
// a store whose field waits on a deferred rebuild is left to that rebuild. A batch of puts
// into an empty database builds the stores it lacks once its puts are applied
// (GistBatchBuild).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/payload_store.h"
#include "text/gin_store.h"

namespace qv {

class Database;

// The text of a stored payload under a top-level member: its value when that is a string.
std::optional<std::string> stored_field_text(const PayloadStore& store, uint64_t id,
                                             PayloadLocation at, std::string_view field);

class GinUpkeep {
 public:
  // The document's texts as the database stores it now (none when it is not stored).
  GinUpkeep(const Database& db, uint64_t id);
  // The same, read from a payload the caller has already unhooked from the node table.
  GinUpkeep(const Database& db, uint64_t id, PayloadLocation at);

  // Brings the stores to the new version: `doc` is its value, null when it is gone.
  void apply(Database& db, const JsonValue* doc);
  // Brings the stores to whatever version the database stores now.
  void apply_stored(Database& db);

 private:
  void note(const Database& db, std::optional<PayloadLocation> at);
  // Edits each store whose text changed; now_of(field) gives the new text.
  template <class NowOf>
  void update(Database& db, NowOf&& now_of);

  uint64_t id_;
  // Field of each store kept current, and the text it holds for the document.
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace qv
