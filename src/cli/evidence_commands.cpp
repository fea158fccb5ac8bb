#include "cli/commands.hpp"
#include "core/console.hpp"

namespace talvor::cli {

int cmd_evidence(const std::string&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_export(const std::string&, const std::string&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_zip(const std::string&, const std::optional<std::string>&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}

}  // namespace talvor::cli
