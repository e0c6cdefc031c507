// The remote store and the block cache against moto's S3-compatible server, and against a
// scripted server where a fault is needed that moto does not make.
#include "remote/remote_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/crc32.h"
#include "common/errors.h"
#include "remote/block_cache.h"
#include "remote/s3_client.h"
#include "test_servers.h"

namespace qv {
namespace {

using testing::FakeHttpServer;
using testing::MotoServer;

constexpr const char* kBucket = "qv-remote-tests";
// 65536 bytes, as the Range headers checked further down show; the 200050-byte payload object
// therefore spans three full blocks and a short fourth.
constexpr uint64_t kB = BlockCache::kBlockSize;

// Deterministic, so a test rebuilds the expected bytes instead of keeping them. The i / 3 term
// matters: i * 7919 alone repeats every 256 bytes and would make all full blocks identical, hiding
// a block served in place of its neighbour. With it, bytes one block apart differ by 85 or 86
// modulo 256.
std::string payload_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 3) & 0xFF);
  return s;
}

// The sizes must match the objects uploaded below. A crc32 of 0 means that no checksum is
// recorded, so only the size would be compared.
const std::string kManifest =
    R"({"version":1,"generation":3,"created_unix":1700000000,
        "segments":[{"name":"payloads.bin","size":200050,"crc32":0},
                    {"name":"snapshot.json","size":17,"crc32":0}]})";
// 17 bytes of anything, NULs included: built from the literal with its length, since a C string
// would stop at the first NUL.
const std::string kSnapshot("QVSNAP\0\0{\"nodes\":[]}", 17);

class RemoteStoreTest : public ::testing::Test {
 protected:
  // Uploaded once for the suite, so tests must not overwrite these keys; the one that does write
  // keeps to "versions/". There is deliberately a "root.json" but no "manifest.json" at the root,
  // which lets the empty prefix stand for a place without a manifest.
  static void SetUpTestSuite() {
    MotoServer& moto = MotoServer::shared();
    moto.put_objects(kBucket, {
                                  {"db/manifest.json", kManifest},
                                  {"db/snapshot.json", kSnapshot},
                                  {"db/payloads.bin", payload_bytes(200050)},
                                  {"db/empty.bin", ""},
                                  {"db/a b/c+d.bin", "spaced"},
                                  {"root.json", "at the root"},
                                  {"empty/manifest.json", ""},
                                  {"junk/manifest.json", "{\"version\":1,"},
                              });
  }

  static S3Settings settings(const std::string& bucket = kBucket) {
    S3Settings s;
    s.bucket = bucket;
    s.region = MotoServer::kRegion;
    s.access_key_id = MotoServer::kKeyId;
    s.secret_access_key = MotoServer::kSecret;
    s.endpoint = MotoServer::shared().endpoint();
    s.allow_http = true;
    // Two short attempts keep the tests against failing endpoints quick.
    s.limits.max_attempts = 2;
    s.limits.backoff_ms = 10;
    return s;
  }

  static RemoteStore store(const std::string& prefix, const std::string& bucket = kBucket) {
    return RemoteStore(make_s3_client(settings(bucket)), prefix);
  }

