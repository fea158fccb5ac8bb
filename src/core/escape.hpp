#pragma once
// Text from files, packs and servers made harmless where it is shown: on a
// terminal (escape sequences, carriage returns, bidirectional overrides)
// and in Markdown (line breaks that start blocks, HTML tags).
#include <string>
#include <string_view>

namespace talvor::core {

// Whether cp is a character that takes control of a terminal or reorders
// text: C0 but tab, DEL, C1, U+202A..U+202E and U+2066..U+2069.
bool is_hostile_code_point(char32_t cp);

// text with each hostile character written as an escape (`\x1b`, `\u202e`)
// and each byte of an invalid UTF-8 sequence as `\xNN`. Text without either
// comes back unchanged.
std::string escape_for_terminal(std::string_view text);

// A value from a project or pack for a Markdown document: hostile characters
// and line breaks (also U+2028, U+2029) escaped as above, `<` written as
// `&lt;`, invalid UTF-8 sequences as U+FFFD. So a value can neither start a
// block nor carry an HTML tag; text without any of these comes back unchanged.
std::string markdown_text(std::string_view text);

}  // namespace talvor::core
