/*
 * Sends every console line through escape_for_terminal, except print_err_raw, which writes its
 * bytes unchanged. print_err flushes standard output first, so earlier output lines appear before
 * the error line.
 */
#include "core/console.hpp"

#include <cstdio>
#include <string>

#include "core/escape.hpp"

namespace talvor::core {
namespace {

void write(std::string_view text, std::FILE* stream) {
  const std::string shown = escape_for_terminal(text);
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

}  // namespace

void print_out(std::string_view line) {
  write(line, stdout);
  std::fputc('\n', stdout);
}

void print_err(std::string_view line) {
  std::fflush(stdout);
  write(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Splits on '\n' only. A trailing newline ends the loop with no extra empty line.
void print_out_lines(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    print_out(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void print_out_raw(std::string_view text) {
  write(text, stdout);
  std::fflush(stdout);
}

void print_err_raw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace talvor::core
