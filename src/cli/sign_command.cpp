// sign: sign a pack's checksums.json, or make a signing key pair.
#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/signature.hpp"

namespace talvor::cli {

int cmd_sign(const SignArgs& args) {
  try {
    if (args.generate_key_dir) {
      pack::GeneratedKeys keys = pack::generate_signing_keys(*args.generate_key_dir);
      core::print_out("Signing key pair created");
      core::print_out("  Private key: " + core::display_path(keys.private_key) + " (keep it secret)");
      core::print_out("  Public key: " + core::display_path(keys.public_key) + " (give it to buyers)");
      core::print_out("  Fingerprint: " + keys.fingerprint);
      return 0;
    }
    pack::Signed done = pack::sign_pack(*args.pack_path, *args.key);
    core::print_out("Release pack signed");
    core::print_out("  Pack: " + core::display_path(done.signature.parent_path()));
    core::print_out("  Signature: " + core::display_path(done.signature));
    core::print_out("  How to verify: " + core::display_path(done.note));
    core::print_out("  Key fingerprint: " + done.fingerprint);
    return 0;
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
}

}  // namespace talvor::cli
