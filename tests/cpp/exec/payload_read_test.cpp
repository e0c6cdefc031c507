#include "exec/payload_read.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "exec/field_index.h"
#include "exec/step_predicate.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::ExecTest;

TEST(PayloadRead, PlainFields) {
  struct Case {
    std::string_view name;
    bool plain;
  };
  for (Case c : {Case{"", true}, Case{"name", true}, Case{"a_b", true}, Case{"a__b", false},
                 Case{"a->b", false}, Case{"f(x)", false}, Case{"*", false},
                 Case{"_key", true}, Case{"a_", true}, Case{"__", false}, Case{"x__", false},
                 Case{"->", false}, Case{"a-", true}, Case{"-a>", true}, Case{"a>-b", true},
                 Case{"x)", false}, Case{"_-_>", true}}) {
    EXPECT_EQ(is_plain_field(c.name), c.plain) << c.name;
  }
}

// Only top-level members count: a nested member or a quoted "f": inside a string never does.
TEST(PayloadRead, ExtractReadsTopLevelMembersOnly) {
  std::vector<std::string> names = {"f", "g", "h"};
  auto got = extract_payload_fields(
      R"({"f":1,"o":{"f":2},"s":"\"f\":3","g":[{"g":4}],"f":5, "t":"x\"h\":6"})", names);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(write_json_value(got["f"]), "5");
  EXPECT_EQ(write_json_value(got["g"]), R"([{"g":4}])");
  EXPECT_TRUE(extract_payload_fields("[1,2]", names).empty());
  EXPECT_TRUE(extract_payload_fields(R"({"f":1,)", names).empty());
}

// The shortcut for simple member values reads exactly what the JSON reader reads.
TEST(PayloadRead, MemberValuesReadAsTheReaderReads) {
  for (std::string_view t :
       {"0", "7", "18446744073709551615", "18446744073709551616", "-1", "-0", "-0.0", "0.5",
        "1e3", "1E-7", "-2.5e+10", "123456789012345678901234", "1.7976931348623157e308",
        "4.9e-324", "true", "false", "null", "\"\"", "\"a b\"", "\"\\u00e9\"", "\"\xc3\xa9\"",
        "[1]", "{\"a\":1}"}) {
    std::optional<JsonValue> got = parse_member_value(t);
    ASSERT_TRUE(got) << t;
    JsonValue want = parse_json(t);
    EXPECT_TRUE(*got == want) << t;
    EXPECT_EQ(write_json_value(*got), write_json_value(want)) << t;
  }
  EXPECT_FALSE(parse_member_value("01"));
  EXPECT_FALSE(parse_member_value("\"open"));
}

// Decimals without exponent, of every length around the fifteen digits read by division,
// come out as the reader's doubles, bit for bit.
TEST(PayloadRead, DecimalsReadAsTheReaderReads) {
  std::mt19937_64 rng(49);
  for (int round = 0; round < 200000; ++round) {
    const size_t digits = 2 + rng() % 17;
    std::string t = rng() % 3 == 0 ? "-" : "";
    const size_t point = 1 + rng() % (digits - 1);
    for (size_t i = 0; i < digits; ++i) {
      if (i == point) t.push_back('.');
      // A leading zero only before the point.
      char d = static_cast<char>('0' + rng() % 10);
      if (i == 0 && point > 1 && d == '0') d = '1';
      t.push_back(d);
    }
    std::optional<JsonValue> got = parse_member_value(t);
    ASSERT_TRUE(got) << t;
    ASSERT_TRUE(got->is_number()) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>(got->as_f64()),
              std::bit_cast<uint64_t>(parse_json(t).as_f64()))
        << t;
  }
}

// A member value text as a scan meets it: numbers of every form (long, signed, with
// exponents, out of range, leading zeros) and the other JSON texts, some of them malformed.
std::string random_member_text(std::mt19937_64& rng) {
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    return d;
  };
  static constexpr std::string_view kOthers[] = {
      "true", "null", "\"7\"", "\"\"", "[1]", "{\"a\":2}", "-", "+1", ".5", "1.", "1e",
      "--1", "0x10", "1e400", "-1e400", "NaN", "Infinity", "1.5.2", "1e+", "01", "-0", "0"};
  std::string t;
  switch (rng() % 6) {
    case 0:
      return std::string(kOthers[rng() % std::size(kOthers)]);
    case 1:  // integers, up to past the 64-bit range
      t = (rng() % 3 == 0 ? "-" : "") + digits(1 + rng() % 22);
      break;
    case 2:  // decimals
      t = (rng() % 3 == 0 ? "-" : "") + digits(1 + rng() % 10) + "." + digits(1 + rng() % 10);
      break;
    case 3:  // exponents
      t = (rng() % 3 == 0 ? "-" : "") + digits(1 + rng() % 4) +
          (rng() % 2 ? "." + digits(1 + rng() % 6) : "") + (rng() % 2 ? "e" : "E") +
          (rng() % 3 == 0 ? "-" : rng() % 2 ? "+" : "") + std::to_string(rng() % 330);
      break;
    default:  // a short number with one character changed
      t = std::to_string(static_cast<int64_t>(rng() % 2000) - 1000) + "." + digits(2);
      t[rng() % t.size()] = "0-.eE+x 9"[rng() % 9];
      break;
  }
  return t;
}

