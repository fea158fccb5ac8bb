// evidence and export: the evidence documents.
#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "evidence/evidence.hpp"
#include "pack/pack.hpp"

namespace talvor::cli {

// Opens the pack for rendering and generates both the HTML and the Markdown documents, then prints
// where each one was written. If opening or generating throws a ValueError, exit_code_of prints it
// as "Error: …" and returns exit code 1.
int cmd_evidence(const std::string& pack_path) {
  return exit_code_of([&] {
    evidence::EvidencePaths paths = evidence::generate_evidence(pack::open_pack(pack_path, pack::Purpose::render));
    core::print_out("HTML evidence pack: " + core::display_path(paths.html));
    core::print_out("Markdown evidence pack: " + core::display_path(paths.markdown));
    return 0;
  });
}

// Writes one evidence document in the named format and prints its path. Failures follow the same
// rule: a ValueError becomes "Error: …" and exit code 1.
int cmd_export(const std::string& pack_path, const std::string& format) {
  return exit_code_of([&] {
    // A bad word fails before anything is read or written.
    evidence::check_export_format(format);
    std::filesystem::path path = evidence::export_evidence(pack::open_pack(pack_path, pack::Purpose::render), format);
    core::print_out("Exported evidence pack: " + core::display_path(path));
    return 0;
  });
}

}  // namespace talvor::cli
