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

// Where markup_text puts its text.
enum class Markup {
  html,  // HTML text and attribute values: the apostrophe as &#x27;, every other byte kept
  xml,   // XML 1.0 text and attribute values: the apostrophe as &apos;, tab and line
         // breaks as references (attribute values keep them), and what XML 1.0
         // cannot carry dropped (C0 controls, U+FFFE, U+FFFF) or, for bytes that
         // are not UTF-8 (encoded surrogates included), written as U+FFFD
};

// text with the five markup characters as references, so no value can
// become markup, and the output well-formed in `mode`.
std::string markup_text(std::string_view text, Markup mode);

// A value from a project or pack for a Markdown document: hostile characters
// and line breaks (also U+2028, U+2029) escaped as above, `<` written as
// `&lt;`, invalid UTF-8 sequences as U+FFFD. So a value can neither start a
// block nor carry an HTML tag; text without any of these comes back unchanged.
std::string markdown_text(std::string_view text);

// A value as a Markdown code span, fences included: markdown_text of it
// between fences one backtick longer than the longest run of backticks it
// holds, so none of its backticks can close the span early. A space pads
// each side when the value begins or ends with a backtick, or begins and
// ends with a space (CommonMark takes off one such pair).
std::string markdown_code(std::string_view text);

}  // namespace talvor::core