// Where the number read straight from a member's text and the value the reader gives differ
// for a range filter over `bound`: the text's read, or the filter's answer. Empty when the
// two roads agree.
std::string number_road_difference(const std::string& t, double bound) {
  std::optional<double> x = number_text_f64(t);
  if (!x) return {};  // the scan takes the value road for this text
  std::optional<JsonValue> v = parse_member_value(t);
  if (!v || !v->is_number()) return "the reader reads no number";
  if (std::bit_cast<uint64_t>(*x) != std::bit_cast<uint64_t>(v->as_f64())) {
    return fmt::format("read {} instead of {}", *x, v->as_f64());
  }
  const std::vector<Step> steps = {
      Step::WhereGt{"f", bound}, Step::WhereGte{"f", bound}, Step::WhereLt{"f", bound},
      Step::WhereLte{"f", bound}, Step::WhereBetween{"f", bound, bound + 1.0}};
  for (const Step& step : steps) {
    if (number_test(step)->holds(*x) != filter_holds(step, &*v)) {
      return fmt::format("a filter of kind {} over {} answers otherwise", step.index(), bound);
    }
  }
  return {};
}

// A scan tests number range filters on the number it reads from the member's text; the
// answers must be the value road's for every text, bit for bit. Seeded; a difference is
// shrunk to the shortest text still showing it.
TEST(PayloadRead, NumberTextRoadAnswersAsTheValueRoad) {
  std::mt19937_64 rng(4949);
  const int rounds = std::getenv("QV_LONG_TESTS") ? 2000000 : 200000;
  static constexpr double kBounds[] = {0.0, -0.0, 88.0, 75.5, -1.0, 1e300, -1e18, 9.2e18,
                                       18446744073709551615.0, 0.1, 1e-320};
  for (int round = 0; round < rounds; ++round) {
    std::string t = random_member_text(rng);
    const double bound = rng() % 4 == 0 ? std::bit_cast<double>(rng()) : kBounds[rng() % 11];
    std::string why = number_road_difference(t, bound);
    if (why.empty()) continue;
    for (size_t i = 0; i < t.size();) {
      std::string shorter = t.substr(0, i) + t.substr(i + 1);
      if (!shorter.empty() && !number_road_difference(shorter, bound).empty()) {
        t = shorter;
      } else {
        ++i;
      }
    }
    FAIL() << "text '" << t << "' (seed 4949, round " << round
           << "): " << number_road_difference(t, bound);
  }
}

TEST_F(ExecTest, PayloadFieldOfEveryForm) {
  FieldTable& table = db.payload_store.field_table;
  std::optional<std::string> bin =
      qvbin_encode_document(parse_json(R"({"f":-0.0,"o":{"g":1},"s":"x"})"), table);
  ASSERT_TRUE(bin);
  EXPECT_EQ(write_json_value(*payload_field(db, *bin, "f")), "-0.0");
  EXPECT_EQ(write_json_value(*payload_field(db, *bin, "o")), R"({"g":1})");
  EXPECT_FALSE(payload_field(db, *bin, "g"));
  EXPECT_FALSE(payload_field(db, std::string("\x01{\"f\":1}"), "f"));
  EXPECT_FALSE(payload_field(db, "", "f"));
  EXPECT_EQ(write_json_value(*payload_field(db, R"( {"f" : "a\"b"} )", "f")), R"("a\"b")");
  EXPECT_EQ(write_json_value(*payload_field(
                db, R"({"f":1,"o":{"f":[2,{"f":3}]},"s":"\"f\":4","f" : 5 ,"g":"}"})", "f")),
            "5");
  EXPECT_EQ(write_json_value(*payload_field(db, R"({"\u0066":6,"x":{}})", "f")), "6");
  EXPECT_FALSE(payload_field(db, R"({"o":{"f":1},"s":"\"f\":2"})", "f"));
  EXPECT_FALSE(payload_field(db, R"({"f":)", "f"));
  std::vector<std::string> names = {"s", "f", "zz"};
  auto got = payload_fields(db, *bin, names);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(payload_fields(db, std::string("\x01"), names).empty());
}

// Bytes the quick readers cannot read are told apart from a document without the field, so
// a damaged document is never read as one that lacks it.
TEST_F(ExecTest, PayloadFieldReadsTellDamageFromAbsence) {
  FieldTable& table = db.payload_store.field_table;
  std::string bin = *qvbin_encode_document(parse_json(R"({"f":1,"s":"x"})"), table);
  std::string bad_crc = bin;
  bad_crc.back() ^= 0x01;
  struct Case {
    std::string bytes;
    bool readable;
  };
  std::vector<Case> cases = {
      {bin, true},           {"", true},          {std::string("\x01"), true},
      {R"({"s":"x"})", true}, {bad_crc, false},   {std::string("\x01{\"f\":1}"), false},
      {std::string(12, '\0'), false},             {R"({"f":)", false},
  };
  std::vector<std::string> names = {"f", "s"};
  for (const Case& c : cases) {
    std::optional<JsonValue> one = JsonValue();
    EXPECT_EQ(payload_field_into(db, c.bytes, "f", one), c.readable) << c.bytes;
    std::vector<std::optional<JsonValue>> many(2, JsonValue());
    EXPECT_EQ(payload_fields_into(db, c.bytes, names, many), c.readable) << c.bytes;
    if (!c.readable) {
      EXPECT_FALSE(one || many[0] || many[1]) << c.bytes;
    }
  }
  // A name the field table lacks leaves a qvbin document unread.
  std::optional<JsonValue> out;
  EXPECT_TRUE(payload_field_into(db, bad_crc, "never_seen", out));
}

TEST_F(ExecTest, PrefetchGivesEveryStoredPayload) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 50; ++i) {
    std::string pad(i % 3 == 0 ? 20000 : 10, 'p');
    ids.push_back(put_c(fmt::format("k{}", i), fmt::format(R"("i":{},"p":"{}")", i, pad)));
  }
  ids.push_back(12345);  // no such node
  PayloadBatch batch = prefetch_payloads(db, ids);
  ASSERT_EQ(batch.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    auto loc = db.payload_location(ids[i]);
    EXPECT_EQ(batch[ids[i]], *db.payload_store.read(loc->offset, loc->length));
  }
}

