// Variable references and endpoint lines.
#include "scanner/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "support/support.hpp"

namespace patterns_test {

using talvor::core::Json;
using namespace talvor::scanner;

namespace {

// "NAME:line" for each variable reference found in text.
std::vector<std::string> references(const std::string& text) {
  Records found;
  detect_var_patterns_in(text, "src/app.py", found);
  std::vector<std::string> got;
  for (const auto& r : to_json(found.env_vars))
    got.push_back(r["name"].get<std::string>() + ":" + std::to_string(r["line"].get<int>()));
  return got;
}

// "term@line" for each endpoint record found in text.
std::vector<std::string> endpoints(const std::string& text) {
  Records found;
  detect_endpoints_in(text, "src/app.py", found);
  std::vector<std::string> got;
  for (const auto& r : to_json(found.endpoints))
    got.push_back(r["term"].get<std::string>() + "@" + std::to_string(r["line"].get<int>()));
  return got;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(VariablePatterns, ReferenceForms) {
  struct Case {
    const char* text;
    Names expected;
  };
  const Case cases[] = {
      {"${DB_HOST}", {"DB_HOST:1"}},
      {"${PORT:-8080}", {"PORT:1"}},
      {"$HOME ${1ABC} ${ NAME } ${A-b} ${A:=b} ${A:?e} ${}", {}},
      {"${A:-${B}} ${C}", {"A:1", "C:1"}},
      {"${DB_HOST} and ${DB_HOST}\n${DB_HOST}", {"DB_HOST:1", "DB_HOST:1", "DB_HOST:2"}},
      {"x\n${A:-two\nlines} ${B}\n", {"A:2", "B:3"}},
      // only line feeds count here
      {"a\x0b b\x0c ${V}\n${W}", {"V:1", "W:2"}},
      {"\xc3\xa9 ${_x9}", {"_x9:1"}},
      {"${UNCLOSED:-forever\n${A}", {"UNCLOSED:1"}},
      {"${A:-no brace at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(references(c.text), c.expected) << c.text;

  Records found;
  detect_var_patterns_in("url: ${API_URL:-http://x}", "cfg/app.yaml", found);
  Json out = to_json(found.env_vars);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Json::parse(R"({"name": "API_URL", "source": "variable_pattern", "file": "cfg/app.yaml",
                                    "line": 1, "value_captured": false})"));
}

// The scan's reader of references against the pattern they are defined by,
// on random texts made of the characters that matter.
TEST(VariablePatterns, AgreeWithThePattern) {
  const talvor::core::Regex pattern(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\})");
  const std::vector<std::string> pieces = {"$", "{", "}", ":",  "-", "${",       ":-",   "A",
                                           "b", "_", "9", "\n", " ", "\xc3\xa9", "${A}", "${B:-"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    Names expected;
    talvor::core::RegexMatch m;
    std::size_t line = 1, counted = 0;
    for (std::size_t pos = 0; pos <= text.size() && pattern.search(text, pos, m); pos = m.end) {
      line += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  text.begin() + static_cast<std::ptrdiff_t>(m.begin), '\n'));
      counted = m.begin;
      expected.push_back(std::string(m.group(text, 1)) + ":" + std::to_string(line));
    }
    ASSERT_EQ(references(text), expected) << text;
  }
}

// Only the first opening finds its brace; a search that backtracks over every
// opening would be quadratic (timed in bench/adversarial.py).
TEST(VariablePatterns, ManyUnclosedDefaults) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "${A:-x ";
  text += "}";
  EXPECT_EQ(references(text), Names{"A:1"});
}

