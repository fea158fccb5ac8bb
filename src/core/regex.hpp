#pragma once
// PCRE2 (UTF, UCP, JIT) compiled once per pattern. `\s` and, in caseless
// patterns, a literal `i` are rewritten to the system's explicit classes so
// white space and case folding are the same everywhere.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::core {

struct RegexMatch {
  std::size_t begin = 0, end = 0;  // byte offsets of the whole match
  // byte offsets of each group; npos when the group did not take part
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::string_view group(std::string_view subject, std::size_t n) const;
};

class Regex {
 public:
  // Throws std::invalid_argument for a pattern that does not compile.
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // search and replace_all are safe to call from several threads at once.
  // Searches subject from byte offset `start`. Subject must be valid UTF-8.
  bool search(std::string_view subject, std::size_t start, RegexMatch& match) const;
  // Replaces every non-overlapping match, left to right, with replace(match).
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(std::string_view subject, const RegexMatch&)>& replace) const;

 private:
  void* code_ = nullptr;  // pcre2_code*
  uint32_t groups_ = 0;   // capture groups of the pattern
};

// The pattern text after the rewrite (exposed for tests).
std::string rewrite_pattern(std::string_view pattern, bool caseless);

}  // namespace talvor::core
