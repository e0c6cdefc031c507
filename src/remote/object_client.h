// The object-store client as the remote store and the block cache see it: whole-object and
// byte-range GETs that block the calling thread until they have succeeded or failed. The S3
// client (s3_client.h) is the real one; tests put their own behind the same interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "remote/object_path.h"

namespace qv {

struct ObjectError {
  enum class Kind : uint8_t {
    NotFound,  // the store answered that the object does not exist
    Other,     // refused, unreachable, timed out, server error, malformed answer
  };
  // Whether the request itself failed, or the body broke off after a successful status.
  enum class Stage : uint8_t { Request, Body };

  Kind kind = Kind::Other;
  Stage stage = Stage::Request;
  // HTTP status, the store's error code and message and the object's key; never a credential.
  std::string text;
  // The HTTP status of the answer, 0 when none came.
  long status = 0;

  // The store has no bytes in the range asked for: the object is shorter than the reader
  // believes, which is not the store failing.
  bool range_not_satisfiable() const { return status == 416; }
};

using Bytes = std::vector<uint8_t>;
using ObjectResult = std::expected<Bytes, ObjectError>;

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  // The whole object.
  virtual ObjectResult get(const ObjectPath& path) = 0;
  // The bytes [begin, end) of the object, end exclusive and above begin. The client does not
  // check the length of what the store sends; callers that know it do.
  virtual ObjectResult get_range(const ObjectPath& path, uint64_t begin, uint64_t end) = 0;
  // The object's length as the store reports it now; none when the store cannot be asked or
  // does not tell. Asked only where an object seems not to be the length it was listed with.
  virtual std::optional<uint64_t> object_size(const ObjectPath& path) = 0;
  // A tag the store gives the object's current bytes (an S3 ETag), which changes whenever an
  // object is written again with other bytes; none when the store cannot be asked or does not
  // tell. Local copies of an object's bytes are kept under it.
  virtual std::optional<std::string> object_version(const ObjectPath& path) = 0;
  // Names the store the client talks to (endpoint and bucket), so that local copies of
  // objects from different stores are kept apart.
  virtual std::string store_identity() const = 0;
};

}  // namespace qv
