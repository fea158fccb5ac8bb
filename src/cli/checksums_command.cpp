// checksums: write or verify a pack's SHA-256 list.
#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "pack/checksums.hpp"
#include "pack/sha256sum.hpp"
#include "pack/signature.hpp"

namespace talvor::cli {

int cmd_checksums(const ChecksumsArgs& args) {
  const std::string& pack_path = args.pack_path;
  if (args.format) {
    try {
      core::print_out_raw(pack::sha256sum_list(pack_path));
    } catch (const core::ValueError& e) {
      core::print_err(std::string("Error: ") + e.what());
      return 1;
    }
    return 0;
  }
  if (!args.verify) {
    core::Json doc;
    try {
      doc = pack::write_pack_checksums(pack_path);
    } catch (const core::ValueError& e) {
      core::print_err(std::string("Error: ") + e.what());
      return 1;
    }
    std::string pack = core::display_path(core::resolve_path(pack_path));
    core::print_out("Release pack checksums generated");
    core::print_out("  Pack: " + pack);
    core::print_out("  Algorithm: " + core::text_form(doc["algorithm"]));
    core::print_out("  Files: " + core::text_form(doc["file_count"]));
    core::print_out("  JSON: " + pack + "/checksums.json");
    core::print_out("  Markdown: " + pack + "/checksums.md");
    return 0;
  }
  pack::ChecksumVerification result;
  std::optional<pack::SignatureCheck> signature;
  try {
    // The signature first: it says whether checksums.json itself can be trusted.
    if (args.key) signature = pack::verify_pack_signature(pack_path, *args.key);
    result = pack::verify_pack_checksums(pack_path);
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  if (signature) core::print_out(signature->ok ? "Signature: ok" : "Signature: failed (" + signature->reason + ")");
  core::print_out("Checksum verification: " + result.status);
  core::print_out("  Verified: " + std::to_string(result.verified.size()));
  core::print_out("  Changed: " + std::to_string(result.changed.size()));
  core::print_out("  Missing: " + std::to_string(result.missing.size()));
  core::print_out("  Extra: " + std::to_string(result.extra.size()));
  const std::pair<const char*, const std::vector<std::string>*> groups[] = {
      {"changed", &result.changed}, {"missing", &result.missing}, {"extra", &result.extra}};
  for (const auto& [label, list] : groups) {
    for (std::size_t i = 0; i < list->size() && i < 20; ++i)
      core::print_out(std::string("  ") + label + ": " + (*list)[i]);
  }
  return result.status == "ok" && (!signature || signature->ok) ? 0 : 1;
}

}  // namespace talvor::cli
