/*
 * Exercises the S3 client from URL parsing and settings through signing, retries and time limits
 * to the wording of errors. Where a server is needed, a test scripts a FakeHttpServer with a
 * handler, points settings_for at its endpoint, sends requests through the client or a RemoteStore
 * on top of it, and then inspects what the server recorded. Request counts matter as much as
 * results, since they show what was retried. The client returns request failures in an
 * ObjectResult, whereas RemoteStore throws them as IoError with the failed step in front, so the
 * checks differ by layer.
 */
#include "remote/s3_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/errors.h"
#include "remote/remote_store.h"
#include "test_servers.h"

namespace qv {
namespace {

using testing::FakeHttpServer;

// Distinctive enough that finding it in an error text or a raw request can only mean that the key
// leaked.
constexpr const char* kSecret = "s3cr3t-Value-never-shown";

// A valid baseline that tests alter one setting at a time. The total limit is far above what a
// local reply takes, and the 10 ms backoff keeps retries from slowing the suite.
S3Settings settings_for(const std::string& endpoint) {
  S3Settings s;
  s.bucket = "bkt";
  s.region = "us-test-1";
  s.access_key_id = "AKIDTEST";
  s.secret_access_key = kSecret;
  s.endpoint = endpoint;
  s.allow_http = true;
  s.limits.connect_timeout_ms = 2000;
  s.limits.total_timeout_ms = 5000;
  s.limits.max_attempts = 3;
  s.limits.backoff_ms = 10;
  return s;
}

// Reads the error only when there is one, so it accepts either outcome.
std::string error_text(const ObjectResult& r) { return r ? std::string("<ok>") : r.error().text; }

TEST(S3Url, SplitsBucketAndPrefix) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* prefix;
  };
  const Case cases[] = {
      {"s3://bucket", "bucket", ""},        {"s3://bucket/", "bucket", ""},
      {"s3://bucket/a/b", "bucket", "a/b"}, {"s3://bucket/a/b/", "bucket", "a/b/"},
      {"s3://bucket//a", "bucket", "/a"},   {"s3://", "", ""},
  };
  for (const Case& c : cases) {
    S3Location loc = parse_s3_url(c.url);
    EXPECT_EQ(loc.bucket, c.bucket) << c.url;
    EXPECT_EQ(loc.prefix, c.prefix) << c.url;
  }
  // The scheme must match exactly, including its case, and the message repeats the input
  // unchanged.
  for (const char* bad : {"", "s3:/", "S3://bucket", "http://bucket/x", "s3:/bucket/x"}) {
    try {
      parse_s3_url(bad);
      ADD_FAILURE() << bad;
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("expected s3:// URL, got: ") + bad);
    }
  }
}

TEST(S3Client, SettingsThatCannotMakeAClient) {
  struct Case {
    std::function<void(S3Settings&)> change;
    const char* error;
  };
  // Each entry spoils one setting of an otherwise valid baseline, so the error can only come from
  // that change.
  const Case cases[] = {
      {[](S3Settings& s) { s.bucket.clear(); }, "S3 init: missing bucket name"},
      {[](S3Settings& s) { s.region.clear(); }, "S3 init: invalid region \"\""},
      {[](S3Settings& s) { s.region = "eu:west"; }, "S3 init: invalid region \"eu:west\""},
      {[](S3Settings& s) { s.allow_http = false; },
       "S3 init: endpoint \"http://127.0.0.1:9\" uses plain HTTP, which allow_http does not "
       "permit"},
      {[](S3Settings& s) { s.endpoint = "ftp://127.0.0.1:9"; },
       "S3 init: endpoint \"ftp://127.0.0.1:9\" is neither https:// nor http://"},
      {[](S3Settings& s) { s.endpoint = "127.0.0.1 9"; }, "S3 init: invalid endpoint"},
      {[](S3Settings& s) { s.endpoint = "http://h/?a=1"; }, "it has a query"},
  };
  for (const Case& c : cases) {
    // No server is started for this address: bad settings must be refused when the client is made,
    // before any request.
    S3Settings s = settings_for("http://127.0.0.1:9");
    c.change(s);
    try {
      make_s3_client(s);
      ADD_FAILURE() << c.error;
    } catch (const IoError& e) {
      std::string text = e.what();
      // Searched for rather than compared, because some cases give only a fragment of the message.
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos);
    }
  }
  // Without an endpoint the host is built from the region. The result uses https, so it is
  // accepted with allow_http off.
  S3Settings aws = settings_for("");
  aws.endpoint.reset();
  aws.allow_http = false;
  EXPECT_EQ(make_s3_client(aws)->store_identity(), "https://s3.us-test-1.amazonaws.com/bkt");
}

