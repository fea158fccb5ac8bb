#include "cli/commands.hpp"
#include "core/console.hpp"

namespace talvor::cli {

int cmd_doctor(const std::string&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_init(const std::string&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}

}  // namespace talvor::cli
