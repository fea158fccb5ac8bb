// Endpoint search on any text, decoded as files are read: the whole-text
// search finds what a search of each line on its own finds, at the same line
// numbers, and every context is UTF-8 of at most 240 code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  return 0;
}
