/*
 * Turns object names into paths under a prefix and fetches whole objects through the shared
 * client, turning its error results into IoError. A body that broke off is told apart from a
 * failed request first, and only then is the error's kind looked at. Nothing is retried or cached
 * here, so each call makes one client request.
 */
#include "remote/remote_store.h"

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/errors.h"

namespace qv {

ObjectPath object_path_under(std::string_view prefix, std::string_view name) {
  // Prefix "db/v1" and name "manifest.json" give "db/v1/manifest.json".
  if (prefix.empty()) return ObjectPath::from_text(name);
  return ObjectPath::from_text(fmt::format("{}/{}", prefix, name));
}

RemoteStore::RemoteStore(std::shared_ptr<ObjectClient> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {}

ObjectPath RemoteStore::object_path(std::string_view name) const {
  return object_path_under(prefix_, name);
}

Bytes RemoteStore::fetch(std::string_view name, const Manifest* listing) const {
  ObjectResult r = client_->get(object_path(name));
  if (!r) {
    const ObjectError& e = r.error();
    if (e.stage == ObjectError::Stage::Body) {
      throw IoError(IoErrorKind::Other, fmt::format("reading {}: {}", name, e.text));
    }
    // NotFound keeps its own kind so that a caller can tell an absent object from a failed
    // request.
    throw IoError(
        e.kind == ObjectError::Kind::NotFound ? IoErrorKind::NotFound : IoErrorKind::Other,
        fmt::format("fetching {}: {}", name, e.text));
  }
  Bytes bytes = std::move(*r);
  if (listing != nullptr) {
    if (const Segment* s = find_segment(*listing, name)) {
      // The length is compared first, so a truncated object is reported without hashing its bytes.
      if (bytes.size() != s->size) {
        throw IoError(IoErrorKind::InvalidData,
                      fmt::format("verifying {}: the object has {} bytes, the manifest lists {}",
                                  name, bytes.size(), s->size));
      }
      if (s->crc32 != 0) {
        uint32_t crc = crc32_ieee(std::span<const uint8_t>(bytes));
        if (crc != s->crc32) {
          throw IoError(IoErrorKind::InvalidData,
                        fmt::format("verifying {}: CRC-32 {:08x} differs from {:08x} listed in "
                                    "the manifest",
                                    name, crc, s->crc32));
        }
      }
    }
  }
  return bytes;
}

std::optional<Manifest> RemoteStore::fetch_manifest() const {
  ObjectResult r = client_->get(object_path("manifest.json"));
  if (!r) {
    const ObjectError& e = r.error();
    if (e.stage == ObjectError::Stage::Body) {
      throw IoError(IoErrorKind::Other, fmt::format("reading manifest: {}", e.text));
    }
    // With the S3 client a missing bucket arrives as Kind::Other, so it throws below instead of
    // passing for an absent manifest.
    if (e.kind == ObjectError::Kind::NotFound) return std::nullopt;
    throw IoError(IoErrorKind::Other, fmt::format("checking manifest: {}", e.text));
  }
  try {
    // Only JsonError is translated; any other exception passes through unchanged.
    return read_manifest(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
  } catch (const JsonError& e) {
    throw IoError(IoErrorKind::InvalidData, fmt::format("parsing manifest: {}", e.what()));
  }
}

}  // namespace qv
