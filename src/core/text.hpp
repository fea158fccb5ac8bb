#pragma once
// Reading files as text, white space, line boundaries and code-point cuts.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::core {

// Whole file as UTF-8: invalid byte sequences dropped, CRLF and lone CR
// turned into LF, a byte order mark kept. An unreadable file is "".
std::string read_text(const std::filesystem::path& path);
// The same into `text`, reusing its storage: a reader of many files keeps
// one buffer instead of making and zeroing one per file.
void read_text(const std::filesystem::path& path, std::string& text);

// The decoding step of read_text on bytes already in memory.
std::string decode_text(std::string_view bytes);

// Drops invalid UTF-8 sequences and nothing else.
std::string drop_invalid_utf8(std::string_view bytes);
// Replaces each byte of an invalid sequence with U+FFFD, as the JSON writer
// does, so a raw file name can be matched against its written form.
std::string replace_invalid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at text[i], 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
bool is_valid_utf8(std::string_view bytes);
bool is_ascii(std::string_view text);
// How many times the byte occurs in the text (sixteen bytes at a time where
// the processor compares them side by side): line numbers are counted so.
std::size_t count_byte(std::string_view text, char byte);
// The first invalid sequence worded as a strict decoder reports it ("'utf-8'
// codec can't decode byte 0x.. in position N: ..."); "" for valid bytes.
std::string utf8_fault(std::string_view bytes);

// Decodes one code point at text[i] (assumed valid UTF-8), advancing i.
char32_t next_code_point(std::string_view text, std::size_t& i);

// The one white-space set of the system (29 code points).
bool is_white_space(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);

// Splits at line boundaries: LF, VT, FF, U+001C..U+001E, U+0085, U+2028,
// U+2029. A boundary at the very end opens no further line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);
// The same one line at a time, for texts too large for a list of lines:
// sets line to the line starting at pos and moves pos past its boundary;
// false once pos is at the end.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line);
// Whether text holds a line boundary other than LF: where it does not,
// lines can be found with the fast searches for '\n'.
bool has_boundary_besides_lf(std::string_view text);

// The first max_code_points code points of text.
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
// ASCII-only lower-casing, for hot paths and case-insensitive keywords.
std::string ascii_lower(std::string_view text);

}  // namespace talvor::core