TEST_F(ExecTest, HeadAndTailOfLargePayloads) {
  // The stored text of put_c("k", members) is {members,"_collection":...} plus system keys;
  // find the padding that brings it to each length.
  auto stored_len = [&](uint64_t id) { return db.payload_location(id)->length; };
  uint64_t probe = put_c("probe", R"("p":"")");
  uint64_t base = stored_len(probe);
  for (uint64_t want : {kHeadBytes + kTailBytes, kHeadBytes + kTailBytes + 1}) {
    uint64_t id = put_c("probe", fmt::format(R"("p":"{}")", std::string(want - base, 'x')));
    ASSERT_EQ(stored_len(id), want);
    auto ht = payload_head_tail(db, id);
    ASSERT_TRUE(ht);
    if (want == kHeadBytes + kTailBytes) {
      EXPECT_EQ(ht->first.size(), want);
      EXPECT_EQ(ht->first, ht->second);
    } else {
      EXPECT_EQ(ht->first.size(), kHeadBytes);
      EXPECT_EQ(ht->second.size(), kTailBytes);
      EXPECT_EQ(ht->first[0], '{');
      EXPECT_EQ(ht->second.back(), '}');
    }
    auto tail = payload_tail_slice(db, id, 512);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 512u);
    EXPECT_EQ(tail->back(), '}');
  }
  EXPECT_FALSE(payload_head_tail(db, 999));
  EXPECT_EQ(payload_tail_slice(db, probe, 1u << 30)->size(), stored_len(probe));
}

TEST(PayloadRead, SpliceEditsTopLevelMembersOnly) {
  struct Case {
    std::string_view text, name, value;
    std::optional<std::string_view> want;
  };
  std::vector<Case> cases = {
      {"{}", "k", "1", R"({"k":1})"},
      {" { } ", "k", "1", R"( { "k":1} )"},
      {R"({"a":1})", "k", "true", R"({"a":1,"k":true})"},
      {R"({"k":"x\"y","a":2})", "k", "3", R"({"k":3,"a":2})"},
      {R"({"o":{"k":1},"s":"\"k\":2"})", "k", "9", R"({"o":{"k":1},"s":"\"k\":2","k":9})"},
      {R"({"k":1,"o":{"k":1}})", "k", "[2]", R"({"k":[2],"o":{"k":1}})"},
      {R"({"a\"b":1})", "a\"b", "2", R"({"a\"b":2})"},
      {R"({"a":1})", "q\"", "2", R"({"a":1,"q\"":2})"},
      {R"({"a":1)", "k", "1", std::nullopt},
      {"[1]", "k", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = splice_payload_field(c.text, c.name, c.value);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(IndexKeys, JsonConversions) {
  EXPECT_TRUE(json_from_index_key(IndexKey::null()).is_null());
  EXPECT_TRUE(json_from_index_key(IndexKey::number(HUGE_VAL)).is_null());
  EXPECT_EQ(write_json_value(json_from_index_key(IndexKey::number(2))), "2.0");
  EXPECT_EQ(write_json_value(json_from_index_key(IndexKey::str("s"))), "\"s\"");
  EXPECT_EQ(*index_key_of(parse_json("3")), IndexKey::number(3));
  EXPECT_EQ(*index_key_of(parse_json("-1")), IndexKey::number(-1));
  EXPECT_FALSE(index_key_of(parse_json("[1]")));
  EXPECT_FALSE(index_key_of(parse_json("{}")));
}

}  // namespace
}  // namespace qv
