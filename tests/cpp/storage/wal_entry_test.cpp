/*
 * Pins down both encodings of a WAL entry, the binary form and the JSON form, byte for byte and
 * message for message. Small helpers build the expected binary text by hand: an opcode byte, then
 * strings and lists behind little-endian 32-bit lengths. One table pairs entries with their two
 * encodings, and the first test runs it through encode and decode in both directions. The later
 * tests cover what a table of equal pairs can't show: non-finite floats, refused input, lenient
 * JSON, the nesting limit, and the readers that borrow or advance through a payload.
 */
#include "storage/wal_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"

namespace qv {
namespace {

using E = WalEntry;

// Lowest byte first: each pass shifts the next byte down and the cast keeps just that byte. So
// le32(10) is 0A 00 00 00 and le32(0x40000000) is 00 00 00 40.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// The length counts bytes, not characters, and no terminator follows: txt("ab") is 02 00 00 00 'a'
// 'b', six bytes.
std::string txt(std::string_view s) {
  return le32(static_cast<uint32_t>(s.size())) + std::string(s);
}
std::string op(int code) { return std::string(1, static_cast<char>(code)); }
// A view, not a copy: the string must outlive the span. A temporary passed in lasts just to the
// end of the full expression, so a result that points into it must not be kept past that.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One entry with the exact text expected from each encoding. The JSON text also labels the case
// when a check fails.
struct Case {
  WalEntry entry;
  std::string binary;
  std::string json;
};

// Opcodes are written as literal numbers because they are part of the stored format: renumbering
// one would make existing logs decode as something else. They don't follow the order of the list;
// UnlinkWhere is 14 though it comes right after Unlink, 4. Literals holding zero bytes pass an
// explicit length, since construction from a bare literal would stop at the first zero.
std::vector<Case> every_kind() {
  // Numbers are little-endian too: -2.5f has the bits 0xC0200000, stored as 00 00 20 C0, and a
  // now_ms of -1 is eight FF bytes. The Remove literal is split before "a" because a hex escape
  // swallows any hex digits after it, and 'a' is one.
  return {
      {{E::Put{"a", R"({"x":1})"}},
       op(0) + txt("a") + txt(R"({"x":1})"),
       R"({"op":"put","slug":"a","payload":"{\"x\":1}"})"},
      {{E::Remove{"a"}},
       std::string("\x01\x01\x00\x00\x00"
                   "a",
                   6),
       R"({"op":"remove","slug":"a"})"},
      {{E::Link{"a", "b", "t"}},
       op(2) + txt("a") + txt("b") + txt("t"),
       R"({"op":"link","from":"a","to":"b","edge_type":"t"})"},
      {{E::LinkMeta{"a", "b", "t", "{}"}},
       op(3) + txt("a") + txt("b") + txt("t") + txt("{}"),
       R"({"op":"link_meta","from":"a","to":"b","edge_type":"t","meta":"{}"})"},
      {{E::Unlink{"a", "b", "t"}},
       op(4) + txt("a") + txt("b") + txt("t"),
       R"({"op":"unlink","from":"a","to":"b","edge_type":"t"})"},
      {{E::UnlinkWhere{"a", "b", "t", R"({"w":1})"}},
       op(14) + txt("a") + txt("b") + txt("t") + txt(R"({"w":1})"),
       R"({"op":"unlink_where","from":"a","to":"b","edge_type":"t","props":"{\"w\":1}"})"},
      {{E::UpdateEdge{"a", "b", "t", "{}", R"({"w":2})"}},
       op(15) + txt("a") + txt("b") + txt("t") + txt("{}") + txt(R"({"w":2})"),
       R"({"op":"update_edge","from":"a","to":"b","edge_type":"t","props":"{}","sets":"{\"w\":2}"})"},
      {{E::CreateTable{"c", "{}"}},
       op(5) + txt("c") + txt("{}"),
       R"({"op":"create_table","collection":"c","schema_json":"{}"})"},
      {{E::PutVector{"a", "v", {1.0f, -2.5f}}},
       op(6) + txt("a") + txt("v") + le32(2) + std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8),
       R"({"op":"put_vector","slug":"a","field":"v","data":[1.0,-2.5]})"},
      {{E::CreateIndex{"c", "btree", {"x", "y"}}},
       op(7) + txt("c") + txt("btree") + le32(2) + txt("x") + txt("y"),
       R"({"op":"create_index","collection":"c","method":"btree","fields":["x","y"]})"},
      {{E::DropTable{"c"}}, op(8) + txt("c"), R"({"op":"drop_table","collection":"c"})"},
      {{E::DropIndex{"c", "hash", "x"}},
       op(9) + txt("c") + txt("hash") + txt("x"),
       R"({"op":"drop_index","collection":"c","method":"hash","field":"x"})"},
      {{E::AlterTable{"c", R"({"op":"rename_table","new_name":"d"})"}},
       op(10) + txt("c") + txt(R"({"op":"rename_table","new_name":"d"})"),
       R"({"op":"alter_table","collection":"c","op_json":"{\"op\":\"rename_table\",\"new_name\":\"d\"}"})"},
      {{E::Update{"[]", R"([["x",1]])", -1}},
       op(13) + txt("[]") + txt(R"([["x",1]])") + std::string(8, '\xFF'),
       R"({"op":"update","steps_json":"[]","updates_json":"[[\"x\",1]]","now_ms":-1})"},
      {{E::TxnBegin{}}, op(11), R"({"op":"txn_begin"})"},
      {{E::TxnEnd{}}, op(12), R"({"op":"txn_end"})"},
      {{E::Clock{1700000000123}},
       op(16) + std::string("\x7B\x68\xE5\xCF\x8B\x01\x00\x00", 8),
       R"({"op":"clock","now_ms":1700000000123})"},
      {{E::CreateView{"v", "SELECT * FROM t", "p", 1}},
       op(17) + txt("v") + txt("SELECT * FROM t") + txt("p") + std::string("\x01\0\0\0\0\0\0\0", 8),
       R"({"op":"create_view","name":"v","query_text":"SELECT * FROM t","match_head":"p","autoindex":1})"},
      {{E::LogStart{"9f3c"}}, op(18) + txt("9f3c"), R"({"op":"log_start","token":"9f3c"})"},
      {{E::RemoveVector{"a", "v"}},
       op(19) + txt("a") + txt("v"),
       R"({"op":"remove_vector","slug":"a","field":"v"})"},
      {{E::Unknown{}}, op(255), R"({"op":"unknown"})"},
  };
}

TEST(WalEntry, EveryKindEncodesExactlyAndRoundTripsInBothForms) {
  for (const Case& c : every_kind()) {
    SCOPED_TRACE(c.json);
    // The flag picks the form, true for binary and false for JSON. Comparing with fixed text as
    // well as round-tripping catches a change made to encode and decode alike, which a round trip
    // alone would pass.
    EXPECT_EQ(c.entry.encode(true), c.binary);
    EXPECT_EQ(c.entry.encode(false), c.json);
    EXPECT_EQ(WalEntry::decode(c.binary, true), c.entry);
    EXPECT_EQ(WalEntry::decode(c.json, false), c.entry);
    // Trailing bytes after the last field are ignored in the binary form.
    EXPECT_EQ(WalEntry::decode(c.binary + "\xAB\xCD", true), c.entry);
  }
}

TEST(WalEntry, JsonTextFieldsUseTheEscapeForms) {
  WalEntry e{E::Remove{"q\"\\\n\t\x01\x1F/\x7F\xC3\xA9"}};
  EXPECT_EQ(e.encode(false),
            "{\"op\":\"remove\",\"slug\":\"q\\\"\\\\\\n\\t\\u0001\\u001f/\x7F\xC3\xA9\"}");
  EXPECT_EQ(WalEntry::decode(e.encode(false), false), e);
}

// NaN is not equal to itself, so comparing whole entries would fail even after a perfect round
// trip. The components are checked one by one instead.
TEST(WalEntry, VectorComponentsThatAreNotFinite) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  WalEntry e{E::PutVector{"a", "v", {nan, -inf, 0.5f}}};
  // The binary form carries them bit for bit; the JSON form has no number for them.
  WalEntry back = WalEntry::decode(e.encode(true), true);
  const auto& data = std::get<E::PutVector>(back.kind).data;
  // Must stop the test on a wrong size, because the lines below index up to data[2].
  ASSERT_EQ(data.size(), 3u);
  EXPECT_TRUE(std::isnan(data[0]));
  EXPECT_EQ(data[1], -inf);
  EXPECT_EQ(data[2], 0.5f);
  // Written as try and catch, not EXPECT_THROW, so that the kind of the error can be checked too.
  try {
    (void)e.encode(false);
    FAIL() << "a NaN component was written in the JSON form";
  } catch (const IoError& err) {
    EXPECT_EQ(err.kind(), IoErrorKind::InvalidData);
  }
}

TEST(WalEntry, BinaryUnknownAndLenientForms) {
  // 0x0B is 11, TxnBegin, which has no fields, so the two FF bytes count as trailing and are
  // ignored.
  EXPECT_TRUE(WalEntry::decode(std::string("\x0B\xFF\xFF", 3), true).is<E::TxnBegin>());
  // 0x14 is 20, one past the highest opcode in the table below 255. An unassigned opcode yields
  // Unknown rather than an error, which lets a log with newer kinds still be read.
  EXPECT_TRUE(WalEntry::decode(std::string("\x14", 1), true).is<E::Unknown>());
  EXPECT_TRUE(WalEntry::decode(std::string("\xFF\x00\x00", 3), true).is<E::Unknown>());
}

TEST(WalEntry, BinaryRefusals) {
  // Each case breaks one rule. The f32 count of 3 needs 12 bytes and finds 8. The list count
  // 0x40000000 needs at least 4 bytes per string, a product that wraps to 0 in 32-bit arithmetic,
  // so a bound check done that way would let it through.
  const std::string cases[] = {
      "",                                                            // empty payload
      op(0) + txt("a") + le32(10) + "short",                         // payload runs past the end
      op(1) + le32(1) + "\xFF",                                      // not UTF-8
      op(1) + le32(2) + "\xC0\x80",                                  // overlong form
      op(1) + le32(3) + "\xED\xA0\x80",                              // surrogate
      op(1) + std::string("\x01\x00", 2),                            // length cut short
      op(6) + txt("a") + txt("v") + le32(3) + std::string(8, '\0'),  // f32 count too large
      op(7) + txt("c") + txt("m") + le32(0x40000000),         // list count beyond the payload
      op(13) + txt("[]") + txt("[]") + std::string(7, '\0'),  // now_ms cut short
  };
  for (const std::string& payload : cases) {
    // PrintToString escapes the zero and non-UTF-8 bytes these payloads hold, keeping the trace
    // readable.
    SCOPED_TRACE(testing::PrintToString(payload));
    try {
      (void)WalEntry::decode(payload, true);
      FAIL() << "decoded";
    } catch (const IoError& err) {
      EXPECT_EQ(err.kind(), IoErrorKind::InvalidData);
      // One message serves all binary refusals, whatever the cause; the JSON form is the one that
      // gives details.
      EXPECT_STREQ(err.what(), "bad binary WAL frame");
    }
  }
}

// The replay's borrowed reading of a Put agrees with decode: same fields, same refusals,
// and nothing for the other kinds.
TEST(WalEntry, BorrowedPutAgreesWithDecode) {
  // Kept in a named string because the views returned by borrow_binary_put point into it. The
  // added "tail" shows that trailing bytes are tolerated here as in decode.
  std::string good = WalEntry{E::Put{"c/\xC3\xA9", R"({"a":1})"}}.encode(true) + "tail";
  std::optional<std::array<std::string_view, 2>> put = borrow_binary_put(bytes(good));
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)[0], "c/\xC3\xA9");
  EXPECT_EQ((*put)[1], R"({"a":1})");
  // The offset is opcode 1, slug length 4, slug 4 (the accented letter takes two bytes), payload
  // length 4: 13 in all.
  EXPECT_EQ((*put)[1].data(), good.data() + 1 + 4 + 4 + 4);  // in place, not a copy
  EXPECT_FALSE(borrow_binary_put(bytes(WalEntry{E::Remove{"c/a"}}.encode(true))));
  // The one difference from decode: an empty payload gives no value here, while decode throws on
  // it.
  EXPECT_FALSE(borrow_binary_put(bytes(std::string())));
  // All of these start with the Put opcode, so the borrowing reader can't pass them off as another
  // kind; it has to throw just as decode does. The damage falls in the slug, in the payload, or in
  // a payload that is absent.
  const std::string refused[] = {
      op(0) + txt("a") + le32(10) + "short",
      op(0) + txt("a") + le32(1) + "\xFF",
      op(0) + le32(2) + "\xC0\x80" + txt("{}"),
      op(0) + txt("a"),
  };
  for (const std::string& payload : refused) {
    SCOPED_TRACE(testing::PrintToString(payload));
    EXPECT_THROW((void)WalEntry::decode(payload, true), IoError);
    EXPECT_THROW((void)borrow_binary_put(bytes(payload)), IoError);
  }
}

