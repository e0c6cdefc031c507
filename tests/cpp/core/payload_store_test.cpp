// A payload write that fails is fatal with the text of what was written: one payload, or a
// batch of them. The store sits over /dev/full, where every write fails with ENOSPC.
#include "core/payload_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace qv {
namespace {

PayloadStore over_full_device() {
  int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return PayloadStore::over_file(UniqueFd(fd), 0, std::nullopt, true);
}

TEST(PayloadStore, FailedWritesNameOnePayloadOrABatch) {
  const std::string disk = "quorvel: payload disk write failed: ";
  const std::string batch = "quorvel: payload batch write failed: ";
  const std::string big(size_t{1} << 20, 'x');  // reaches the gathering limit alone
  const std::vector<std::string> small(400, std::string(4096, 'y'));
  std::vector<std::string_view> small_views(small.begin(), small.end());
  struct Case {
    const char* name;
    std::function<void(PayloadStore&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"one large append", [&](PayloadStore& s) { s.append(big); }, disk},
      {"one large append in place",
       [&](PayloadStore& s) { s.append_with(big.size(), [&](char* at) { big.copy(at, big.size()); }); },
       disk},
      {"one small append, flushed",
       [&](PayloadStore& s) {
         s.append("{}");
         s.flush();
       },
       disk},
      {"a batch", [&](PayloadStore& s) { write_payload_batch(s, small_views); }, batch},
      // Single appends gathered into one write still fail with the text of the one that
      // set it off.
      {"small appends gathered past the limit",
       [&](PayloadStore& s) {
         for (const std::string& p : small) s.append(p);
       },
       disk},
      {"two small appends, flushed",
       [&](PayloadStore& s) {
         s.append("{}");
         s.append("[]");
         s.flush();
       },
       disk},
  };
  for (const Case& c : cases) {
    PayloadStore s = over_full_device();
    std::string message;
    try {
      c.write(s);
    } catch (const FatalError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.want + std::strerror(ENOSPC) + " (os error 28)") << c.name;
  }
}

TEST(PayloadStore, AFailedWriteKeepsItsBytesForTheNextTry) {
  PayloadStore s = over_full_device();
  PayloadLocation a = s.append("{\"a\":1}");
  EXPECT_THROW(s.flush(), FatalError);
  PayloadLocation b = s.append("{\"b\":2}");
  // The bytes that never reached the file stay gathered (a read of the file would give the
  // device's zeros), and the next payload follows them.
  EXPECT_EQ(b.offset, a.offset + a.length);
  EXPECT_EQ(s.read(a.offset, a.length), "{\"a\":1}");
  EXPECT_EQ(s.read(b.offset, b.length), "{\"b\":2}");
}

TEST(PayloadStore, OverwriteOnlyInMemoryAndWhereTheBytesFit) {
  PayloadStore mem;
  PayloadLocation a = mem.append("{\"a\":1234}");
  PayloadLocation b = mem.append("{\"b\":2}");
  EXPECT_FALSE(mem.overwrite(b.offset, b.length, "{\"b\":20}"));  // one byte too long
  std::optional<PayloadLocation> at = mem.overwrite(a.offset, a.length, "{\"a\":5}");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->offset, a.offset);
  EXPECT_EQ(mem.read(at->offset, at->length), "{\"a\":5}");
  EXPECT_EQ(mem.read(b.offset, b.length), "{\"b\":2}");  // its neighbour is untouched
  EXPECT_FALSE(mem.overwrite(mem.end(), 4, "{}"));          // outside the store

  PayloadStore file = over_full_device();  // a file backing keeps every old byte
  EXPECT_FALSE(file.overwrite(0, 0, ""));
}

}  // namespace
}  // namespace qv
