/*
 * Pins down what the manifest reader accepts and how it words its refusals. Accepted texts are
 * compared with whole Manifest values or field by field, while refused ones go through a helper
 * that turns a JsonError into its message, so a table can pair each input with part of the
 * expected text. The cases share no state and may run in any order.
 */
#include "remote/manifest.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace qv {
namespace {

// The error text of reading `text`, or "" when it is accepted.
std::string error_of(std::string_view text) {
  try {
    // The result is dropped, since only the refusal matters here. An exception of another type is
    // not caught below and fails the calling test.
    read_manifest(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(Manifest, ReadsBothFormsAlike) {
  Manifest empty = read_manifest(R"({"version":1,"generation":7,"segments":[],"created_unix":9})");
  EXPECT_EQ(empty, (Manifest{1, 7, {}, 9}));
  // Keys in any order; keys of other names are skipped whatever they hold.
  EXPECT_EQ(read_manifest(R"( {"created_unix":9,"segments":[],"generation":7,"version":1} )"),
            empty);
  // The skipped value nests an array and an object, so the reader must consume it whole to find
  // the next key.
  EXPECT_EQ(read_manifest(R"({"version":1,"x":{"a":[1,{"b":null}]},"generation":7,
                              "segments":[],"created_unix":9})"),
            empty);
  // In the array form position stands for the key: version, generation, segments, created_unix,
  // and within a segment name, size, crc32.
  EXPECT_EQ(read_manifest(R"([1,7,[["payloads.bin",4096,0]],9])"),
            (Manifest{1, 7, {{"payloads.bin", 4096, 0}}, 9}));
  // Keyed and positional segments may mix in one list. The generation and crc32 are the largest
  // values their types hold; one more is refused in the table of errors below.
  Manifest m = read_manifest(R"({"version":999,"generation":18446744073709551615,
      "segments":[{"crc32":4294967295,"name":"a\"b\u00e9","size":3,"extra":true},
                  ["gin.bin",13,5]],"created_unix":0}
)");
  EXPECT_EQ(m.version, 999u);
  EXPECT_EQ(m.generation, UINT64_MAX);
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0], (Segment{"a\"b\xC3\xA9", 3, 4294967295u}));
  EXPECT_EQ(m.segments[1], (Segment{"gin.bin", 13, 5}));
}

TEST(Manifest, FirstOfRepeatedNamesHolds) {
  Manifest m = read_manifest(
      R"({"version":1,"generation":1,"created_unix":1,
          "segments":[["payloads.bin",10,0],["Payloads.bin",5,0],["payloads.bin",20,0]]})");
  // ASSERT ends the test on null, before the next lines dereference the result.
  ASSERT_NE(find_segment(m, "payloads.bin"), nullptr);
  EXPECT_EQ(find_segment(m, "payloads.bin")->size, 10u);
  EXPECT_EQ(find_segment(m, "Payloads.bin")->size, 5u);
  EXPECT_EQ(find_segment(m, "gin.bin"), nullptr);
}

TEST(Manifest, RefusesWithTheReaderErrorAndItsPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Where two fields are absent, as with version and segments in the fifth case, version is the
  // one named.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
      {R"({"version":1,"generation":7,"segments":[]})", "missing field `created_unix`"},
      {R"({"generation":7,"created_unix":9})", "missing field `version`"},
      {R"({"version":1,"version":2,"generation":7,"segments":[],"created_unix":9})",
       "duplicate field `version`"},
      {R"([1,7,[]])", "invalid length 3, expected struct Manifest with 4 elements"},
      {R"([1,7,[],9,10])", "trailing characters"},
      {R"([1,7,[["a",1]],9])", "invalid length 2, expected struct Segment with 3 elements"},
      {R"([1,7,[["a",1,2,3]],9])", "trailing characters"},
      {R"([1,7,["payloads.bin"],9])",
       "invalid type: string \"payloads.bin\", expected struct Segment"},
      {R"([1,7,{},9])", "invalid type: map, expected a sequence"},
      {R"([1,7,[{"name":"a","size":1}],9])", "missing field `crc32`"},
      {R"([1,7,[{"name":"a","size":1,"size":2,"crc32":0}],9])", "duplicate field `size`"},
      {R"([1,7,[["a",1,4294967296]],9])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,7,[["a",-1,0]],9])", "invalid value: integer `-1`, expected u64"},
      {R"([1,1.5,[],9])", "invalid type: floating point `1.5`, expected u64"},
      {R"([1,1e3,[],9])", "invalid type: floating point `1000.0`, expected u64"},
      {R"([1,18446744073709551616,[],9])", "expected u64"},
      {R"([4294967296,1,[],9])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"7",[],9])", "invalid type: string \"7\", expected u64"},
      {R"([1,7,[[5,1,0]],9])", "invalid type: integer `5`, expected a string"},
      {R"([1,7,[],9] [])", "trailing characters"},
      {R"({"version":1,"generation":7,"segments":[],"created_unix":9}{})", "trailing characters"},
      {R"({"version":1,})", "trailing comma"},
      {R"({"version" 1})", "expected `:`"},
      {R"({"version":1)", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    std::string err = error_of(c.text);
    // An accepted text gives "", in which no expected error is found, so it fails here too.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " gave: " << err;
    // Every refusal says where reading stopped.
    EXPECT_NE(err.find(" at line "), std::string::npos) << c.text << " gave: " << err;
  }
  EXPECT_EQ(error_of(R"({"version":1,"generation":7,"segments":[]}
)"),
            "missing field `created_unix` at line 1 column 42");
}

TEST(Manifest, NestingIsBounded) {
  // The brackets balance and sit under an unknown key, so the depth limit must hold for skipped
  // values too.
  std::string deep = "{\"version\":1,\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(error_of(deep).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace qv