TEST(WalEntry, JsonAcceptsOtherOrdersExtraKeysAndTheArrayForm) {
  // The tag may come after the fields, so a reader can't assume it knows the kind when it meets
  // the first key.
  EXPECT_EQ(WalEntry::decode(R"({"slug":"a","op":"remove"})", false), (WalEntry{E::Remove{"a"}}));
  EXPECT_EQ(WalEntry::decode(R"({"op":"remove","x":{"deep":[1,2]},"slug":"a"})", false),
            (WalEntry{E::Remove{"a"}}));
  EXPECT_EQ(WalEntry::decode(" {\"op\":\"remove\",\"slug\":\"a\"}\n", false),
            (WalEntry{E::Remove{"a"}}));
  EXPECT_TRUE(WalEntry::decode(R"({"op":"txn_end","x":[1,2]})", false).is<E::TxnEnd>());
  // In the array form the tag comes first and the fields follow by position, without names.
  EXPECT_EQ(WalEntry::decode(R"(["remove","a"])", false), (WalEntry{E::Remove{"a"}}));
  EXPECT_TRUE(WalEntry::decode(R"(["txn_begin"])", false).is<E::TxnBegin>());
  // Tags compare exactly; anything outside the table is Unknown.
  EXPECT_TRUE(WalEntry::decode(R"({"op":"Put","slug":"a"})", false).is<E::Unknown>());
  EXPECT_TRUE(WalEntry::decode(R"({"op":"compact_all"})", false).is<E::Unknown>());
  EXPECT_EQ(WalEntry::decode(R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-1})",
                             false),
            (WalEntry{E::Update{"[]", "[]", -1}}));
  WalEntry v =
      WalEntry::decode(R"({"op":"put_vector","slug":"a","field":"v","data":[1, 2.5]})", false);
  // The integer 1 is accepted as a float component, so a writer may leave out the ".0".
  EXPECT_EQ(std::get<E::PutVector>(v.kind).data, (std::vector<float>{1.0f, 2.5f}));
}

