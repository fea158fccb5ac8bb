// sign: sign every file of a pack, or make a signing key pair.
#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/signature.hpp"

namespace talvor::cli {

// Two modes: with generate_key_dir set, the command only makes a key pair and never reads
// pack_path or key. Otherwise both must hold values, since they are dereferenced unchecked.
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
    const pack::Pack pack = pack::open_pack(*args.pack_path, pack::Purpose::seal);
    pack::Signed done = pack::sign_pack(pack, *args.key);
    // The printed file locations are shown relative to the pack's name, not as full paths.
    const std::string& shown = pack.name;
    core::print_out("Release pack signed");
    core::print_out("  Pack: " + shown);
    core::print_out("  Files signed: " + std::to_string(done.files));
    core::print_out("  List: " + shown + "/" + std::string(pack::SHA256SUMS));
    core::print_out("  Signature: " + shown + "/" + std::string(pack::SHA256SUMS_SIG));
    core::print_out("  Sigstore bundle: " + shown + "/" + std::string(pack::SIGSTORE_BUNDLE));
    core::print_out("  How to verify: " + shown + "/" + std::string(pack::SIGNATURE_MD));
    core::print_out("  Key fingerprint: " + done.fingerprint);
    return 0;
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
}

}  // namespace talvor::cli
