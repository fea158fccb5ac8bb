// zip: the pack as one archive.
#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/archive.hpp"
#include "pack/pack.hpp"

namespace talvor::cli {

int cmd_zip(const std::string& pack_path, const std::optional<std::string>& output) {
  return exit_code_of([&] {
    pack::Pack opened = pack::open_pack(pack_path, pack::Purpose::archive);
    std::filesystem::path path =
        pack::zip_pack(opened, output ? std::optional<std::filesystem::path>(*output) : std::nullopt);
    // An --output path is printed as typed; the default one is absolute.
    core::print_out("ZIP created: " + (output ? *output : core::display_path(path)));
    return 0;
  });
}

}  // namespace talvor::cli