TEST(S3Client, SignsPathStyleRequestsAndSendsNoSecret) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    FakeHttpServer::Reply reply;
    // Answers 206 only when a range was asked for, as the client's two kinds of request expect
    // different statuses.
    if (r.headers.contains("range")) {
      reply.status = 206;
      reply.reason = "Partial Content";
    }
    reply.body = "0123456789";
    return reply;
  });
  // The extra slash must not show up in the request target, which is checked below to begin with a
  // single "/bkt/".
  auto client = make_s3_client(settings_for(server.endpoint() + "/"));
  ObjectPath path = object_path_under("my db/", "x y.bin");
  ObjectResult whole = client->get(path);
  ASSERT_TRUE(whole) << error_text(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "0123456789");
  // The reply holds 10 bytes where 65536 were asked for, and the call still succeeds: get_range
  // does not check the length, so a caller such as BlockCache has to.
  ObjectResult part = client->get_range(path, 65536, 131072);
  ASSERT_TRUE(part) << error_text(part);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/bkt/my%20db/x%20y.bin");
  EXPECT_FALSE(reqs[0].headers.contains("range"));
  // The exclusive end 131072 becomes the inclusive 131071 in the header.
  EXPECT_EQ(reqs[1].headers.at("range"), "bytes=65536-131071");
  for (const auto& r : reqs) {
    const std::string& auth = r.headers.at("authorization");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << auth;
    EXPECT_NE(auth.find("/us-test-1/s3/aws4_request"), std::string::npos) << auth;
    EXPECT_TRUE(r.headers.contains("x-amz-date"));
    // S3 refuses SigV4 requests whose payload hash is not a signed header.
    EXPECT_TRUE(r.headers.contains("x-amz-content-sha256"));
    // Signed header names are listed in sorted order, so "range" would stand between "host" and
    // "x-amz-content-sha256". The match therefore also shows that the range is sent unsigned.
    EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date"), std::string::npos)
        << auth;
    // Searches the request as received, so a leak in the target or in any header would be found.
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
  }
}

TEST(S3Client, ServerErrorsCarryStatusCodeAndMessageOnly) {
  // Atomic because the test changes it between requests while the handler reads it on the server's
  // side.
  std::atomic<int> status{403};
  FakeHttpServer server([&](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply;
    reply.status = status.load();
    reply.reason = status == 403 ? "Forbidden" : "Not Found";
    // The body carries the key id and the string to sign besides the code and message. Comparing
    // the whole error text below proves that those two are left out, and that "&amp;" is decoded
    // to "&".
    reply.body =
        "<?xml version=\"1.0\"?><Error><Code>" +
        std::string(status == 403 ? "SignatureDoesNotMatch" : "NoSuchBucket") +
        "</Code><Message>Check &amp; retry</Message><AWSAccessKeyId>AKIDTEST</AWSAccessKeyId>"
        "<StringToSign>AWS4-HMAC-SHA256 secret-ish</StringToSign></Error>";
    return reply;
  });
  RemoteStore store(make_s3_client(settings_for(server.endpoint())), "db");
  try {
    store.fetch_manifest();
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()),
              "checking manifest: GET \"db/manifest.json\" failed: HTTP status 403 Forbidden, "
              "SignatureDoesNotMatch: Check & retry");
  }
  // Refusals are not retried.
  EXPECT_EQ(server.requests().size(), 1u);
  // A missing bucket is an error, not an absent manifest.
  status = 404;
  try {
    store.fetch_manifest();
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()),
              "checking manifest: GET \"db/manifest.json\" failed: HTTP status 404 Not Found, "
              "NoSuchBucket: Check & retry");
  }
}

