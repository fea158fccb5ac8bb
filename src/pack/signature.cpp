#include "pack/signature.hpp"

#include <fstream>

#include "core/console.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/signature.hpp"
#include "pack/checksums.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"

namespace talvor::pack {
namespace fs = std::filesystem;

namespace {

// PEM keys are a few hundred bytes; anything far larger is not a key.
constexpr std::uintmax_t kMaxKeyBytes = 1 << 20;

// A key file, or a pipe such as bash's <(printf '%s' "$KEY"): a CI job
// hands the key over without writing it to the runner's disk.
std::string read_key_file(const fs::path& path) {
  const std::string shown = core::display_path(path);
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw core::ValueError("Key file not found: " + shown);
  if (!fs::is_regular_file(status) && !fs::is_fifo(status)) {
    throw core::ValueError("Key file is not a regular file or pipe: " + shown);
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxKeyBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || !in.is_open()) throw core::ValueError("Cannot read key file: " + shown);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyBytes) throw core::ValueError("Key file is too large to be a PEM key: " + shown);
  return text;
}

fs::path pack_root(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Pack path must be an existing directory: " + core::display_path(root));
  }
  return root;
}

std::string read_checksums(const fs::path& root) {
  auto bytes = read_document(root, CHECKSUMS);
  if (!bytes) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + core::display_path(root));
  return std::move(*bytes);
}

// Commands a buyer runs in the pack directory, with bash and openssl.
std::string signature_note(const std::string& fingerprint) {
  return "# Release Pack Signature\n"
         "\n"
         "`checksums.json.sig` is an ECDSA P-256 signature with SHA-256 over the bytes of `checksums.json`, "
         "Base64-encoded (ASN.1 DER inside). `checksums.json` lists the SHA-256 digest of every other file of "
         "this pack, so a valid signature vouches for all of them.\n"
         "\n"
         "- Public key fingerprint (SHA-256 of its DER form): `" +
         fingerprint +
         "`\n"
         "\n"
         "## Verify with OpenSSL\n"
         "\n"
         "Get the vendor's public key, `public-key.pem`, through a channel other than this pack, and check "
         "that its fingerprint is the one the vendor published:\n"
         "\n"
         "```sh\n"
         "openssl pkey -pubin -in public-key.pem -outform DER | sha256sum\n"
         "```\n"
         "\n"
         "Then, in the pack directory, check the signature (bash; the answer is `Verified OK`):\n"
         "\n"
         "```sh\n"
         "openssl dgst -sha256 -verify public-key.pem -signature <(base64 -d checksums.json.sig) checksums.json\n"
         "```\n"
         "\n"
         "and every file against the signed list (file names in plain ASCII; `talvor checksums . --verify` "
         "checks any name and also reports files the list does not name):\n"
         "\n"
         "```sh\n"
         "awk -F'\"' '/^      \"path\": /{p=$4} /^      \"sha256\": /{print $4 \"  \" p}' checksums.json | sha256sum "
         "-c\n"
         "```\n";
}

void remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw core::ValueError("Cannot remove " + core::display_path(path) + ": " + ec.message());
}

}  // namespace

GeneratedKeys generate_signing_keys(const fs::path& dir) {
  GeneratedKeys out{dir / PRIVATE_KEY_FILE, dir / PUBLIC_KEY_FILE, {}};
  for (const fs::path& p : {out.private_key, out.public_key}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
      throw core::ValueError(core::display_path(p) + " already exists; keys are never overwritten.");
    }
  }
  core::KeyPair keys = core::generate_p256_key_pair();
  out.fingerprint = core::public_key_fingerprint(keys.public_pem, "the new public key");
  try {
    core::create_directories_with_mode(dir, 0700);
    // Opened 0600: the private key is never readable by others, not even for a moment.
    core::write_file_atomic(out.private_key, keys.private_pem, 0600);
    core::set_permission_bits(out.private_key, 0600);
    core::write_file_atomic(out.public_key, keys.public_pem, 0644);
  } catch (const core::ValueError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw core::ValueError(std::string("Cannot write the key pair: ") + e.what());
  }
  return out;
}

Signed sign_pack(const fs::path& pack_dir, const fs::path& key_file) {
  fs::path root = pack_root(pack_dir);
  const std::string checksums = read_checksums(root);
  const std::string key = read_key_file(key_file);
  ChecksumVerification check = verify_pack_checksums(root);
  if (check.status != "ok") {
    throw core::ValueError("Pack checksums do not match (" + std::to_string(check.changed.size()) + " changed, " +
                           std::to_string(check.missing.size()) + " missing, " + std::to_string(check.extra.size()) +
                           " extra); run 'talvor checksums --verify' to list them, or 'talvor checksums' to "
                           "accept the pack as it is.");
  }
  const std::string key_name = "Key file " + core::display_path(key_file);
  std::string der = core::sign_p256(key, checksums, key_name);
  // The note names the key that made the signature: derive the public half.
  Signed out{root / CHECKSUMS_SIG, root / SIGNATURE_MD,
             core::public_key_fingerprint(core::public_pem_of(key, key_name), key_name)};
  // The signature first: a note never stands beside a pack without one.
  core::write_file_atomic(out.signature, core::base64_encode(der) + "\n");
  core::write_file_atomic(out.note, signature_note(out.fingerprint));
  return out;
}

SignatureCheck verify_pack_signature(const fs::path& pack_dir, const fs::path& key_file) {
  fs::path root = pack_root(pack_dir);
  const std::string checksums = read_checksums(root);
  const std::string key = read_key_file(key_file);
  const std::string key_name = "Key file " + core::display_path(key_file);
  std::optional<std::string> text;
  try {
    text = read_document(root, CHECKSUMS_SIG);
  } catch (const ReadError&) {
    return {false, "checksums.json.sig is not a regular file"};
  }
  core::public_key_fingerprint(key, key_name);  // an unusable key is an error, whatever the pack holds
  std::string der;
  if (!text) return {false, "no checksums.json.sig in the pack"};
  if (!core::base64_decode(*text, der) || der.empty()) return {false, "checksums.json.sig is not Base64"};
  if (!core::verify_p256(key, checksums, der, key_name)) {
    return {false, "the signature does not match checksums.json and this key"};
  }
  return {true, {}};
}

bool has_signature(const fs::path& pack_root) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(pack_root / CHECKSUMS_SIG, ec));
}

void drop_stale_signature(const fs::path& pack_root, std::string_view new_checksums) {
  if (!has_signature(pack_root)) return;
  std::optional<std::string> old;
  try {
    old = read_document(pack_root, CHECKSUMS);
  } catch (const ReadError&) {
  }
  if (old && *old == new_checksums) return;
  remove_entry(pack_root / CHECKSUMS_SIG);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(pack_root / SIGNATURE_MD, ec))) remove_entry(pack_root / SIGNATURE_MD);
  core::print_err(
      "Signature removed: checksums.json changed, so checksums.json.sig no longer applies; run "
      "'talvor sign' to sign the pack again.");
}

}  // namespace talvor::pack
