#pragma once
// The only place that writes to the console: whole lines, no colours.
#include <string_view>

namespace talvor::core {

void print_out(std::string_view line);
void print_err(std::string_view line);
// Text without a newline (the yes/no prompt), flushed.
void print_out_raw(std::string_view text);
// Text without a newline on standard error, flushed: the progress line.
void print_err_raw(std::string_view text);

}  // namespace talvor::core
