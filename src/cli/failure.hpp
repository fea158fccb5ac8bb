#pragma once
// The error-to-exit-code rule of the commands: an operation reports a failure
// with the one error kind of its subsystem; the command prints
// "Error: {message}" on standard error and exits with the command's code.
#include <exception>
#include <utility>

#include "core/errors.hpp"

namespace talvor::cli {

inline constexpr int EXIT_ERROR = 1;          // bad input, a failed precondition
inline constexpr int EXIT_UPLOAD_FAILED = 3;  // any failure of `upload`

// Prints "Error: {what}" on standard error and returns `code`.
int report_error(const std::exception& error, int code = EXIT_ERROR);

// The exit code `body` returns, or `code` after report_error when it throws
// an Error. Other exceptions pass on to the last-resort handler of main.
template <typename Error = core::ValueError, typename Body>
int exit_code_of(Body&& body, int code = EXIT_ERROR) {
  try {
    return std::forward<Body>(body)();
  } catch (const Error& error) {
    return report_error(error, code);
  }
}

}  // namespace talvor::cli
