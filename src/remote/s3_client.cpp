#include "remote/s3_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"

namespace qv {

namespace {

[[noreturn]] void init_error(std::string_view reason) {
  throw IoError(IoErrorKind::InvalidInput, fmt::format("S3 init: {}", reason));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [name, c] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out.push_back(c);
          i += name.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The text of the first <tag>…</tag> of an S3 error document, cut to a sane length; only
// Code and Message are ever taken, as other elements may echo the signed request.
std::string xml_element(std::string_view body, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  size_t b = body.find(close, a);
  if (b == std::string_view::npos) return {};
  std::string text = xml_unescape(body.substr(a, std::min<size_t>(b - a, 512)));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

bool transient_transport_error(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

struct Response {
  std::vector<uint8_t> body;
  long status = 0;
  // When the last byte (header or body) came in.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  // The object's whole length from a "Content-Range: bytes A-B/LENGTH" (or "bytes */LENGTH")
  // header.
  std::optional<uint64_t> total;
  // The "ETag" header's value, as sent.
  std::optional<std::string> etag;
};

// The value of the header `name` (lower case, with its colon) on `line`, trimmed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  std::string_view v = line.substr(name.size());
  const size_t a = v.find_first_not_of(" \t");
  if (a == std::string_view::npos) return std::string_view();
  const size_t b = v.find_last_not_of(" \t\r\n");
  return v.substr(a, b - a + 1);
}

std::optional<uint64_t> content_range_total(std::string_view line) {
  constexpr std::string_view kName = "content-range:";
  if (line.size() < kName.size()) return std::nullopt;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  }
  size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(slash + 1);
  digits = digits.substr(0, digits.find_first_of("\r\n "));
  uint64_t total = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  r->last_byte = std::chrono::steady_clock::now();
  r->body.insert(r->body.end(), reinterpret_cast<uint8_t*>(data),
                 reinterpret_cast<uint8_t*>(data) + size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  r->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  // A new status line (after an interim 100 Continue, say) starts a new response.
  if (line.starts_with("HTTP/")) {
    r->body.clear();
    r->total.reset();
    r->etag.reset();
  } else if (std::optional<uint64_t> total = content_range_total(line)) {
    r->total = total;
  } else if (std::optional<std::string_view> etag = header_value(line, "etag:")) {
    if (!etag->empty()) r->etag = std::string(*etag);
  }
  return size * n;
}

// The standard reason phrase, so that texts do not depend on how a server words its own.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

class S3Client final : public ObjectClient {
 public:
  S3Client(S3Settings settings, std::string base_url)
      : settings_(std::move(settings)),
        base_url_(std::move(base_url)),
        sigv4_(fmt::format("aws:amz:{}:s3", settings_.region)) {
    // S3 wants the payload's hash as a signed header; a GET's payload is empty.
    headers_ = curl_slist_append(
        nullptr,
        "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }

  ~S3Client() override {
    for (Handle& h : idle_) {
      curl_multi_cleanup(h.multi);
      curl_easy_cleanup(h.easy);
    }
    curl_slist_free_all(headers_);
  }

  ObjectResult get(const ObjectPath& path) override { return request(path, std::nullopt); }

  ObjectResult get_range(const ObjectPath& path, uint64_t begin, uint64_t end) override {
    if (end <= begin) return Bytes{};
    return request(path, std::pair{begin, end});
  }

  std::optional<uint64_t> object_size(const ObjectPath& path) override {
    // The first byte's answer carries the whole length in its Content-Range.
    Head head;
    (void)request(path, std::pair{uint64_t{0}, uint64_t{1}}, &head);
    return head.total;
  }

  std::optional<std::string> object_version(const ObjectPath& path) override {
    // The first byte's answer carries the tag: a GET, like every read, so read access is
    // all it takes.
    Head head;
    ObjectResult r = request(path, std::pair{uint64_t{0}, uint64_t{1}}, &head);
    if (!r) return std::nullopt;
    return head.etag;
  }

  std::string store_identity() const override {
    return fmt::format("{}/{}", base_url_, settings_.bucket);
  }

 private:
  using Range = std::optional<std::pair<uint64_t, uint64_t>>;

  // A request's handles: the multi handle runs the transfer in short steps, so that the
  // caller's check and the idle limit act within a fraction of a second, and holds the
  // connection for the next request.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // Handles are kept between requests so that their connections are reused; requests from
  // several threads each take a handle of their own.
  Handle acquire() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      if (h.multi != nullptr) curl_multi_cleanup(h.multi);
      if (h.easy != nullptr) curl_easy_cleanup(h.easy);
      return {};
    }
    return h;
  }
  void release(Handle h) {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(h);
  }

  std::string url_of(const ObjectPath& path) const {
    return fmt::format("{}/{}/{}", base_url_, escape_path_segment(settings_.bucket),
                       path.url_path());
  }

  // What a successful answer says of the object beside its bytes.
  struct Head {
    std::optional<uint64_t> total;  // its length, where the answer states it
    std::optional<std::string> etag;
  };

  // `head`, when given, receives what the answer says of the object.
  ObjectResult request(const ObjectPath& path, const Range& range, Head* head = nullptr) {
    const RequestLimits& lim = settings_.limits;
    const uint32_t attempts = std::max<uint32_t>(1, lim.max_attempts);
    const std::string url = url_of(path);
    const std::string key = path.key();
    uint32_t pause_ms = lim.backoff_ms;
    ObjectError last;
    for (uint32_t attempt = 1;; ++attempt) {
      bool transient = false;
      ObjectResult r = attempt_once(url, key, range, transient, head);
      if (r || !transient) return r;
      last = std::move(r.error());
      if (attempt >= attempts) break;
      pause(pause_ms);
      pause_ms = std::min<uint32_t>(pause_ms * 2, 10'000);
    }
    if (attempts > 1)
      last.text = fmt::format("{} (gave up after {} attempts)", last.text, attempts);
    return std::unexpected(std::move(last));
  }

  // Sleeps between attempts in short steps, so that the caller can stop it.
  static void pause(uint32_t ms) {
    constexpr uint32_t kStep = 50;
    for (uint32_t slept = 0; slept < ms; slept += kStep) {
      check_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStep, ms - slept)));
    }
    check_interrupt();
  }

  // How a transfer run by `perform` ended, besides curl's own code.
  enum class Ended { Done, Idle, Stopped };

  // Runs the transfer of `h` to its end, stepping it at most kStepMs apart: between steps
  // the caller's check runs (what it throws waits in `stop` until the transfer is dropped),
  // and a transfer that has received nothing for `idle_ms` (when not 0) is dropped.
  static Ended perform(const Handle& h, const Response& resp, uint32_t idle_ms, CURLcode& rc,
                       std::exception_ptr& stop) {
    constexpr int kStepMs = 100;
    rc = CURLE_OK;
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      return Ended::Done;
    }
    Ended ended = Ended::Done;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) rc = msg->data.result;
        }
        break;
      }
      try {
        check_interrupt();
      } catch (...) {
        stop = std::current_exception();
        ended = Ended::Stopped;
        break;
      }
      if (idle_ms > 0 && std::chrono::steady_clock::now() - resp.last_byte >=
                             std::chrono::milliseconds(idle_ms)) {
        rc = CURLE_OPERATION_TIMEDOUT;
        ended = Ended::Idle;
        break;
      }
      curl_multi_poll(h.multi, nullptr, 0, kStepMs, nullptr);
    }
    // A transfer dropped midway closes its connection; a finished one keeps it for the next.
    curl_multi_remove_handle(h.multi, h.easy);
    return ended;
  }

  ObjectResult attempt_once(const std::string& url, const std::string& key, const Range& range,
                            bool& transient, Head* head) {
    check_interrupt();
    Handle handle = acquire();
    CURL* h = handle.easy;
    if (h == nullptr) {
      return std::unexpected(ObjectError{ObjectError::Kind::Other, ObjectError::Stage::Request,
                                         "could not create a request handle"});
    }
    const RequestLimits& lim = settings_.limits;
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string range_text;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy variable of the environment applies
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings_.allow_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect_timeout_ms));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.total_timeout_ms));
    if (lim.stall_seconds > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.stall_seconds));
    }
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.secret_access_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    if (range) {
      range_text = fmt::format("{}-{}", range->first, range->second - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, range_text.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    std::exception_ptr stop;
    const bool idle_limited =
        !range || range->second - range->first <= lim.idle_limited_bytes;
    CURLcode rc = CURLE_OK;
    resp.last_byte = std::chrono::steady_clock::now();
    const Ended ended = perform(handle, resp, idle_limited ? lim.idle_ms : 0, rc, stop);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    // The handle keeps pointers to this frame's buffers; drop them before pooling it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_USERNAME, "");
    curl_easy_setopt(h, CURLOPT_PASSWORD, "");
    release(handle);
    if (stop) std::rethrow_exception(stop);

    // The byte range asked for, in the texts of failures.
    const std::string what =
        range_text.empty() ? fmt::format("\"{}\"", key)
                           : fmt::format("\"{}\" bytes {}", key, range_text);
    if (rc != CURLE_OK) {
      // A store that took the request and stays silent would be as silent to the next try.
      transient = ended != Ended::Idle && transient_transport_error(rc);
      bool body_stage = resp.status >= 200 && resp.status < 300;
      std::string detail =
          ended == Ended::Idle
              ? fmt::format("nothing received for {} ms", lim.idle_ms)
          : errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                      : std::string(curl_easy_strerror(rc));
      std::string text =
          body_stage ? fmt::format("reading the body of {} failed after HTTP status {}: {}",
                                   what, resp.status, detail)
                     : fmt::format("GET {} failed: {}", what, detail);
      return std::unexpected(ObjectError{
          ObjectError::Kind::Other,
          body_stage ? ObjectError::Stage::Body : ObjectError::Stage::Request, std::move(text)});
    }
    if (head != nullptr) {
      std::optional<uint64_t>& total = head->total;
      if (resp.status == 200) {
        total = resp.body.size();
      } else if (resp.status == 206 || resp.status == 416) {
        total = resp.total;
        // A first byte that cannot be had is an empty object, also without the header.
        if (resp.status == 416 && !resp.total && range && range->first == 0) total = 0;
      }
      if (resp.status == 200 || resp.status == 206) head->etag = std::move(resp.etag);
    }
    if (resp.status == 200 || resp.status == 206) {
      if (range && resp.status == 200) {
        // The server ignored the range and sent the whole object: keep the asked part.
        Bytes& b = resp.body;
        uint64_t lo = std::min<uint64_t>(range->first, b.size());
        uint64_t hi = std::min<uint64_t>(range->second, b.size());
        return Bytes(b.begin() + lo, b.begin() + hi);
      }
      return std::move(resp.body);
    }
    return std::unexpected(status_error(what, resp, transient));
  }

  // `what` names the object and the byte range asked for.
  static ObjectError status_error(const std::string& what, const Response& resp,
                                  bool& transient) {
    std::string_view body(reinterpret_cast<const char*>(resp.body.data()), resp.body.size());
    std::string code = xml_element(body, "Code");
    std::string message = xml_element(body, "Message");
    std::string_view reason = reason_phrase(resp.status);
    std::string status = reason.empty() ? fmt::format("HTTP status {}", resp.status)
                                        : fmt::format("HTTP status {} {}", resp.status, reason);
    std::string cause = status;
    if (!code.empty() || !message.empty()) {
      cause += ", ";
      cause += code.empty()      ? message
               : message.empty() ? code
                                 : fmt::format("{}: {}", code, message);
    }
    transient = resp.status >= 500 && resp.status < 600;
    // A missing bucket is a configuration error, not an absent object.
    if (resp.status == 404 && code != "NoSuchBucket") {
      return {ObjectError::Kind::NotFound, ObjectError::Stage::Request,
              fmt::format("object {} not found ({})", what, cause), resp.status};
    }
    return {ObjectError::Kind::Other, ObjectError::Stage::Request,
            fmt::format("GET {} failed: {}", what, cause), resp.status};
  }

  const S3Settings settings_;
  const std::string base_url_;
  const std::string sigv4_;
  curl_slist* headers_ = nullptr;
  std::mutex pool_mutex_;
  std::vector<Handle> idle_;
};

