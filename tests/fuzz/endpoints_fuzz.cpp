// Runtime text search on any text, decoded as files are read: the
// whole-text endpoint search finds what a search of each line on its own
// finds, at the same line numbers, and every context is UTF-8 of at most 240
// code points; variable references are those their pattern matches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "fuzz_common.hpp"
#include "scanner/patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  const std::string text = core::decode_text(std::string_view(reinterpret_cast<const char*>(data), size));
  scanner::Records whole;
  scanner::detect_endpoints_in(text, "f", whole);
  std::size_t pos = 0, number = 0, at = 0;
  std::string_view line;
  while (core::next_line(text, pos, line)) {
    ++number;
    scanner::Records one;
    scanner::detect_endpoints_in(line, "f", one);
    for (const auto& e : one.endpoints) {
      fuzz::check(at < whole.endpoints.size(), "a line's endpoint is found in the whole text");
      const auto& w = whole.endpoints[at++];
      fuzz::check(w.line == number && w.term == e.term && w.context == e.context, "same endpoint, same line");
    }
  }
  fuzz::check(at == whole.endpoints.size(), "no endpoint beyond the lines'");
  for (const auto& e : whole.endpoints) {
    fuzz::check(fuzz::valid_utf8(e.context), "context is UTF-8");
    std::size_t points = 0;
    for (char c : e.context) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    fuzz::check(points <= 240, "context is cut at 240 code points");
  }

  static const core::Regex reference(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\})");
  scanner::Records refs;
  scanner::detect_var_patterns_in(text, "f", refs);
  core::RegexMatch m;
  std::size_t found = 0, lines = 1, counted = 0;
  for (std::size_t from = 0; from <= text.size() && reference.search(text, from, m); from = m.end) {
    for (; counted < m.begin; ++counted) lines += text[counted] == '\n';
    fuzz::check(found < refs.env_vars.size(), "every match is a reference");
    const auto& r = refs.env_vars[found++];
    fuzz::check(r.name == m.group(text, 1) && r.line == lines, "same name, same line");
  }
  fuzz::check(found == refs.env_vars.size(), "no reference beyond the matches");
  return 0;
}
