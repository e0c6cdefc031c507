// The S3-compatible object-store client: libcurl with its built-in SigV4 request signing, over
// HTTPS unless plain HTTP is allowed explicitly. Besides the client it holds the checks that
// `open_s3` makes of its location and settings before any request is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/object_client.h"

namespace qv {

// Time limits and retries of every request. A stalled endpoint must not hang the process (the
// caller holds the interpreter lock), so every request is bounded; transient failures
// (connection errors, time-outs, 5xx answers) are tried again a bounded number of times.
struct RequestLimits {
  uint32_t connect_timeout_ms = 10'000;
  // Whole request, body included, per attempt.
  uint32_t total_timeout_ms = 300'000;
  // An attempt that moves less than 1 KiB/s for this long is abandoned (0: no such check).
  uint32_t stall_seconds = 20;
  // A request for at most `idle_limited_bytes` (a block the cache misses, or a whole object,
  // which only the open asks for) that has received nothing for this long has failed: a
  // store that takes connections and never answers them is down, and waiting out the stall
  // limit, try after try, would hold the caller for a minute. Such a failure is not tried
  // again (0: no such check).
  uint32_t idle_ms = 5'000;
  uint64_t idle_limited_bytes = 65'536;
  // Attempts in all, the first included; at least 1.
  uint32_t max_attempts = 3;
  // Pause before the second attempt, doubled before each further one.
  uint32_t backoff_ms = 250;
};

// What the client is built from, and nothing else: no environment variable is read, and
// proxy settings of the environment do not apply. The secret goes to the request signer only.
struct S3Settings {
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  // "http(s)://host[:port][/base]" of an S3-compatible service; AWS's regional endpoint when
  // absent. Requests use path-style addressing: {endpoint}/{bucket}/{key}.
  std::optional<std::string> endpoint;
  // Plain-HTTP endpoints are refused unless this is set.
  bool allow_http = false;
  RequestLimits limits;
};

// "s3://bucket/prefix": the bucket is the text up to the first "/" after the scheme, the
// prefix everything after it, unchanged (empty without a "/").
struct S3Location {
  std::string bucket;
  std::string prefix;
};

// Throws IoError "expected s3:// URL, got: {url}" for a text that is shorter than 5 bytes or
// does not begin with "s3://".
S3Location parse_s3_url(std::string_view url);

// Builds the client; throws IoError "S3 init: {reason}" when the settings cannot make one
// (no bucket, no region, an endpoint that is not a URL, plain HTTP not allowed, ...).
std::shared_ptr<ObjectClient> make_s3_client(S3Settings settings);

}  // namespace qv
