#include "storage/qvbin.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/varint.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using qv::testing::bytes;

std::string doc_of(std::string_view body) {
  std::string d(1, '\x02');
  append_u32_le(d, crc32_ieee(body));
  d.append(body);
  return d;
}

FieldTable table_of(std::initializer_list<const char*> names) {
  FieldTable t;
  for (const char* n : names) t.intern(n);
  return t;
}

// The text writer agrees with the decoder: it writes exactly what the decoded value writes
// as, and refuses exactly what the decoder refuses.
void expect_writes_as_decoded(std::string_view doc, const FieldTable& t, std::string_view what) {
  std::string out = "[";
  bool ok = qvbin_write_json(doc, t, out);
  std::optional<JsonValue> v = qvbin_decode(doc, t);
  ASSERT_EQ(ok, v.has_value()) << what;
  if (ok) {
    EXPECT_EQ(out, "[" + write_json_value(*v)) << what;
  }
}

std::string encode(const JsonValue& v, FieldTable& t) {
  std::string out;
  EXPECT_TRUE(qvbin_encode_value(v, t, out));
  return out;
}

TEST(Qvbin, ObjectExampleIsByteExact) {
  FieldTable t;
  JsonValue v = parse_json(R"({"a":1})");
  EXPECT_EQ(encode(v, t), bytes({8, 1, 0, 3, 2}));
  ASSERT_EQ(t.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(t.id_of("a"), 0u);

  auto doc = qvbin_encode_document(v, t);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, doc_of(bytes({8, 1, 0, 3, 2})));
  EXPECT_EQ((*doc)[0], 2);
  EXPECT_EQ(load_u32_le(doc->data() + 1), crc32_ieee(bytes({8, 1, 0, 3, 2})));
}