bool valid_region(std::string_view region) {
  if (region.empty()) return false;
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Checks the endpoint and returns it without trailing "/".
std::string endpoint_base(const S3Settings& s) {
  if (!s.endpoint) return fmt::format("https://s3.{}.amazonaws.com", s.region);
  std::string ep = *s.endpoint;
  CURLU* u = curl_url();
  if (u == nullptr) init_error("out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, ep.c_str(), 0);
  char* scheme = nullptr;
  char* query = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  bool has_query = uc == CURLUE_OK && curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK;
  curl_free(scheme);
  curl_free(query);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    init_error(fmt::format("invalid endpoint \"{}\": {}", ep, curl_url_strerror(uc)));
  }
  if (has_query) init_error(fmt::format("invalid endpoint \"{}\": it has a query", ep));
  if (scheme_text == "http") {
    if (!s.allow_http) {
      init_error(
          fmt::format("endpoint \"{}\" uses plain HTTP, which allow_http does not permit", ep));
    }
  } else if (scheme_text != "https") {
    init_error(fmt::format("endpoint \"{}\" is neither https:// nor http://", ep));
  }
  while (ep.ends_with('/')) ep.pop_back();
  return ep;
}

}  // namespace

S3Location parse_s3_url(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("s3://")) {
    throw IoError(IoErrorKind::InvalidInput, fmt::format("expected s3:// URL, got: {}", url));
  }
  std::string_view rest = url.substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), {}};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::shared_ptr<ObjectClient> make_s3_client(S3Settings settings) {
  if (settings.bucket.empty()) init_error("missing bucket name");
  if (!valid_region(settings.region)) {
    init_error(fmt::format("invalid region \"{}\"", settings.region));
  }
  global_init();
  std::string base = endpoint_base(settings);
  return std::make_shared<S3Client>(std::move(settings), std::move(base));
}

}  // namespace qv
