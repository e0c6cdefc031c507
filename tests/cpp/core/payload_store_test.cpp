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

#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_reader.h"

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

// A document kept as text behind its check: byte 3, the CRC-32 of the text (little-endian),
// the text. Every reader gives its text while the check holds; a flip of any byte, the tag's
// aside, makes it damage; bare text beside it still reads unchecked.
TEST(PayloadStore, CheckedTextRecordsReadAsTheirTextOrAsDamage) {
  const std::string text = "{\"n\":123456789012345678901234567890,\"s\":\"abc\"}";
  const std::string record = checked_text_record(text);
  ASSERT_EQ(record.size(), kCheckedTextHeaderSize + text.size());
  EXPECT_EQ(static_cast<uint8_t>(record[0]), PayloadStore::kCheckedTextTag);
  const uint32_t crc = crc32_ieee(text);
  EXPECT_EQ(record.substr(1, 4), std::string({static_cast<char>(crc), static_cast<char>(crc >> 8),
                                               static_cast<char>(crc >> 16),
                                               static_cast<char>(crc >> 24)}));
  EXPECT_EQ(record.substr(kCheckedTextHeaderSize), text);

  PayloadStore mem;
  PayloadLocation at = mem.append(record);
  PayloadLocation bare = mem.append(text);
  EXPECT_EQ(payload_json(mem, at.offset, at.length), text);
  EXPECT_EQ(payload_json_in_place(mem, at.offset, at.length), text);
  EXPECT_FALSE(payload_is_damaged(mem, at.offset, at.length));
  std::optional<JsonValue> v = mem.read_value(at.offset, at.length);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get("s")->as_string(), "abc");
  EXPECT_EQ(payload_json(mem, bare.offset, bare.length), text);
  EXPECT_TRUE(mem.read_value(bare.offset, bare.length));

  for (size_t i = 1; i < record.size(); ++i) {
    std::string flipped = record;
    flipped[i] ^= 0x04;
    PayloadStore one;
    PayloadLocation loc = one.append(flipped);
    EXPECT_FALSE(one.read_value(loc.offset, loc.length)) << i;
    EXPECT_FALSE(payload_json(one, loc.offset, loc.length)) << i;
    EXPECT_FALSE(payload_json_in_place(one, loc.offset, loc.length)) << i;
    EXPECT_TRUE(payload_is_damaged(one, loc.offset, loc.length)) << i;
    std::string_view bytes = flipped;
    EXPECT_FALSE(unwrap_checked_text(bytes)) << i;
  }
  // The "no value" record is that one byte alone; in front of more bytes it is a changed form
  // byte.
  PayloadStore no_value;
  const PayloadLocation alone = no_value.append(std::string(1, '\x01'));
  const PayloadLocation longer = no_value.append('\x01' + record.substr(1));
  EXPECT_FALSE(payload_is_damaged(no_value, alone.offset, alone.length));
  EXPECT_TRUE(payload_is_damaged(no_value, longer.offset, longer.length));
  // Cut short inside its header: damage too, never an empty text.
  for (size_t n = 1; n < kCheckedTextHeaderSize; ++n) {
    std::string_view cut = std::string_view(record).substr(0, n);
    EXPECT_FALSE(unwrap_checked_text(cut)) << n;
    EXPECT_TRUE(is_failing_checked_text(cut)) << n;
  }
  std::string_view whole = record;
  ASSERT_TRUE(unwrap_checked_text(whole));
  EXPECT_EQ(whole, text);
  std::string_view plain = text;
  ASSERT_TRUE(unwrap_checked_text(plain));
  EXPECT_EQ(plain.data(), text.data());
}

// A checked text or qvbin record whose form byte was damaged into a brace begins like bare
// text; it is damage to every reader that takes stored bytes apart, never a text to search for
// members in. Bare text whose sixth byte is what a tagged record's body begins with still reads.
TEST(PayloadStore, ATaggedRecordWhoseFormByteBecameABraceIsDamage) {
  const std::string text = "{\"i\":4,\"text\":\"document number 4\"}";
  FieldTable table;
  const std::optional<std::string> qvbin = qvbin_encode_document(parse_json(text), table);
  ASSERT_TRUE(qvbin);
  for (std::string record : {checked_text_record(text), *qvbin}) {
    record[0] = '{';
    std::string_view bytes = record;
    EXPECT_FALSE(unwrap_checked_text(bytes)) << static_cast<int>(record[5]);
    EXPECT_EQ(bytes.size(), record.size());
  }
  for (const std::string plain : {text, std::string("{\"abc{\":1}"),
                                   std::string("{\"a\":{\"b\":1}}"), std::string("{}")}) {
    std::string_view bytes = plain;
    EXPECT_TRUE(unwrap_checked_text(bytes)) << plain;
    EXPECT_EQ(bytes, plain);
  }
}

}  // namespace
}  // namespace qv