  // Copies the iterator range, so the NUL bytes inside kSnapshot survive into the comparison.
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  // Only IoError is caught: an exception of another type escapes and fails the test. The marker
  // returned when nothing is thrown makes a missing error show up as a plain text mismatch.
  template <class F>
  static std::string error_of(F f) {
    try {
      f();
    } catch (const IoError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST_F(RemoteStoreTest, FetchesTheManifestUnderAnyFormOfThePrefix) {
  // The asserts on m and on the segment count end the test before an empty result is dereferenced.
  for (const char* prefix : {"db", "db/", "/db", "db//"}) {
    std::optional<Manifest> m = store(prefix).fetch_manifest();
    ASSERT_TRUE(m) << prefix;
    EXPECT_EQ(m->generation, 3u);
    ASSERT_EQ(m->segments.size(), 2u);
    EXPECT_EQ(find_segment(*m, "payloads.bin")->size, 200050u);
  }
  // Not found is the one failure that means "no manifest".
  EXPECT_EQ(store("nothing-here").fetch_manifest(), std::nullopt);
  // An empty prefix asks for the bare key "manifest.json", which was not uploaded.
  EXPECT_EQ(store("").fetch_manifest(), std::nullopt);
}

TEST_F(RemoteStoreTest, FetchesWholeObjects) {
  RemoteStore db = store("db");
  EXPECT_EQ(text(db.fetch("snapshot.json")), kSnapshot);
  EXPECT_EQ(db.fetch("payloads.bin").size(), 200050u);
  EXPECT_TRUE(db.fetch("empty.bin").empty());
  // The slash in the name stays a separator, while the space and the plus must be percent-encoded
  // for the request to reach the uploaded key.
  EXPECT_EQ(text(db.fetch("a b/c+d.bin")), "spaced");
  EXPECT_EQ(text(store("").fetch("root.json")), "at the root");
}

TEST_F(RemoteStoreTest, ExactErrorTexts) {
  EXPECT_EQ(error_of([] { store("db").fetch("snapshot.json.1"); }),
            "fetching snapshot.json.1: object \"db/snapshot.json.1\" not found (HTTP status 404 "
            "Not Found, NoSuchKey: The specified key does not exist.)");
  // The kind is checked apart from the text, since it is what lets a caller tell an absent object
  // from other failures without parsing messages.
  try {
    store("db").fetch("missing.bin");
    ADD_FAILURE() << "a missing object was fetched";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  }
  // Present but empty is a parse error, not an absent manifest. The column counts the characters
  // read: 0 here, and 13 for the truncated {"version":1, below.
  EXPECT_EQ(error_of([] { store("empty").fetch_manifest(); }),
            "parsing manifest: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of([] { store("junk").fetch_manifest(); }),
            "parsing manifest: EOF while parsing a value at line 1 column 13");
  // A missing bucket also answers 404, yet it must not come back as nullopt, or a mistyped bucket
  // name would look like a place where nothing was published.
  EXPECT_EQ(error_of([] { store("db", "no-such-bucket-here").fetch_manifest(); }),
            "checking manifest: GET \"db/manifest.json\" failed: HTTP status 404 Not Found, "
            "NoSuchBucket: The specified bucket does not exist");
}

TEST_F(RemoteStoreTest, FetchedObjectsAreComparedWithTheManifest) {
  RemoteStore db = store("db");
  const std::string snap(kSnapshot.data(), 17);
  const uint32_t crc = crc32_ieee(snap);
  // Lists the name twice: the second entry, with size 1 and CRC 1, would refuse the real object,
  // so the passing cases also show that the first entry decides.
  auto listing = [](uint64_t size, uint32_t crc32) {
    return Manifest{1, 1, {{"snapshot.json", size, crc32}, {"snapshot.json", 1, 1}}, 1};
  };
  // Each wrong listing breaks one thing. wrong_size carries no CRC, so the length alone must
  // refuse it; wrong_crc keeps the right length and flips the lowest bit. An object the manifest
  // does not list is returned without comparison.
  Manifest right = listing(17, crc), no_crc = listing(17, 0), wrong_size = listing(18, 0),
           wrong_crc = listing(17, crc ^ 1), unlisted = Manifest{1, 1, {}, 1};
  EXPECT_EQ(text(db.fetch("snapshot.json", &right)), snap);
  EXPECT_EQ(text(db.fetch("snapshot.json", &no_crc)), snap);
  EXPECT_EQ(text(db.fetch("snapshot.json", &unlisted)), snap);
  EXPECT_EQ(error_of([&] { db.fetch("snapshot.json", &wrong_size); }),
            "verifying snapshot.json: the object has 17 bytes, the manifest lists 18");
  EXPECT_EQ(error_of([&] { db.fetch("snapshot.json", &wrong_crc); }),
            fmt::format("verifying snapshot.json: CRC-32 {:08x} differs from {:08x} listed in the "
                        "manifest",
                        crc, crc ^ 1));
}

TEST_F(RemoteStoreTest, RangedReadsThroughTheBlockCache) {
  const std::string object = payload_bytes(200050);
  auto client = make_s3_client(settings());
  // The end is exclusive: this asks for bytes 65536 to 131071, which is exactly block 1.
  ObjectResult part = client->get_range(ObjectPath::from_text("db/payloads.bin"), kB, 2 * kB);
  ASSERT_TRUE(part) << part.error().text;
  EXPECT_EQ(text(*part), object.substr(kB, kB));

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv_remote_cache_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since leftover blocks would
  // be taken for ones this test wrote.
  std::filesystem::remove_all(dir);
  {
    BlockCache cache(client, "db/", 200050, 1 << 30, dir.string(), 0);
    // Asks past the end on purpose: the read is cut at the object's 200050 bytes rather than
    // refused.
    std::optional<Bytes> all = cache.read(0, 300000);
    ASSERT_TRUE(all);
    EXPECT_EQ(text(*all), object);
    // Reading blocks 0 and 1 back from their files pushes the last block out of RAM too.
    EXPECT_EQ(text(*cache.read(kB - 3, 6)), object.substr(kB - 3, 6));
  }
  // A later open with the same directory reads its blocks from disk, verified by length: the
  // store may even be gone (an unreachable endpoint here) once it has named the object's
  // version.
  S3Settings gone = settings();
  gone.endpoint = "http://127.0.0.1:" + std::to_string(testing::free_port());
  gone.limits.max_attempts = 1;
  auto dead = make_s3_client(gone);
  {
    // The directory is chosen by endpoint too, so point the identity at the old store: a
    // client that forwards to the dead one but names moto's endpoint.
    struct Renamed : ObjectClient {
      // Object bytes and sizes come from inner, the version and the identity from named. A block
      // missing on disk would thus have to be fetched from the dead endpoint, and the read would
      // fail.
      std::shared_ptr<ObjectClient> inner, named;
      ObjectResult get(const ObjectPath& p) override { return inner->get(p); }
      ObjectResult get_range(const ObjectPath& p, uint64_t a, uint64_t b) override {
        return inner->get_range(p, a, b);
      }
      std::optional<uint64_t> object_size(const ObjectPath& p) override {
        return inner->object_size(p);
      }
      std::optional<std::string> object_version(const ObjectPath& p) override {
        return named->object_version(p);
      }
      std::string store_identity() const override { return named->store_identity(); }
    };
    auto renamed = std::make_shared<Renamed>();
    renamed->inner = dead;
    renamed->named = client;
    // Opened with "db" where the first cache had "db/": finding its blocks shows that both
    // spellings lead to the same directory.
    BlockCache cache(renamed, "db", 200050, 1 << 30, dir.string());
    // 200050 / 65536 is a little over 3, so there are four blocks; the last holds the remaining
    // 3442 bytes.
    EXPECT_EQ(cache.disk_blocks(), (std::vector<uint64_t>{0, 1, 2, 3}));
    std::optional<Bytes> all = cache.read(0, 300000);
    ASSERT_TRUE(all);
    EXPECT_EQ(text(*all), object);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RemoteStoreTest, AnObjectWrittenAgainWithOtherBytesOfTheSameLengthHasAnotherVersion) {
  auto client = make_s3_client(settings());
  const ObjectPath path = ObjectPath::from_text("versions/payloads.bin");
  // Both bodies are 11 bytes long, so a comparison of sizes could not tell the second upload from
  // the first.
  MotoServer::shared().put_objects(kBucket, {{"versions/payloads.bin", "first bytes"}});
  std::optional<std::string> first = client->object_version(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  // Without a write in between the version must stay the same, or a cache that relies on it could
  // not reuse its blocks.
  EXPECT_EQ(client->object_version(path), first);
  MotoServer::shared().put_objects(kBucket, {{"versions/payloads.bin", "other bytes"}});
  std::optional<std::string> second = client->object_version(path);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // A missing object has no version: the call returns nullopt and does not throw.
  EXPECT_EQ(client->object_version(ObjectPath::from_text("versions/missing.bin")), std::nullopt);
}

TEST(BlockCacheOverHttp, ShortRangedResponseIsRefetched) {
  const std::string object = payload_bytes(2 * kB + 5);
  // Atomic because the server runs the handler while the test's own thread waits inside the
  // client.
  std::atomic<int> served{0};
  FakeHttpServer server([&](const FakeHttpServer::Request& r) {
    FakeHttpServer::Reply reply;
    // "bytes=A-B"
    std::string range = r.headers.at("range").substr(6);
    uint64_t a = std::stoull(range.substr(0, range.find('-')));
    uint64_t b = std::stoull(range.substr(range.find('-') + 1));
    reply.status = 206;
    reply.reason = "Partial Content";
    // Both ends of an HTTP range are inclusive, hence the + 1: "0-65535" is 65536 bytes.
    reply.body = object.substr(a, b - a + 1);
    // 21845 of the 65536 bytes, still under status 206, so only the length gives the fault away.
    if (served++ == 0) reply.body.resize(reply.body.size() / 3);  // the first answer is short
    return reply;
  });
  S3Settings s;
  s.bucket = "bkt";
  s.region = "us-east-1";
  s.access_key_id = "k";
  s.secret_access_key = "s";
  s.endpoint = server.endpoint();
  s.allow_http = true;
  BlockCache cache(make_s3_client(s), "db", object.size(), 1 << 20, std::nullopt);
  // Ten bytes on each side of the border between blocks 0 and 1, so both blocks are needed for 20
  // bytes.
  std::optional<Bytes> got = cache.read(kB - 10, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), object.substr(kB - 10, 20));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);  // block 0 twice, block 1 once
  // Whole blocks are requested, not the 20 bytes asked for, and block 0 is repeated before block 1
  // is tried.
  EXPECT_EQ(reqs[0].headers.at("range"), "bytes=0-65535");
  EXPECT_EQ(reqs[1].headers.at("range"), "bytes=0-65535");
  EXPECT_EQ(reqs[2].headers.at("range"), "bytes=65536-131071");
  // The cache was given only the prefix "db"; it adds the object name itself.
  EXPECT_EQ(reqs[0].target, "/bkt/db/payloads.bin");
}

}  // namespace
}  // namespace qv