TEST(S3Client, TransientFailuresAreRetriedABoundedNumberOfTimes) {
  std::atomic<int> failures_left{2};
  FakeHttpServer server([&](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply;
    // fetch_sub returns the value before the subtraction: 2 and 1 give a 503, then 0 lets the
    // third request through, which is the last one max_attempts allows.
    if (failures_left.fetch_sub(1) > 0) {
      reply.status = 503;
      reply.reason = "Service Unavailable";
      reply.body = "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>";
    } else {
      reply.body = "fine";
    }
    return reply;
  });
  auto client = make_s3_client(settings_for(server.endpoint()));
  ObjectResult r = client->get(ObjectPath::from_text("a"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(server.requests().size(), 3u);

  // The counter has dropped below zero by now; 100 is more than the attempts allowed, so the
  // second call never sees a success.
  failures_left = 100;
  r = client->get(ObjectPath::from_text("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "GET \"a\" failed: HTTP status 503 Service Unavailable, SlowDown: Reduce your rate "
            "(gave up after 3 attempts)");
  // Three from the first call and three more from this one: the attempt limit applies to each call
  // afresh.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(S3Client, StalledServerFailsWithinTheTimeLimit) {
  // The server answers after 20 s: a client that kept to a longer limit than its 300 ms, or
  // to none, gets the answer and fails the test, and no clock of the test's own is needed.
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply;
    reply.stall = true;
    reply.stall_for = std::chrono::seconds(20);
    reply.body = "late";
    return reply;
  });
  S3Settings s = settings_for(server.endpoint());
  // The limit holds for each attempt, not for the whole call: both attempts reach the server, so
  // the call may last about twice this long plus the backoff.
  s.limits.total_timeout_ms = 300;
  s.limits.stall_seconds = 0;  // the limit under test is the only one that can end it
  s.limits.max_attempts = 2;
  auto client = make_s3_client(s);
  ObjectResult r = client->get(ObjectPath::from_text("db/manifest.json"));
  ASSERT_FALSE(r);
  // A timeout must not be reported as NotFound, which fetch_manifest would turn into "no
  // manifest".
  EXPECT_EQ(r.error().kind, ObjectError::Kind::Other);
  EXPECT_NE(r.error().text.find("Timeout was reached"), std::string::npos) << r.error().text;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3Client, BodyBrokenOffIsAReadingError) {
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply;
    reply.body = std::string(1000, 'x');
    // Sends 10 of the 1000 body bytes after a good status line, so the failure comes after the
    // request itself has been accepted.
    reply.send_only = 10;
    return reply;
  });
  S3Settings s = settings_for(server.endpoint());
  s.limits.max_attempts = 1;
  RemoteStore store(make_s3_client(s), "");
  try {
    store.fetch("snapshot.json");
    ADD_FAILURE();
  } catch (const IoError& e) {
    // "reading" marks a failure in the body, where a refused request says "fetching". Only the
    // start is compared, since the rest is the transport's own wording.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "reading snapshot.json: reading the body of \"snapshot.json\" failed after HTTP status "
        "200: "))
        << e.what();
  }
  // The same split holds for the manifest: "reading manifest" here, "checking manifest" when the
  // request itself fails.
  try {
    store.fetch_manifest();
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("reading manifest: ")) << e.what();
  }
}

TEST(S3Client, ProxyVariablesOfTheEnvironmentDoNotApply) {
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply;
    reply.body = "direct";
    return reply;
  });
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // Set before the client is made, so they would take effect whether read at creation or at the
  // request. They point to a port other than the server's, so a client that obeyed them would not
  // get "direct".
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  auto client = make_s3_client(settings_for(server.endpoint()));
  ObjectResult r = client->get(ObjectPath::from_text("a"));
  // Must come before the assert, which returns from the test on failure and would leave the
  // variables set for later tests in the process.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "direct");
}

TEST(S3Client, UnreachableEndpointIsAnErrorNotAHang) {
  int port = testing::free_port();  // nothing listens there
  S3Settings s = settings_for("http://127.0.0.1:" + std::to_string(port));
  // A failed connection counts as transient: it is tried again, and the message tells how many
  // attempts were made.
  s.limits.max_attempts = 2;
  RemoteStore store(make_s3_client(s), "p");
  try {
    store.fetch_manifest();
    ADD_FAILURE();
  } catch (const IoError& e) {
    std::string text = e.what();
    // No response arrived, so the text has no HTTP status. The middle part depends on the
    // transport, hence separate checks of the start and of the attempt count.
    EXPECT_TRUE(text.starts_with("checking manifest: GET \"p/manifest.json\" failed: ")) << text;
    EXPECT_NE(text.find("(gave up after 2 attempts)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qv
