#pragma once
// Unicode lower-casing (root locale), letter and digit classes, slugs.
#include <string>
#include <string_view>

namespace talvor::core {

// Full Unicode lower-casing with the root locale; ASCII fast path.
std::string to_lower(std::string_view text);

// True for general categories L* and N*.
bool is_letter_or_digit(char32_t cp);

// Directory-name slug: trimmed, lower-cased, runs of characters other than
// [A-Za-z0-9._-] replaced by one hyphen, hyphens trimmed, "" -> "release".
std::string slugify(std::string_view text);

}  // namespace talvor::core