TEST(Qvbin, ScalarEncodings) {
  std::string f15 = bytes({4});
  append_f64_le(f15, 1.5);
  struct Case {
    JsonValue v;
    std::string want;
  } cases[] = {
      {JsonValue(), bytes({0})},
      {JsonValue::boolean(false), bytes({1})},
      {JsonValue::boolean(true), bytes({2})},
      {JsonValue::from_i64(-1), bytes({3, 1})},
      {JsonValue::from_u64(1), bytes({3, 2})},
      {JsonValue::from_f64(1.5), f15},
      {JsonValue::from_u64(UINT64_MAX),
       bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      // 2^63 - 1 is the last unsigned written zigzag; 2^63 the first written plain.
      {JsonValue::from_u64(INT64_MAX),
       bytes({3, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {JsonValue::from_u64(uint64_t{1} << 63),
       bytes({5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {JsonValue::from_i64(INT64_MIN),
       bytes({3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {JsonValue::string("hé"), bytes({6, 3, 'h', 0xC3, 0xA9})},
      {JsonValue::array({JsonValue(), JsonValue::from_u64(300)}), bytes({7, 2, 0, 3, 0xD8, 0x04})},
  };
  for (const auto& c : cases) {
    FieldTable t;
    std::string got = encode(c.v, t);
    EXPECT_EQ(got, c.want) << write_json_value(c.v);
    // Each reads back as the same value, with the same number kind.
    size_t pos = 0;
    auto back = qvbin_decode_value(byte_span(got), pos, t);
    ASSERT_TRUE(back) << write_json_value(c.v);
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(pos, got.size());
  }
}

TEST(Qvbin, DocumentsRoundTripWithOneGrowingTable) {
  const char* texts[] = {
      R"({"name":"Ada","age":36,"tags":["x","y"],"nested":{"deep":[1,-2,3.25,null,true]}})",
      R"({"zeta":{},"alpha":[],"big":18446744073709551615,"neg":-9223372036854775808})",
      R"({"ünï":"çødé ✓ 𝄞","empty":"","f":1e-300,"g":-0.0})",
      R"({"name":"Bob","extra":{"name":{"name":1}}})",
  };
  FieldTable t;
  std::vector<std::string> docs;
  for (const char* text : texts) {
    auto d = qvbin_encode_document(parse_json(text), t);
    ASSERT_TRUE(d);
    docs.push_back(*d);
  }
  // Every document, the early ones included, decodes with the final table.
  for (size_t i = 0; i < docs.size(); ++i) {
    auto v = qvbin_decode(docs[i], t);
    ASSERT_TRUE(v) << texts[i];
    EXPECT_EQ(write_json_value(*v), write_json_value(parse_json(texts[i])));
    expect_writes_as_decoded(docs[i], t, texts[i]);
  }
  // And through the table's file.
  auto t2 = FieldTable::read(FieldTable::write(t.names()));
  ASSERT_TRUE(t2);
  EXPECT_EQ(qvbin_decode(docs[0], *t2), parse_json(texts[0]));
}

TEST(Qvbin, KeysGetIdsInFirstSeenOrder) {
  FieldTable t;
  auto d1 = qvbin_encode_document(parse_json(R"({"k1":1})"), t);
  auto d2 = qvbin_encode_document(parse_json(R"({"k2":2,"k1":3})"), t);
  EXPECT_EQ(t.id_of("k1"), 0u);
  EXPECT_EQ(t.id_of("k2"), 1u);
  EXPECT_EQ(qvbin_decode(*d1, t), parse_json(R"({"k1":1})"));
  EXPECT_EQ(qvbin_decode(*d2, t), parse_json(R"({"k1":3,"k2":2})"));
}

TEST(Qvbin, KeysComeBackInByteOrderWhateverTheirIds) {
  FieldTable t = table_of({"b", "a", "c"});
  // Entries in id order b, a, c, and a repeated id: the later value wins.
  std::string body = bytes({8, 4, 0, 3, 2, 1, 3, 4, 2, 0, 0, 3, 6});
  auto v = qvbin_decode(doc_of(body), t);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json_value(*v), R"({"a":2,"b":3,"c":null})");
  expect_writes_as_decoded(doc_of(body), t, "ids out of order");
}

TEST(Qvbin, MalformedDocumentsDecodeToNothing) {
  FieldTable t = table_of({"a"});
  std::string good = doc_of(bytes({8, 1, 0, 3, 2}));
  std::string wrong_crc = good;
  wrong_crc[1] ^= 1;
  std::string first_byte_1 = good;
  first_byte_1[0] = 1;
  std::string nan = bytes({4}), inf = bytes({4}), neg_inf = bytes({4});
  append_f64_le(nan, std::numeric_limits<double>::quiet_NaN());
  append_f64_le(inf, std::numeric_limits<double>::infinity());
  append_f64_le(neg_inf, -std::numeric_limits<double>::infinity());
  struct Case {
    const char* what;
    std::string doc;
  } cases[] = {
      {"empty", ""},
      {"header only", doc_of("")},
      {"exactly 5 bytes", good.substr(0, 5)},
      {"first byte 1", first_byte_1},
      {"wrong crc", wrong_crc},
      {"cut body", doc_of(bytes({8, 1, 0, 3}))},
      {"nan", doc_of(bytes({8, 1, 0}) + nan)},
      {"infinity", doc_of(bytes({7, 1}) + inf)},
      {"-infinity", doc_of(neg_inf)},
      {"short float", doc_of(bytes({4, 0, 0, 0}))},
      {"id outside table", doc_of(bytes({8, 1, 1, 0}))},
      {"id whose low 32 bits are outside", doc_of(bytes({8, 1, 0x81, 0x80, 0x80, 0x80, 0x10, 0}))},
      {"unknown tag", doc_of(bytes({9}))},
      {"tag 255 in array", doc_of(bytes({7, 2, 0, 255}))},
      {"invalid utf-8", doc_of(bytes({6, 2, 0xC3, 0x28}))},
      {"surrogate", doc_of(bytes({6, 3, 0xED, 0xA0, 0x80}))},
      {"string past end", doc_of(bytes({6, 5, 'a'}))},
      {"varint of 11 bytes",
       doc_of(bytes({5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}))},
      {"huge count", doc_of(bytes({7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(qvbin_decode(c.doc, t)) << c.what;
    expect_writes_as_decoded(c.doc, t, c.what);
  }
  EXPECT_TRUE(qvbin_decode(good, t));
  // Bytes after the value are ignored.
  EXPECT_TRUE(qvbin_decode(doc_of(bytes({0, 9, 9})), t));
}

// Each damaged form of a document's body, the checksum made right again: with one byte
// changed (`changes` times over, at random), with one byte dropped, and cut short; calls
// check(document, what was done) for each.
template <class Check>
void for_each_damaged(const std::string& doc, int changes, Check&& check) {
  const std::string body = doc.substr(kQvbinHeaderSize);
  std::mt19937_64 rng(49);
  for (size_t at = 0; at < body.size(); ++at) {
    for (int k = 0; k < changes; ++k) {
      std::string changed = body;
      changed[at] = static_cast<char>(rng());
      check(doc_of(changed), "byte " + std::to_string(at));
    }
    std::string dropped = body;
    dropped.erase(at, 1);
    check(doc_of(dropped), "dropped " + std::to_string(at));
    check(doc_of(body.substr(0, at)), "cut at " + std::to_string(at));
  }
}

TEST(Qvbin, TextWriterAgreesWithTheDecoderOnDamagedBodies) {
  // Each damaged form of the document is written exactly as decoded, or refused as decode
  // refuses it.
  FieldTable t;
  auto d = qvbin_encode_document(
      parse_json(R"({"b":[1,-2,3.5,"x\u00e9",{"z":null,"a":true}],"a":18446744073709551615,)"
                 R"("c":{"d":"","e":[[]]},"f":-9223372036854775808,"g":1e-300})"),
      t);
  ASSERT_TRUE(d);
  for_each_damaged(*d, 8, [&](const std::string& doc, const std::string& what) {
    expect_writes_as_decoded(doc, t, what);
  });
}

TEST(Qvbin, IdsUseTheirLow32Bits) {
  FieldTable t = table_of({"a", "b"});
  // Field id 2^32 + 1 names "b".
  auto v = qvbin_decode(doc_of(bytes({8, 1, 0x81, 0x80, 0x80, 0x80, 0x10, 2})), t);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json_value(*v), R"({"b":true})");
}

TEST(Qvbin, VarintLimits) {
  // Nine 0x80 bytes then 01 is 2^63; a tenth byte of 0x80 or more fails.
  std::string ok = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  size_t pos = 0;
  EXPECT_EQ(read_varint(byte_span(ok), pos), uint64_t{1} << 63);
  EXPECT_EQ(pos, 10u);
  std::string bad = ok;
  bad[9] = static_cast<char>(0x80);
  pos = 0;
  EXPECT_FALSE(read_varint(byte_span(bad), pos));
  EXPECT_FALSE(decode_varint(byte_span(bad)));
  EXPECT_EQ(decode_varint(byte_span(bytes({0xAC, 0x02}))),
            std::make_pair(uint64_t{300}, size_t{2}));
}

TEST(Qvbin, PassValueSkipsExactlyWhatDecodeReads) {
  FieldTable t;
  std::string body =
      encode(parse_json(R"([{"a":[1,"x",2.5,{"b":null}]},18446744073709551615])"), t);
  body += "tail";
  size_t p1 = 0, p2 = 0;
  EXPECT_TRUE(qvbin_pass_value(byte_span(body), p1));
  EXPECT_TRUE(qvbin_decode_value(byte_span(body), p2, t));
  EXPECT_EQ(p1, body.size() - 4);
  EXPECT_EQ(p1, p2);
  for (size_t cut = 0; cut < body.size() - 4; ++cut) {
    size_t p = 0;
    EXPECT_FALSE(qvbin_pass_value(byte_span(body).first(cut), p)) << cut;
    EXPECT_EQ(p, 0u);
  }
}

// The field writer agrees with the field reader: it writes exactly what the value read
// writes as, leaves nothing where nothing is read, and refuses what the reader refuses.
void expect_field_writes_as_read(std::string_view doc, const FieldTable& t,
                                 std::string_view what) {
  for (const char* name : {"a", "b", "c", "g", "unused", "zzz"}) {
    std::string out = "[";
    const QvbinFieldText written = qvbin_write_field_json(doc, name, t, out);
    std::optional<JsonValue> v;
    const bool read = qvbin_read_field(doc, name, t, v);
    if (!read) {
      EXPECT_EQ(written, QvbinFieldText::Unreadable) << what << ' ' << name;
    } else if (!v) {
      EXPECT_EQ(written, QvbinFieldText::Absent) << what << ' ' << name;
      EXPECT_EQ(out, "[") << what << ' ' << name;
    } else {
      ASSERT_EQ(written, QvbinFieldText::Written) << what << ' ' << name;
      EXPECT_EQ(out, "[" + write_json_value(*v)) << what << ' ' << name;
    }
  }
}

TEST(Qvbin, FieldWriterAgreesWithTheFieldReader) {
  // Whole, and each damaged form.
  FieldTable t;
  auto d = qvbin_encode_document(
      parse_json(R"({"b":[1,-2,3.5,"x\u00e9",{"z":null,"a":true}],"a":18446744073709551615,)"
                 R"("c":{"e":[[]],"d":""},"f":-9223372036854775808,"g":1e-300})"),
      t);
  ASSERT_TRUE(d);
  t.intern("unused");
  expect_field_writes_as_read(*d, t, "whole");
  std::string text;
  ASSERT_EQ(qvbin_write_field_json(*d, "c", t, text), QvbinFieldText::Written);
  EXPECT_EQ(text, R"({"d":"","e":[[]]})");
  for_each_damaged(*d, 1, [&](const std::string& doc, const std::string& what) {
    expect_field_writes_as_read(doc, t, what);
  });
  FieldTable empty;
  EXPECT_EQ(qvbin_write_field_json(*d, "b", empty, text), QvbinFieldText::Absent);
}

TEST(Qvbin, GetFieldReadsOneTopLevelField) {
  FieldTable t;
  JsonValue v = parse_json(R"({"a":{"x":[1,2]},"b":"two","c":3.5})");
  auto doc = *qvbin_encode_document(v, t);
  t.intern("unused");
  EXPECT_EQ(qvbin_get_field(doc, "b", t), JsonValue::string("two"));
  EXPECT_EQ(qvbin_get_field(doc, "c", t), JsonValue::from_f64(3.5));
  EXPECT_EQ(qvbin_get_field(doc, "a", t), parse_json(R"({"x":[1,2]})"));
  EXPECT_FALSE(qvbin_get_field(doc, "unused", t));  // in the table, not in the document
  EXPECT_FALSE(qvbin_get_field(doc, "x", t));       // nested keys are not top-level fields

  // A name outside the table gives nothing without the document being read at all.
  EXPECT_FALSE(qvbin_get_field(std::string_view("garbage"), "zzz", t));
  FieldTable empty;
  EXPECT_FALSE(qvbin_get_field(doc, "b", empty));

  std::string bad_crc = doc;
  bad_crc.back() ^= 1;
  EXPECT_FALSE(qvbin_get_field(bad_crc, "b", t));
  auto arr = *qvbin_encode_document(parse_json(R"([{"b":1}])"), t);
  EXPECT_FALSE(qvbin_get_field(arr, "b", t));
  EXPECT_FALSE(qvbin_get_field(doc_of(""), "b", t));
  // An entry before the sought one that cannot be skipped fails the read.
  FieldTable ab = table_of({"a", "b"});
  EXPECT_FALSE(qvbin_get_field(doc_of(bytes({8, 2, 0, 9, 1, 0})), "b", ab));
  // A sought value that does not decode gives nothing.
  EXPECT_FALSE(qvbin_get_field(doc_of(bytes({8, 1, 1, 6, 1, 0xFF})), "b", ab));
}

TEST(Qvbin, NestingIsBoundedOnBothSides) {
  auto nest = [](int depth) {
    JsonValue v = JsonValue::from_u64(7);
    for (int i = 0; i < depth; ++i) v = JsonValue::array({std::move(v)});
    return v;
  };
  FieldTable t;
  auto ok = qvbin_encode_document(nest(kQvbinMaxNesting), t);
  ASSERT_TRUE(ok);
  EXPECT_EQ(qvbin_decode(*ok, t), nest(kQvbinMaxNesting));
  expect_writes_as_decoded(*ok, t, "deepest");

  std::string out = "keep";
  EXPECT_FALSE(qvbin_encode_value(nest(kQvbinMaxNesting + 1), t, out));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(qvbin_encode_document(nest(kQvbinMaxNesting + 1), t));

  // A crafted document deeper than the bound is refused, not followed down the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += bytes({7, 1});
  deep += bytes({0});
  EXPECT_FALSE(qvbin_decode(doc_of(deep), t));
  expect_writes_as_decoded(doc_of(deep), t, "too deep");
  size_t pos = 0;
  EXPECT_FALSE(qvbin_pass_value(byte_span(deep), pos));
}

TEST(Qvbin, NonFiniteFloatsAreWrittenAsNull) {
  FieldTable t;
  JsonValue::Object o;
  o.insert_or_assign("n", JsonValue::from_f64(std::nan("")));
  o.insert_or_assign("i", JsonValue::from_f64(-INFINITY));
  auto doc = qvbin_encode_document(JsonValue::object(std::move(o)), t);
  ASSERT_TRUE(doc);
  auto back = qvbin_decode(*doc, t);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_json_value(*back), R"({"i":null,"n":null})");
}

TEST(FieldTableFile, WriteAndRead) {
  std::vector<std::string> names = {"a", "name", "ünï", ""};
  std::string file = FieldTable::write(names);
  std::string body = bytes({4, 1, 'a', 4, 'n', 'a', 'm', 'e', 5, 0xC3, 0xBC, 'n', 0xC3, 0xAF, 0});
  std::string want = "QVFT" + bytes({1});
  append_u32_le(want, crc32_ieee(body));
  EXPECT_EQ(file, want + body);

  auto t = FieldTable::read(file);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names(), names);
  EXPECT_EQ(t->id_of("ünï"), 2u);
  EXPECT_EQ(t->id_of(""), 3u);
  // Extra bytes after the last name are ignored (the checksum covers them).
  std::string extra_body = body + "xyz";
  std::string extra = "QVFT" + bytes({1});
  append_u32_le(extra, crc32_ieee(extra_body));
  EXPECT_TRUE(FieldTable::read(extra + extra_body));
  // The empty table.
  auto e = FieldTable::read(FieldTable::write({}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(FieldTableFile, RefusedFiles) {
  std::string good = FieldTable::write(std::vector<std::string>{"alpha", "beta"});
  auto with_crc = [](std::string body, uint8_t version = 1) {
    std::string f = "QVFT";
    f.push_back(static_cast<char>(version));
    append_u32_le(f, crc32_ieee(body));
    return f + body;
  };
  std::string changed = good;
  changed[12] ^= 1;
  std::string magic = good;
  magic[0] = 'X';
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"8 bytes", good.substr(0, 8)},
      {"version 2", with_crc(good.substr(9), 2)},
      {"changed name byte", changed},
      {"wrong magic", magic},
      {"no body", good.substr(0, 9)},
      {"cut name", with_crc(bytes({1, 5, 'a', 'b'}))},
      {"count larger than the names", with_crc(bytes({3, 1, 'a'}))},
      {"invalid utf-8 name", with_crc(bytes({1, 1, 0xFF}))},
      {"cut varint", with_crc(bytes({0x80}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(FieldTable::read(c.file)) << c.what;
}

TEST(FieldTableFile, RepeatedNameKeepsItsLaterId) {
  auto t = FieldTable::read(FieldTable::write(std::vector<std::string>{"x", "y", "x"}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 3u);
  EXPECT_EQ(t->id_of("x"), 2u);
  EXPECT_EQ(*t->name_of(0), "x");
}

TEST(FieldTableFile, FirstReadableCopyWins) {
  qv::testing::TempDir dir;
  EXPECT_FALSE(FieldTable::load_first_copy(dir.path()));
  std::string one = FieldTable::write(std::vector<std::string>{"one"});
  std::string two = FieldTable::write(std::vector<std::string>{"two"});
  qv::testing::write_file(dir.file("field_table.bin"), "damaged");
  qv::testing::write_file(dir.file("field_table.bin.1"), one);
  qv::testing::write_file(dir.file("field_table.bin.2"), two);
  auto t = FieldTable::load_first_copy(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names(), std::vector<std::string>{"one"});
  std::filesystem::remove(dir.file("field_table.bin.1"));
  EXPECT_EQ(FieldTable::load_first_copy(dir.path())->names(), std::vector<std::string>{"two"});
}

// Removing a field from the bytes gives the document a decode, erase and encode would: the
// other entries kept, the field gone wherever it repeats, and nothing made of a document
// that would not decode.
TEST(Qvbin, WithoutFieldEqualsDecodeEraseEncode) {
  FieldTable t;
  const JsonValue v = parse_json(
      R"({"a":{"type":"Point","coordinates":[1,2]},"b":"text","c":[1,-2,3.5,null,true],"d":{"a":1}})");
  const std::string doc = *qvbin_encode_document(v, t);
  for (const char* key : {"a", "b", "c", "d"}) {
    std::optional<QvbinWithout> w = qvbin_without_field(doc, key, t);
    ASSERT_TRUE(w.has_value()) << key;
    EXPECT_TRUE(w->held) << key;
    EXPECT_EQ(w->object_removed, key == std::string("a") || key == std::string("d")) << key;
    JsonValue want = v;
    want.as_object().erase(key);
    std::optional<JsonValue> got = qvbin_decode(w->doc, t);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(write_json_value(*got), write_json_value(want)) << key;
    EXPECT_EQ(w->doc, *qvbin_encode_document(want, t)) << key;  // the encoder's bytes exactly
  }
  // Absent, or a name no document holds: nothing to rewrite.
  t.intern("zz");
  EXPECT_FALSE(qvbin_without_field(doc, "zz", t)->held);
  EXPECT_FALSE(qvbin_without_field(doc, "never", t)->held);

  // A repeated entry goes in every occurrence: body {b:"x", a:1, b:"y"} less b is {a:1}.
  FieldTable ab = table_of({"a", "b"});
  std::string body = "\x08\x03";
  body += std::string("\x01\x06\x01x", 4) + std::string("\x00\x05\x01", 3) +
          std::string("\x01\x06\x01y", 4);
  std::optional<QvbinWithout> w = qvbin_without_field(doc_of(body), "b", ab);
  ASSERT_TRUE(w && w->held);
  EXPECT_EQ(write_json_value(*qvbin_decode(w->doc, ab)), R"({"a":1})");

  // What a decode refuses is refused: a bad checksum, an unknown key id, a string that is
  // not UTF-8 inside a kept entry, a non-finite float, a value that is not an object.
  std::string bad_crc = doc;
  bad_crc[1] ^= 1;
  EXPECT_FALSE(qvbin_without_field(bad_crc, "b", t).has_value());
  EXPECT_FALSE(qvbin_without_field(doc_of(std::string("\x08\x02\x00\x00\x09\x00", 6)), "a",
                                   ab).has_value());
  EXPECT_FALSE(qvbin_without_field(doc_of(std::string("\x08\x02\x00\x00\x01\x06\x01\xff", 8)),
                                   "a", ab).has_value());
  std::string inf = std::string("\x08\x02\x00\x00\x01\x04", 6);
  append_u64_le(inf, std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(qvbin_without_field(doc_of(inf), "a", ab).has_value());
  EXPECT_FALSE(qvbin_without_field(doc_of(std::string("\x07\x00", 2)), "a", ab).has_value());
}

}  // namespace
}  // namespace qv
