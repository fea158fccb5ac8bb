// checksums: write or verify a pack's SHA-256 list.
#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "pack/checksums.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/sha256sum.hpp"
#include "pack/signature.hpp"

namespace talvor::cli {

namespace {

int write_checksums(const pack::Pack& pack) {
  // The returned document supplies the algorithm and file count printed below; the JSON and
  // Markdown names are the pack layout constants joined to the pack name, not read back from the
  // document.
  core::Json doc = pack::write_pack_checksums(pack, {}, pack::OnSigned::refuse);
  const std::string& shown = pack.name;
  core::print_out("Release pack checksums generated");
  core::print_out("  Pack: " + shown);
  core::print_out("  Algorithm: " + core::text_form(doc["algorithm"]));
  core::print_out("  Files: " + core::text_form(doc["file_count"]));
  core::print_out("  JSON: " + shown + "/" + std::string(pack::CHECKSUMS));
  core::print_out("  Markdown: " + shown + "/" + std::string(pack::CHECKSUMS_MD));
  return 0;
}

// The signature's lines: the verdict, then what differs from what was signed.
void print_signature(const pack::SignatureCheck& check) {
  if (check.ok) {
    core::print_out("Signature: ok (" + std::to_string(check.signed_files) + " files signed)");
    return;
  }
  core::print_out("Signature: failed (" + check.reason + ")");
  const std::pair<const char*, const std::vector<std::string>*> groups[] = {
      {"Changed", &check.changed}, {"Missing", &check.missing}, {"Unsigned", &check.unsigned_files}};
  for (const auto& [label, list] : groups) {
    // Each group is cut to its first 20 names, and an empty group prints nothing.
    for (std::size_t i = 0; i < list->size() && i < 20; ++i) {
      core::print_out(std::string("  ") + label + ": " + (*list)[i]);
    }
  }
}

// The signature is checked only when a key is given; without one, a signed pack is just reported
// as present and cannot make the command fail.
int verify_checksums(const pack::Pack& pack, const std::optional<std::string>& key) {
  // The signature first: it says whether checksums.json itself can be trusted.
  std::optional<pack::SignatureCheck> signature;
  if (key) signature = pack::verify_pack_signature(pack, *key);
  pack::ChecksumVerification result = pack::verify_pack_checksums(pack);
  if (signature) {
    print_signature(*signature);
  } else if (pack::is_signed(pack.root)) {
    core::print_out("Signature: present, not checked (pass --key with the vendor's public key)");
  }
  // The counts come from the verification result alone; the signature lines, if any, have already
  // been printed above them.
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
  // Exit 0 needs checksum status "ok" and, when a key was given, a good signature; for example,
  // status ok with a failed signature gives 1.
  return result.status == "ok" && (!signature || signature->ok) ? 0 : 1;
}

}  // namespace

int cmd_checksums(const ChecksumsArgs& args) {
  return exit_code_of([&] {
    // --format is tested first, so with both --format and --verify only the list is printed and
    // the signature is never checked.
    if (args.format) {
      // Names are escaped as coreutils reads them; any other control
      // character still reaches the terminal only escaped.
      core::print_out_lines(pack::sha256sum_list(pack::open_pack(args.pack_path, pack::Purpose::verify)));
      return 0;
    }
    // Verifying and listing open the pack with Purpose::verify; only writing the checksums opens
    // it with Purpose::seal.
    if (args.verify) return verify_checksums(pack::open_pack(args.pack_path, pack::Purpose::verify), args.key);
    return write_checksums(pack::open_pack(args.pack_path, pack::Purpose::seal));
  });
}

}  // namespace talvor::cli
