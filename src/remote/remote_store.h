// The remote store of a published database: the object-store client and the key prefix under
// which the database's objects lie. Opening a remote database fetches the manifest and then
// whole objects through it, one request at a time, each blocking the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/manifest.h"
#include "remote/object_client.h"

namespace qv {

class RemoteStore {
 public:
  // `prefix` is kept exactly as given; empty and doubled "/" are dropped only when a path is
  // built from it.
  RemoteStore(std::shared_ptr<ObjectClient> client, std::string prefix);

  // The path of `name` under the prefix: "{prefix}/{name}" (or name alone for an empty
  // prefix), split into segments.
  ObjectPath object_path(std::string_view name) const;

  // The whole object `name`. Failures throw IoError with "fetching {name}: {cause}" when the
  // request failed (kind NotFound when the object does not exist) and "reading {name}:
  // {cause}" when its body broke off. When `listing` names the object, its length must equal
  // the listed size and, when a checksum other than 0 is listed, its CRC-32 must equal it;
  // otherwise IoError InvalidData "verifying {name}: ...".
  Bytes fetch(std::string_view name, const Manifest* listing = nullptr) const;

  // "manifest.json" under the prefix; none when the store says it does not exist. Any other
  // failure throws IoError: "checking manifest: {}", "reading manifest: {}", or "parsing
  // manifest: {}" with the JSON reader's error.
  std::optional<Manifest> fetch_manifest() const;

  const std::shared_ptr<ObjectClient>& client() const { return client_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<ObjectClient> client_;
  std::string prefix_;
};

// The path of `name` under `prefix`, by the rule of RemoteStore::object_path; the block cache
// builds the path of "payloads.bin" with it.
ObjectPath object_path_under(std::string_view prefix, std::string_view name);

}  // namespace qv