TEST(WalEntry, JsonRefusalsCarryTheReadersMessages) {
  struct Refusal {
    std::string payload;
    std::string message;
  };
  // Errors met while finding the tag or parsing the text carry a position; errors in the fields of
  // a known kind carry none. Columns count from 1 and name the last character read: in
  // {"slug":"a"} the closing brace is column 12. Array lengths leave out the tag, so ["put","a"]
  // has length 1. The integer 9223372036854775808 is 2^63, one above the largest i64.
  const Refusal cases[] = {
      {R"({"slug":"a"})", "missing field `op` at line 1 column 12"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"({"op":"remove","op":"put"})", "duplicate field `op` at line 1 column 19"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"("remove")",
       "invalid type: string \"remove\", expected internally tagged enum WalEntry at line 1 column "
       "8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"op":"remove"})", "missing field `slug`"},
      {R"({"op":"remove","slug":"a","slug":"b"})", "duplicate field `slug`"},
      {R"({"op":"put","slug":"a","payload":{"x":1}})", "invalid type: map, expected a string"},
      {R"({"op":"remove","slug":"a"}{"op":"txn_end"})", "trailing characters at line 1 column 27"},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"put_vector","slug":"a","field":"v","data":[1,null]})",
       "invalid type: null, expected f32"},
      {R"({"op":"create_index","collection":"c","method":"m","fields":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"(["put","a"])", "invalid length 1, expected struct variant WalEntry::Put with 2 elements"},
      {R"(["remove"])",
       "invalid length 0, expected struct variant WalEntry::Remove with 1 element"},
      {R"(["remove","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["txn_end",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"op":"remove","slug":"a")", "EOF while parsing an object at line 1 column 25"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.payload);
    try {
      (void)WalEntry::decode(c.payload, false);
      FAIL() << "decoded";
    } catch (const IoError& err) {
      EXPECT_EQ(err.kind(), IoErrorKind::InvalidData);
      // The whole text is compared, so rewording a message or moving its position breaks this
      // test.
      EXPECT_EQ(std::string(err.what()), c.message);
    }
  }
}