TEST(Endpoints, TermsMarkersAndLines) {
  struct Case {
    const char* text;
    Names expected;
  };
  const Case cases[] = {
      {"see https://api.example.com/v1", {"https://@1"}},
      {"api.example.com https://x", {"https://@1"}},  // list order, not position
      {"HTTPS://EXAMPLE.COM", {"https://@1"}},
      {"http://x and https://y", {"http://@1"}},
      {"send telemetry home", {}},
      {"TELEMETRY_URL=collector.internal", {"telemetry@1"}},
      {"written by the author", {}},
      {"oauth callback handler", {"auth@1"}},
      {"AUTH_HOST=idp", {"auth@1"}},
      {"tenant login.microsoftonline.com", {"login.microsoftonline.com@1"}},
      {"stripe.com charges", {"stripe@1"}},
      {"sentry dsn at sentry.io", {"sentry@1"}},
      {"licence server licence.example.org", {"licence@1"}},
      {"license_url", {"license@1"}},
      {"first\nsecond https://a\n\nfourth http://b", {"https://@2", "http://@4"}},
      // line boundaries of text: a form feed starts a line
      {"a\x0chttps://b\xe2\x80\xa8https://c", {"https://@2", "https://@3"}},
      // non-ASCII lines are lower-cased the Unicode way (Kelvin sign to k)
      {"WEBHOO\xe2\x84\xaa auth", {"auth@1"}},
      {"caf\xc3\xa9 HTTP://X", {"http://@1"}},
      // terms never span a line boundary; a dotted capital I lowers to "i"
      // and a combining dot, which completes no term
      {"htt\np://x.com\nAPI\x0b.x.com", {}},
      {"AP\xc4\xb0.example.com", {}},
      {"x\nhttps://a https://b\r\nauth_url", {"https://@2", "auth@3"}},
      // a term in the last bytes of the text; bytes that only start other
      // boundaries (a no-break space, an en dash) split nothing
      {"one\ntwo api.", {}},
      {"one\ntwo https://x api.", {"https://@2"}},
      {"a\xc2\xa0"
       "b \xe2\x80\x93\nc https://x",
       {"https://@2"}},
      {"a\xc2\x85https://x", {"https://@2"}},
      {"https://a\n\n\nhttps://b\nx", {"https://@1", "https://@4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoints(c.text), c.expected) << c.text;
}

// The whole-text search finds what a search of each line on its own finds,
// at the same line numbers, across every kind of line boundary, non-ASCII
// text and more hits than one batch holds.
TEST(Endpoints, WholeTextAgreesWithLineByLine) {
  const std::vector<std::string> pieces = {
      "https://a.io", "HTTP://B", "api.x.com",    "Auth",     "auth_url=",    "telemetry", "x.com",
      "stripe",       " ",        "ab",           "\n",       "\n",           "\n",        "\x0b",
      "\x0c",         "\xc2\x85", "\xe2\x80\xa8", "\xc3\xa9", "\xe2\x84\xaa", "lic",       "ense"};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // Odd rounds split at line feeds only, which the search counts its own way.
    const bool lf_only = round % 2 == 1;
    std::string text;
    const int length = round < 2 ? 40000 : static_cast<int>(random() % 60);
    while (static_cast<int>(text.size()) < length) {
      const std::string& piece = pieces[random() % pieces.size()];
      if (lf_only && (piece[0] == '\x0b' || piece[0] == '\x0c' || piece == "\xc2\x85" || piece == "\xe2\x80\xa8")) {
        continue;
      }
      text += piece;
    }
    Records whole;
    detect_endpoints_in(text, "f", whole);
    Records lines;
    std::size_t pos = 0, number = 0;
    std::string_view line;
    while (talvor::core::next_line(text, pos, line)) {
      ++number;
      Records one;
      detect_endpoints_in(line, "f", one);
      for (auto& e : one.endpoints) {
        e.line = number;
        e.context = lines.text.store(e.context);
        lines.endpoints.push_back(e);
      }
    }
    ASSERT_EQ(to_json(whole.endpoints), to_json(lines.endpoints)) << "round " << round;
  }
}

TEST(Endpoints, ContextIsTrimmedRedactedAndCut) {
  // The text this test builds goes out of scope before the records: they must
  // own what they point at.
  auto endpoints_of = [](std::string text) {
    Records found;
    detect_endpoints_in(text, "a.js", found);
    return found;
  };
  Records found;
  detect_endpoints_in("  \tcurl https://x.io/?access_token=abc&page=2  \n", "app.sh", found);
  Json out = to_json(found.endpoints);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Json::parse(R"({"type": "potential endpoint", "term": "https://", "file": "app.sh", "line": 1,
                                    "context": "curl https://x.io/?access_token=[REDACTED]&page=2"})"));

  std::string long_line = "https://example.com/" + std::string(300, 'a');
  EXPECT_EQ(endpoints_of(long_line).endpoints.at(0).context, long_line.substr(0, 240));

  // The cut counts code points and can cut the redaction marker itself.
  std::string wide = "https://x.com " + std::string(211, 'b') + " \xc3\xa9\xc3\xa9 password=hunter2";
  std::string context(endpoints_of(wide).endpoints.at(0).context);
  EXPECT_EQ(context, wide.substr(0, 14 + 211 + 1 + 4 + 1) + "password=[R");
}

// A file is searched a block of lines at a time: line numbers run on across
// blocks, and a line longer than a block is searched whole.
TEST(Endpoints, LineNumbersRunOnAcrossBlocks) {
  std::string text;
  std::vector<std::string> expected;
  std::size_t number = 0, counted = 0;  // lines ended in text[0, counted)
  auto add = [&](const std::string& line, const char* term) {
    text += line;
    text += '\n';
    auto boundary = [](char c) { return c == '\n' || c == '\x0c'; };
    number += static_cast<std::size_t>(
        std::count_if(text.begin() + static_cast<std::ptrdiff_t>(counted), text.end(), boundary));
    counted = text.size();
    if (term) expected.push_back(std::string(term) + "@" + std::to_string(number));
  };
  add("https://first.example", "https://");
  while (text.size() < (1u << 20) - 10) add("x = 1", nullptr);
  add("see http://straddles.example/the/block/edge", "http://");  // crosses the 1 MiB mark
  add(std::string(3u << 20, 'y') + " api.x.com", "api.");         // longer than a block
  text += "a\x0c";                                                // a form feed ends a line too
  add("auth_url", "auth");
  EXPECT_EQ(endpoints(text), expected);
}

TEST(Endpoints, MarkerList) {
  for (const char* line :
       {"x.com", "a.net", "b.org", "c.io", "svc.local", "h.invalid", "db_url", "url=x", "endpoint", "redis_host",
        "host=x", "hostname", "authority", "redirect_uri", "callback", "webhook", "http://", "https://"}) {
    EXPECT_TRUE(line_looks_endpoint_related(line)) << line;
  }
  for (const char* line : {"", "the author wrote this", "host name", "u r l", "x.co"}) {
    EXPECT_FALSE(line_looks_endpoint_related(line)) << line;
  }
}

}  // namespace patterns_test
