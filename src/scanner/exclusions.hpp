#pragma once
// Exclusion patterns compiled once and matched against pack-relative paths.
//
// Matching rule: slashes are trimmed from both ends of a pattern (a pattern
// of slashes only matches nothing); a path matches the pattern, or the
// pattern followed by "/**". `*` matches any run (slashes included), `?` one
// character, `[...]` one of a set (`!` negates, a leading `]` is a member,
// an unclosed `[` is itself); no escapes.
//
// Cost: the common shapes (a literal name such as `.env` or `docs`, a
// suffix such as `*.pem` or `**/fixtures`, a prefix such as `secrets/**`)
// are found through tries of all the group's patterns at once, in time that
// grows with the path's length, not with the number of patterns. Any other
// pattern is matched on its own, without backtracking: each piece between
// two stars takes its leftmost place, found in time linear in the path for a
// literal piece.
//
//   ExclusionGroup group(patterns);          // once per scan
//   const std::string* hit = group.first_match("src/app.py");
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::scanner {

class ExclusionGroup {
 public:
  explicit ExclusionGroup(const std::vector<std::string>& patterns);
  ~ExclusionGroup();
  ExclusionGroup(ExclusionGroup&&) noexcept;
  ExclusionGroup& operator=(ExclusionGroup&&) noexcept;

  // The first pattern in list order, as written, that matches the path;
  // nullptr when none does. The pointer lives as long as the group.
  const std::string* first_match(std::string_view rel) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Shell-style wildcard match of a whole text (no slash trimming, no "/**").
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace talvor::scanner
