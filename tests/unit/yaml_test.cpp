// The YAML 1.1 loader: implicit types, anchors and merge keys, refusals.
#include "scanner/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "core/text_form.hpp"
#include "support/support.hpp"

namespace yaml_test {

using talvor::core::Json;
using talvor::scanner::load_yaml;
using talvor::scanner::load_yaml_text;

namespace {

// The value of key `v` in a one-line document "v: <scalar>".
Json scalar(const std::string& text) {
  Json doc = load_yaml_text("v: " + text + "\n");
  return doc.contains("v") ? doc["v"] : Json("<refused>");
}

}  // namespace

TEST(YamlResolver, ImplicitScalarTypes) {
  struct Case {
    const char* text;
    Json expected;
  };
  const Case cases[] = {
      // base 60: groups after the first are 0 to 59
      {"22:22", 1342},
      {"8080:80", "8080:80"},
      {"80:80", "80:80"},
      {"3000:3000", "3000:3000"},
      {"-1:30", -90},
      {"190:20:30", 685230},
      {"1:60", "1:60"},
      {"0:30", "0:30"},
      // integers
      {"0755", 493},
      {"0o755", "0o755"},
      {"08", "08"},
      {"0", 0},
      {"-0", 0},
      {"0_", 0},
      {"+0x_1F", 31},
      {"-0b101", -5},
      {"1_000", 1000},
      {"0b_", "0b_"},
      {"0x_", "0x_"},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"99999999999999999999999", 1e23},
      // floats need a dot; an exponent needs a sign
      {"1e3", "1e3"},
      {"1.5e3", "1.5e3"},
      {"-.5", "-.5"},
      {".Nan", ".Nan"},
      {"._", "._"},
      {"1.5e+3", 1500.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1__0.5_", 10.5},
      {"1:30.5", 90.5},
      {"1.0e+400", INFINITY},
      {"-.Inf", -INFINITY},
      {"+.INF", INFINITY},
      {".inf", INFINITY},
      // booleans in three casings only
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"on", true},
      {"On", true},
      {"OFF", false},
      {"true", true},
      {"TRUE", true},
      {"false", false},
      {"y", "y"},
      {"n", "n"},
      {"yEs", "yEs"},
      {"tRue", "tRue"},
      // null
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      // timestamps keep their text; a date that names none is a string
      {"2001-12-14", "2001-12-14"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
      {"2024-13-01", "2024-13-01"},
      // quoted scalars are always strings
      {"'123'", "123"},
      {"\"yes\"", "yes"},
      {"'~'", "~"},
      // explicit tags
      {"!!str 123", "123"},
      {"!!int 0x1F", 31},
      {"!!float 1e5", 100000.0},
      {"!!float 1", 1.0},
      {"!!bool yEs", true},
      {"!!null x", nullptr},
      {"!!binary aGVsbG8=", "aGVsbG8="},
      {"! 123", 123},
      // refusals: a plain "=", merge as a value, tags that name no value
      {"=", "<refused>"},
      {"<<", "<refused>"},
      {"!!int abc", "<refused>"},
      {"!!bool maybe", "<refused>"},
      {"!!timestamp 2024-13-01", "<refused>"},
      {"!!str [1]", "<refused>"},
      // compose's own tags: !override keeps the value as written (!reset
      // takes the entry away, see ResetTakesAwayWhatItTags)
      {"!reset null", "<refused>"},
      {"!override 8080", 8080},
      {"!override '8080'", "8080"},
      {"!override 22:22", 1342},
      {"!override", nullptr},
      {"!override [1, yes]", Json::array({1, true})},
      {"!resets x", "<refused>"},
      {"!!python/object:os.system x", "<refused>"},
  };
  for (const auto& c : cases) {
    Json got = scalar(c.text);
    EXPECT_EQ(got.type_name(), std::string(c.expected.type_name())) << c.text;
    EXPECT_EQ(got, c.expected) << c.text << " gave " << talvor::core::text_form(got);
  }
  EXPECT_TRUE(std::isnan(scalar(".nan").get<double>()));
  EXPECT_TRUE(std::isnan(scalar(".NaN").get<double>()));
}

TEST(YamlLoader, MergeKeysAnchorsAndRepeatedKeys) {
  struct Case {
    const char* text;
    const char* expected;  // compact JSON in build order
  };
  const Case cases[] = {
      // merged entries first, own entries override in the merged key's place
      {"b: &b {x: 1, y: 2}\nm: {z: 3, <<: *b, x: 9}\n", R"({"b": {"x": 1, "y": 2}, "m": {"x": 9, "y": 2, "z": 3}})"},
      // a list of maps: the earlier map wins a shared key
      {"x: &x {k: 1, a: 1}\ny: &y {k: 2, b: 2}\nz: {<<: [*x, *y], c: 3}\n",
       R"({"x": {"k": 1, "a": 1}, "y": {"k": 2, "b": 2}, "z": {"k": 1, "a": 1, "b": 2, "c": 3}})"},
      // a quoted '<<' is an ordinary key
      {"a: {'<<': 1}\n", R"({"a": {"<<": 1}})"},
      // a merged map's own merges are already applied
      {"a: &a {p: 1}\nb: &b {<<: *a, q: 2}\nc: {<<: *b}\n",
       R"({"a": {"p": 1}, "b": {"p": 1, "q": 2}, "c": {"p": 1, "q": 2}})"},
      // repeated key: first position, last value
      {"a: 1\nb: 2\na: 3\n", R"({"a": 3, "b": 2})"},
      // keys compare by value: 1 and 0x1, ON and yes are one key each
      {"1: a\n0x1: b\nON: c\nyes: d\n1.0: e\n", R"({"1": "b", "True": "d", "1.0": "e"})"},
      // non-string keys become their text form
      {"~: a\nfalse: b\n80: c\n", R"({"None": "a", "False": "b", "80": "c"})"},
      // "=" is refused as a value but is an ordinary key
      {"=: 1\n", R"({"=": 1})"},
      // an alias repeats the anchored value; a redefined anchor takes the latest
      {"a: &x [1, 2]\nb: *x\nc: &x 3\nd: *x\n", R"({"a": [1, 2], "b": [1, 2], "c": 3, "d": 3})"},
      // sets and ordered maps
      {"s: !!set {a, b}\no: !!omap [x: 1, y: 2]\n", R"({"s": {"a": null, "b": null}, "o": [{"x": 1}, {"y": 2}]})"},
      // one document, with or without markers
      {"---\na: 1\n...\n", R"({"a": 1})"},
      {"%YAML 1.1\n---\na: !!str 1\n", R"({"a": "1"})"},
      // !override replaces a merged value whole
      {"b: &b {p: [80, 443], q: 1}\nm: {<<: *b, p: !override [8080]}\n",
       R"({"b": {"p": [80, 443], "q": 1}, "m": {"p": [8080], "q": 1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(talvor::core::json_compact(load_yaml_text(c.text), false), c.expected) << c.text;
  }
}

// Compose's !reset removes the element it tags, whatever its value, also
// when a merge brought that element in; a tag on a key is no tag at all.
TEST(YamlLoader, ResetTakesAwayWhatItTags) {
  struct Case {
    const char* text;
    const char* expected;  // compact JSON in build order
  };
  const Case cases[] = {
      {"a: !reset null\nb: !reset 8080\nc: !reset\nd: !reset [1, 2]\ne: !reset {a: 1}\nf: 1\n", R"({"f": 1})"},
      {"b: &b {x: 1, y: 2, z: [1]}\nm: {<<: *b, x: !reset null, z: !reset [], w: !reset 5}\n",
       R"({"b": {"x": 1, "y": 2, "z": [1]}, "m": {"y": 2}})"},
      {"b: &b {x: 1}\nc: &c {y: 2}\nm: {<<: [*b, *c], y: !reset {}}\n",
       R"({"b": {"x": 1}, "c": {"y": 2}, "m": {"x": 1}})"},
      // a reset inside the merged map is gone before the merge
      {"b: &b {x: 1, y: !reset 2}\nm: {<<: *b}\n", R"({"b": {"x": 1}, "m": {"x": 1}})"},
      // a merge tagged !reset merges nothing
      {"b: &b {x: 1}\nm: {<<: [*b, !reset {q: 1}], y: 1}\nn: {<<: !reset {q: 1}, y: 2}\n",
       R"({"b": {"x": 1}, "m": {"x": 1, "y": 1}, "n": {"y": 2}})"},
      // list items
      {"p: [80, !reset 443, 8080, !reset [1]]\n", R"({"p": [80, 8080]})"},
      // a repeated key: the last entry decides, in the first one's place
      {"a: !reset\nb: 2\na: 3\n", R"({"a": 3, "b": 2})"},
      {"a: 1\nb: 2\na: !reset\n", R"({"b": 2})"},
      // an alias repeats the tag of the node it names
      {"a: &r !reset 5\nb: *r\nc: 1\n", R"({"c": 1})"},
      // whole services, and a tag on a key
      {"services:\n  web:\n    command: !reset\n    ports: !reset\n      - 22:22\n  gone: !reset {image: x}\n",
       R"({"services": {"web": {}}})"},
      {"!reset web: {image: x}\n!override 80: y\n!reset 'on': z\n", R"({"web": {"image": "x"}, "80": "y", "on": "z"})"},
      {"!reset {a: 1}\n", R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(talvor::core::json_compact(load_yaml_text(c.text), false), c.expected) << c.text;
  }
}

TEST(YamlLoader, EverythingElseGivesAnEmptyMap) {
  const char* cases[] = {
      "",                                         // empty
      "# only a comment\n",                       // comments only
      "- a\n- b\n",                               // top-level list
      "just text\n",                              // top-level scalar
      "a: 1\n---\nb: 2\n",                        // two documents
      "a: [1\n",                                  // syntax error
      "a: 1\n  b: 2\n",                           // bad indentation
      "a: 1\nb: [\n",                             // syntax error late in the file
      "? [a]\n: 1\n",                             // a list as a key
      "? {a: 1}\n: 1\n",                          // a map as a key
      "a: *nope\n",                               // undefined alias
      "a: &x [*x]\n",                             // an alias inside its own anchor
      "x: &x [1]\ny: {<<: *x}\n",                 // merging a list
      "x: &x {a: 1}\ny: {<<: [*x, 2]}\n",         // merging a scalar
      "services:\n  web:\n    command: !rest\n",  // a tag compose does not define
      "a: !!map [1]\n",                           // tag on the wrong kind of node
  };
  for (const char* c : cases) {
    EXPECT_EQ(load_yaml_text(c), Json::object()) << c;
  }
  // binary bytes
  EXPECT_EQ(load_yaml_text(std::string("a: 1\n\0b: 2\n", 12)), Json::object());
  EXPECT_EQ(load_yaml_text("a: \xff\xfe\x01\n"), Json::object());
  EXPECT_EQ(load_yaml(talvor::test::TempDir().path() / "missing.yml"), Json::object());
}

TEST(YamlLoader, AliasBombAndDeepNestingAreRefused) {
  // Nine levels of nine-fold aliases expand to 9^9 values.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  // A chain of aliases nests deeper than it is written.
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i < 3000; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  std::string deep = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  // Refused, not expanded (how fast is measured by bench/adversarial.py).
  EXPECT_EQ(load_yaml_text(bomb), Json::object());
  EXPECT_EQ(load_yaml_text(chain), Json::object());
  EXPECT_EQ(load_yaml_text(deep), Json::object());

  // Within the budget, aliases expand normally.
  std::string small = bomb.substr(0, bomb.find("\nd:") + 1);
  Json ok = load_yaml_text(small);
  ASSERT_TRUE(ok.contains("c"));
  EXPECT_EQ(ok["c"].size(), 9u);
  EXPECT_EQ(ok["c"][8][8][8], "lol");
}

TEST(YamlLoader, ExpansionIsBoundedInBytesToo) {
  // A 256 KiB string named 300 times: few values, 75 MiB of text, over the
  // 64 MiB floor (the file is far too small for ten times its size to count).
  const std::string big(256 * 1024, 'x');
  auto repeated = [&](int times) {
    std::string text = "s: &s \"" + big + "\"\nl: [";
    for (int i = 0; i < times; ++i) text += i ? ",*s" : "*s";
    return text + "]\n";
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_yaml_text(repeated(300)), Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Under the floor the aliases expand.
  Json ok = load_yaml_text(repeated(40));
  ASSERT_TRUE(ok.contains("l"));
  EXPECT_EQ(ok["l"].size(), 40u);
  EXPECT_EQ(ok["l"][39], big);
  // Above the floor, ten times the file's own size is allowed: a document
  // that is mostly its one long string may name it nine more times.
  const std::string huge(8u << 20, 'y');
  std::string text = "s: &s \"" + huge + "\"\nl: [*s, *s, *s, *s, *s, *s, *s, *s, *s]\n";
  EXPECT_EQ(load_yaml_text(text)["l"].size(), 9u);
  text = "s: &s \"" + huge + "\"\nl: [*s, *s, *s, *s, *s, *s, *s, *s, *s, *s]\n";
  EXPECT_EQ(load_yaml_text(text), Json::object());
}

TEST(YamlLoader, LargeMapsKeepOrderAndLastValue) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k0: last\n";
  Json doc = load_yaml_text(text);
  ASSERT_EQ(doc.size(), 5000u);
  EXPECT_EQ(doc.begin().key(), "k0");
  EXPECT_EQ(doc["k0"], "last");
  EXPECT_EQ(doc["k4999"], 4999);
}

}  // namespace yaml_test
