// zip: the pack as one archive.
#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/archive.hpp"

namespace talvor::cli {

int cmd_zip(const std::string& pack_path, const std::optional<std::string>& output) {
  std::filesystem::path path;
  try {
    path = pack::zip_pack(pack_path, output ? std::optional<std::filesystem::path>(*output) : std::nullopt);
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  // An --output path is printed as typed; the default one is absolute.
  core::print_out("ZIP created: " + (output ? *output : core::display_path(path)));
  return 0;
}

}  // namespace talvor::cli