TEST(WalEntry, JsonNestingCountsTheEntryItselfAndIgnoredValues) {
  // The entry's own object is one level, so levels - 1 arrays go inside it: nested(127) has 126
  // arrays and is accepted, nested(128) has 127 and is refused. The key x belongs to no field, yet
  // its depth still counts.
  auto nested = [](int levels) {
    return R"({"op":"txn_begin","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(WalEntry::decode(nested(127), false).is<E::TxnBegin>());
  try {
    (void)WalEntry::decode(nested(128), false);
    FAIL() << "decoded";
  } catch (const IoError& err) {
    EXPECT_NE(std::string(err.what()).find("recursion limit exceeded"), std::string::npos);
  }
}

// The readers share pos as a cursor, each starting where the last one stopped. Here they consume 6
// bytes for "ab", 9 for the list (count 4, length 4, one letter) and 8 for the number, 23 in all.
TEST(WalEntry, FieldReadersAdvanceOnlyOverWhatTheyRead) {
  std::string bytes = txt("ab") + le32(1) + txt("c") + std::string(8, '\x01');
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t pos = 0;
  EXPECT_EQ(read_wal_string(p, pos), "ab");
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(read_wal_string_list(p, pos), (std::vector<std::string>{"c"}));
  EXPECT_EQ(read_wal_u64(p, pos), 0x0101010101010101u);
  EXPECT_EQ(pos, bytes.size());
  size_t at_end = pos;
  // Running out of input is reported by an empty result, not an exception, and pos stays put, so a
  // caller can still tell where the failed field began.
  EXPECT_FALSE(read_wal_u64(p, pos));
  EXPECT_FALSE(read_wal_f32_array(p, pos));
  EXPECT_EQ(pos, at_end);
}

}  // namespace
}  // namespace qv
