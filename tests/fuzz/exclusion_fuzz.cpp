// Exclusion matcher. Input: patterns, one a line, then a line holding only
// "--", then the path. Properties: no crash or runaway time; a pattern with
// no wildcard characters matches itself and every path below it; "**"
// matches everything; the reported pattern is the first of the patterns
// given that matches on its own (the group's tries agree with the matcher).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "scanner/collect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  if (size > 4096) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> patterns;
  std::string_view rel = input;
  auto sep = input.find("\n--\n");
  std::string_view head = sep == std::string_view::npos ? std::string_view() : input.substr(0, sep);
  if (sep != std::string_view::npos) rel = input.substr(sep + 4);
  while (!head.empty()) {
    auto nl = head.find('\n');
    patterns.emplace_back(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  auto hit = scanner::matched_ignore_pattern(rel, patterns);
  std::optional<std::string> first;
  for (const auto& p : patterns) {
    std::string_view trimmed = p;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty() &&
        (scanner::wildcard_match(trimmed, rel) || scanner::wildcard_match(std::string(trimmed) + "/**", rel))) {
      first = p;
      break;
    }
  }
  fuzz::check(hit == first, "the group reports the first pattern that matches alone");
  fuzz::check(scanner::wildcard_match("**", rel), "** matches everything");
  bool plain = !rel.empty() && rel.find_first_of("*?[/") == std::string_view::npos && fuzz::valid_utf8(rel);
  if (plain) {
    fuzz::check(scanner::wildcard_match(rel, rel), "a plain name matches itself");
    std::string below = std::string(rel) + "/x/y.txt";
    auto under = scanner::matched_ignore_pattern(below, {std::string(rel)});
    fuzz::check(under.has_value(), "a plain name excludes the paths below it");
  }
  return 0;
}
