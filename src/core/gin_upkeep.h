// How a write of one document keeps the GIN stores current: the texts the document has under
// each store's field are noted before the write, and after it each store is edited where the
// text changed, trigram by trigram. Used by put, the batch insert, remove and the batch undo;
// a store whose field waits on a deferred rebuild is left to that rebuild. A batch of puts
// into an empty database builds the stores it lacks as it goes (GinBatchBuild).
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

// The stores a batch of puts (put_many) into an empty database builds as it goes. A field
// some table declares for GIN that has no store yet gets one when the batch ends, rebuilt
// from every payload; when the database held nothing before the batch, the batch's own
// documents are all there is, so each put's text is indexed as the put is applied and the
// payloads are not read again. A put that replaces a document of the batch leaves the field
// to that rebuild.
class GinBatchBuild {
 public:
  // Starts a build for each such field when the database holds no document and defers its
  // text indexes to the end of the batch.
  GinBatchBuild(const Database& db, size_t documents);

  bool active() const { return !builds_.empty(); }
  // After the memory step of a put: `existed` whether the id held a document before it,
  // `doc` the value the put applied.
  void note(uint64_t id, bool existed, const JsonValue& doc);
  // Installs each store the batch left waiting on its rebuild; call once every put of the
  // batch is applied.
  void finish(Database& db);

 private:
  std::vector<std::pair<std::string, GinStoreBuilder>> builds_;
};

}  // namespace qv
