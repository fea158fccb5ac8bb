#pragma once
// The only place that writes to the console: whole lines, no colours. Lines
// often carry text from files, packs or a server, so every control
// character in them (a newline inside a line included) is shown escaped:
// nothing printed can move the cursor, set the clipboard or hide a line.
#include <string_view>

namespace talvor::core {

void print_out(std::string_view line);
void print_err(std::string_view line);
// Text of several lines, each printed as by print_out (a final newline ends
// the last line; none is added after it).
void print_out_lines(std::string_view text);
// Text without a newline (the yes/no prompt), flushed.
void print_out_raw(std::string_view text);
// Text without a newline on standard error, flushed: the progress line.
void print_err_raw(std::string_view text);

}  // namespace talvor::core
