// The JSON document convention writer against the reference serialiser.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/errors.hpp"
#include "support/support.hpp"

namespace json_test {

using talvor::core::Json;
using namespace talvor::test;

namespace {

// Writes the text to a temporary file and runs python3's json.dumps on it with indent 2, sorted
// keys and ASCII escapes, plus a trailing newline. The result is the byte-for-byte reference. This
// needs python3 on the PATH.
std::string python_dump(const std::string& json_text) {
  TempDir dir;
  write_file(dir / "in.json", json_text);
  std::string cmd =
      "python3 -c \"import json,sys; v=json.load(open(sys.argv[1])); "
      "sys.stdout.write(json.dumps(v, indent=2, sort_keys=True, ensure_ascii=True)+'\\n')\" " +
      (dir / "in.json").string();
  return capture(cmd);
}

}  // namespace

// The cases cover negative zero, the smallest subnormal and the largest double, the unsigned and
// signed 64-bit extremes, every short escape, surrogate pairs, and key order with non-ASCII keys.
TEST(JsonWriter, MatchesReferenceOnTrickyValues) {
  const char* cases[] = {
      R"({"b": 1, "a": [1, 2.5, -0.0, 80.0, 1e16, 1e15, 0.0001, 0.00001, 123456789.125, 5e-324, 1.7976931348623157e308]})",
      R"({"s": "quote \" back \\ nl \n tab \t cr \r bs \b ff \f ctl \u0001 del \u007f e \u00e9 cjk \u4e2d emoji \ud83d\ude00 slash /"})",
      R"({"z": {}, "y": [], "x": {"d": {"c": null, "b": true, "a": false}}, "é": 1, "Z": 2, "a-b": 3, "a/b": 4})",
      R"([[], [{}], "", 0, -1, 18446744073709551615, -9223372036854775808])",
  };
  for (const char* c : cases) {
    EXPECT_EQ(talvor::core::json_document(Json::parse(c)), python_dump(c)) << c;
  }
}

// Strings long enough to be scanned sixteen bytes at a time, with each kind
// of escaped or multi-byte character at every place in and across a block.
TEST(JsonWriter, EscapesAtEveryBlockPosition) {
  Json strings = Json::array();
  for (const char* special : {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "/"}) {
    // Each special sequence sits at offsets 0 to 39 of a 40-plus-byte string. With 16-byte blocks,
    // offsets 15 and 31 put its first byte at a block's end, so multi-byte sequences straddle two
    // blocks.
    for (std::size_t at = 0; at < 40; ++at) {
      strings.push_back(std::string(at, 'a') + special + std::string(40 - at, 'b'));
    }
  }
  const std::string document = talvor::core::json_document(strings);
  // Python parses the writer's own output and writes it again, so both must agree.
  EXPECT_EQ(document, python_dump(document));
}

TEST(JsonWriter, NonFiniteAndInvalidUtf8NeverBreakTheFile) {
  Json v = {{"inf", INFINITY},
            {"nan", NAN},
            {"bad", std::string("a\xff"
                                "b")}};
  EXPECT_EQ(talvor::core::json_document(v),
            "{\n  \"bad\": \"a\\ufffdb\",\n  \"inf\": \"inf\",\n  \"nan\": \"nan\"\n}\n");
}

// The second argument chooses sorting at every depth; both forms escape non-ASCII characters.
TEST(JsonWriter, CompactFormKeepsBuildOrderWhenAsked) {
  Json v = {{"b", 1}, {"a", {{"d", "é"}, {"c", nullptr}}}};
  EXPECT_EQ(talvor::core::json_compact(v, false), R"({"b": 1, "a": {"d": "\u00e9", "c": null}})");
  EXPECT_EQ(talvor::core::json_compact(v, true), R"({"a": {"c": null, "d": "\u00e9"}, "b": 1})");
}

// The 5000 nested brackets exceed the reader's depth limit. A duplicate key keeps its last value.
TEST(JsonReader, StrictReaderRejectsBomDepthAndGarbage) {
  EXPECT_THROW(talvor::core::parse_json("\xEF\xBB\xBF{}"), talvor::core::ValueError);
  EXPECT_THROW(talvor::core::parse_json(std::string(5000, '[')), talvor::core::ValueError);
  EXPECT_THROW(talvor::core::parse_json("{nope"), talvor::core::ValueError);
  EXPECT_THROW(talvor::core::parse_json("NaN"), talvor::core::ValueError);
  EXPECT_EQ(talvor::core::parse_json(R"({"k": 1, "k": 2})")["k"], 2);
}

// Every failure returns the fallback unchanged: missing file, empty file, malformed text, or a
// directory path.
TEST(JsonReader, TolerantReaderFallsBack) {
  TempDir dir;
  Json fallback = {{"d", 1}};
  write_file(dir / "empty.json", "");
  write_file(dir / "bad.json", "{");
  write_file(dir / "ok.json", "{\"a\": 1}");
  EXPECT_EQ(talvor::core::read_json_file(dir / "missing.json", fallback), fallback);
  EXPECT_EQ(talvor::core::read_json_file(dir / "empty.json", fallback), fallback);
  EXPECT_EQ(talvor::core::read_json_file(dir / "bad.json", fallback), fallback);
  EXPECT_EQ(talvor::core::read_json_file(dir.path(), fallback), fallback);
  EXPECT_EQ(talvor::core::read_json_file(dir / "ok.json", fallback)["a"], 1);
}

}  // namespace json_test
