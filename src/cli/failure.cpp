/*
 * Turns a caught exception into one "Error: " line on standard error and returns the chosen exit
 * code.
 */
#include "cli/failure.hpp"

#include <string>

#include "core/console.hpp"

namespace talvor::cli {

int report_error(const std::exception& error, int code) {
  core::print_err(std::string("Error: ") + error.what());
  return code;
}

}  // namespace talvor::cli
