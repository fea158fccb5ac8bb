#include "cli/commands.hpp"
#include "core/console.hpp"

namespace talvor::cli {

int cmd_auth_login(const std::string&, const std::string&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_auth_status() {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_auth_logout() {
  core::print_err("Error: this command is not available yet.");
  return 1;
}
int cmd_upload(const UploadArgs&) {
  core::print_err("Error: this command is not available yet.");
  return 1;
}

}  // namespace talvor::cli
