#pragma once
// Signed packs: checksums.json.sig holds the Base64 of an ECDSA P-256
// SHA-256 signature (DER) over the bytes of checksums.json, the detached
// form that `openssl dgst -sha256 -verify` checks. checksums.json lists the
// digest of every other covered file, so the one signature vouches for the
// whole pack. SIGNATURE.md beside it tells a buyer how to check it with
// openssl alone. Neither file is checksummed: both are written after the
// list they describe, and the pack's own files stay as they were.
#include <filesystem>
#include <string>
#include <string_view>

namespace talvor::pack {

// File names `sign --generate-key DIR` writes.
inline constexpr std::string_view PRIVATE_KEY_FILE = "private-key.pem";
inline constexpr std::string_view PUBLIC_KEY_FILE = "public-key.pem";

struct GeneratedKeys {
  std::filesystem::path private_key, public_key;
  std::string fingerprint;
};
// Writes a fresh P-256 key pair into dir (created 0700 when missing): the
// private key with bits 0600 from its first byte, the public key 0644. An
// existing key file there is never replaced (ValueError).
GeneratedKeys generate_signing_keys(const std::filesystem::path& dir);

struct Signed {
  std::filesystem::path signature, note;  // checksums.json.sig, SIGNATURE.md
  std::string fingerprint;
};
// Signs the pack's checksums.json with the private key file. Refuses
// (ValueError) a pack without checksums.json or whose files do not match it:
// a signature must vouch for what the buyer receives.
Signed sign_pack(const std::filesystem::path& pack_dir, const std::filesystem::path& key_file);

struct SignatureCheck {
  bool ok = false;
  std::string reason;  // why not, when not ok
};
// Checks checksums.json.sig against checksums.json with the public key file.
// An absent or malformed signature is a failed check; an unusable key or a
// pack without checksums.json is a ValueError.
SignatureCheck verify_pack_signature(const std::filesystem::path& pack_dir, const std::filesystem::path& key_file);

// Called before checksums.json is replaced by `new_checksums`: a signature
// over other bytes no longer holds, so it and SIGNATURE.md are removed, with
// one line on standard error. A refresh that writes the same bytes (as under
// SOURCE_DATE_EPOCH with nothing changed) keeps them.
void drop_stale_signature(const std::filesystem::path& pack_root, std::string_view new_checksums);

// Whether the pack holds a signature file (a link or other entry included).
bool has_signature(const std::filesystem::path& pack_root);

}  // namespace talvor::pack
