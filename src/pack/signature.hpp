#pragma once
// Signed packs. `sign` lists every file the pack holds, as `sha256sum`
// writes it, in SHA256SUMS, and signs those bytes with an ECDSA P-256 key
// (SHA-256, DER, Base64 in SHA256SUMS.sig: what `openssl dgst -verify`
// checks). The same list goes, as an in-toto statement, into a Sigstore
// bundle signed with the same key (release-pack.sigstore.json), and
// SIGNATURE.md tells a buyer how to check both with sh, coreutils and
// openssl. So the renderings, the README and checksums.json itself are
// vouched for, not only the scan documents. The signature files, and the
// archive that carries them, are the only files left out of the list.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::pack {

struct Pack;

// File names `sign --generate-key DIR` writes.
inline constexpr std::string_view PRIVATE_KEY_FILE = "private-key.pem";
inline constexpr std::string_view PUBLIC_KEY_FILE = "public-key.pem";

struct GeneratedKeys {
  std::filesystem::path private_key, public_key;
  std::string fingerprint;
};
// Writes a fresh P-256 key pair into dir, created 0700 when missing: the
// private key 0600 and the public key 0644, each created with O_EXCL (an
// existing file is never replaced or followed). Refuses (ValueError) a dir
// reached through a symbolic link, owned by another user, or writable by
// group or others, as ssh refuses such a home for its keys.
GeneratedKeys generate_signing_keys(const std::filesystem::path& dir);

struct Signed {
  std::filesystem::path root;  // the pack, resolved
  std::size_t files = 0;       // lines of SHA256SUMS
  std::string fingerprint;     // SHA-256 of the public key's DER form
};
// Signs every file of the pack with the private key file, which must be a
// pipe or a regular file owned by the user and closed to group and others.
// Refuses (ValueError, nothing written) a pack without checksums.json or
// whose files do not match it, and one holding a link, pipe or device, a
// temporary file of a write in progress, or a name that unlistable_name
// refuses: the buyer's `sha256sum -c` would follow or misread it.
// The pack must be a directory (open it for Purpose::seal).
Signed sign_pack(const Pack& pack, const std::filesystem::path& key_file);

// Whether the pack carries a signature file, SHA256SUMS.sig or the bundle
// (any kind of entry).
bool is_signed(const std::filesystem::path& pack_root);

// What `checksums --verify --key` says of the signature.
struct SignatureCheck {
  bool ok = false;               // signature valid, every listed file as signed, none unsigned
  std::string reason;            // why not, when not ok
  std::size_t signed_files = 0;  // lines of SHA256SUMS, once its signature holds
  std::vector<std::string> changed, missing, unsigned_files;  // walk order
};
// Reads SHA256SUMS once and checks SHA256SUMS.sig over those very bytes,
// and the bundle's DSSE signature and subjects against them; then hashes
// every file of the pack (no link followed) against the list. Files the
// list does not name, links and other entries included, are unsigned;
// the signature files and a top-level release-pack.zip are not. An
// unusable public key is a ValueError; everything else is a failed check.
SignatureCheck verify_pack_signature(const Pack& pack, const std::filesystem::path& key_file);

}  // namespace talvor::pack
