/*
 * Creates P-256 key pairs and signs and verifies whole packs. sign_pack reads the private key,
 * walks and hashes every file, refuses when checksums.json disagrees with the disk, then writes
 * SHA256SUMS, its Base64 signature, a Sigstore bundle whose DSSE statement lists the same digests,
 * and a note, replacing any earlier set as a unit. verify_pack_signature reads SHA256SUMS once,
 * checks its signature and the bundle's against a public key, requires the statement's subjects to
 * equal the list's lines, then walks the pack and sorts differences into changed, missing and
 * unsigned. Both sides build their lists with render_sha256sums and parse_sha256sums, which read
 * the same line form.
 */
#include "pack/signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/signature.hpp"
#include "pack/attestation.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/sha256sum.hpp"

namespace talvor::pack {
namespace fs = std::filesystem;

namespace {

// PEM keys are a few hundred bytes; anything far larger is not a key.
constexpr std::size_t kMaxKeyBytes = 1 << 20;

// The private key, judged as ssh judges its keys before it is read. A pipe
// such as bash's <(printf '%s' "$KEY") is taken as it is: a CI job hands
// the key over without writing it to the runner's disk.
std::string read_private_key(const fs::path& path) {
  // The path as shown to the user, used in every message below.
  const std::string shown = core::display_path(path);
  // read_secret_file reports a refusal as problem text; the branches below turn the texts they
  // know into messages.
  core::SecretFile key = core::read_secret_file(path, kMaxKeyBytes);
  // Exact string matches: any other problem text falls to the generic message further down.
  if (key.problem == "not found") throw core::ValueError("Key file not found: " + shown);
  if (key.problem == "readable or writable by group or others") {
    throw core::ValueError("Key file " + shown + " is readable or writable by group or others; run 'chmod 600 " +
                           shown + "' first.");
  }
  if (!key.problem.empty()) throw core::ValueError("Key file " + shown + " is " + key.problem + ".");
  // A text longer than kMaxKeyBytes (1 MiB) is refused here whatever read_secret_file did with it.
  if (key.text.size() > kMaxKeyBytes) throw core::ValueError("Key file is too large to be a PEM key: " + shown);
  return std::move(key.text);
}

// The public key: anyone may read it, so only its kind is checked.
std::string read_public_key(const fs::path& path) {
  const std::string shown = core::display_path(path);
  std::error_code ec;
  // fs::status follows symbolic links, so the kind checked is that of the target; on error the
  // status is not-found and exists() is false.
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw core::ValueError("Key file not found: " + shown);
  if (!fs::is_regular_file(status) && !fs::is_fifo(status)) {
    throw core::ValueError("Key file is not a regular file or pipe: " + shown);
  }
  std::ifstream in(path, std::ios::binary);
  // Reads one byte beyond the limit: a 2 MiB file yields 1 MiB + 1 bytes, enough to refuse it
  // without reading the rest.
  std::string text(kMaxKeyBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read sets eof and fail but not bad, so only a real read error or an unopened file
  // lands here.
  if (in.bad() || !in.is_open()) throw core::ValueError("Cannot read key file: " + shown);
  // gcount is the number of bytes actually read; a 300-byte key shrinks the buffer to 300.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyBytes) throw core::ValueError("Key file is too large to be a PEM key: " + shown);
  return text;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; an error gives a
  // status that exists() reports as false.
  return fs::exists(fs::symlink_status(path, ec));
}

// What a walked-over entry is, for the refusal.
std::string entry_kind(const fs::path& root, const std::string& rel) {
  struct stat st {};
  // lstat does not follow links; a failure means the entry vanished after the walk listed it.
  if (::lstat((root / rel).c_str(), &st) != 0) return "gone while the pack was read";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  // A regular file among the passed-over entries is reported as a temporary of a write in
  // progress.
  if (S_ISREG(st.st_mode)) return "a temporary file of a write in progress";
  return "not a regular file";
}

// The entries of checksums.json that block signing: a signature must vouch
// for a pack whose own list holds, or the buyer gets "Signature: ok" next to
// a failed checksum verification.
void require_matching_checksums(const Pack& pack, const std::vector<core::WalkEntry>& files,
                                const std::vector<core::HashedFile>& hashed) {
  // Unlike the refresh check, an absent checksums.json is an error when signing.
  const core::Json* doc = read_json(pack, CHECKSUMS, Decoding::text);
  if (!doc) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + pack.name);
  std::unordered_map<std::string_view, const core::HashedFile*> on_disk;
  // files and hashed are parallel arrays in walk order, so files[i] pairs with hashed[i]; the keys
  // are views into files, which outlives the map.
  for (std::size_t i = 0; i < files.size(); ++i) on_disk.emplace(files[i].rel, &hashed[i]);
  std::size_t changed = 0, missing = 0, extra = 0;
  std::unordered_set<std::string> listed;
  for (const auto& entry : core::list_field(*doc, "files")) {
    const core::Json& path = core::field(entry, "path");
    // Entries without a non-empty string path are skipped and counted nowhere.
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) continue;
    const std::string& rel = path.get_ref<const std::string&>();
    listed.insert(rel);
    auto found = on_disk.find(rel);
    // A listed name the walk never hashed, or one hashed but not present, counts as missing.
    if (found == on_disk.end() || !found->second->present) {
      ++missing;
      continue;
    }
    const core::Json& sha = core::field(entry, "sha256");
    // A sha256 that is not a string counts as changed, as does a different digest.
    if (!sha.is_string() || sha.get_ref<const std::string&>() != found->second->digest.sha256) ++changed;
  }
  // Unlike the refresh check, a checksummed file on disk that the list omits also blocks signing;
  // e.g. 1 changed and 2 such files give "(1 changed, 0 missing, 2 extra)".
  for (const auto& f : files) extra += is_checksummed(f.rel) && !listed.count(f.rel);
  if (changed + missing + extra > 0) {
    throw core::ValueError("Pack checksums do not match (" + std::to_string(changed) + " changed, " +
                           std::to_string(missing) + " missing, " + std::to_string(extra) +
                           " extra); run 'talvor checksums --verify' to list them, or 'talvor checksums' to "
                           "accept the pack as it is.");
  }
}

// How a buyer checks the pack: POSIX sh, coreutils and openssl, or talvor.
std::string signature_note(const std::string& fingerprint, std::size_t files) {
  // `files` is the number of SHA256SUMS lines, so the count in the note matches the list it
  // describes.
  return "# Release Pack Signature\n"
         "\n"
         "`SHA256SUMS` lists the SHA-256 digest of every file of this pack (" +
         std::to_string(files) +
         " files) except `SHA256SUMS`, `SHA256SUMS.sig`, `release-pack.sigstore.json`, `SIGNATURE.md` and "
         "`release-pack.zip`. It covers the evidence documents, the README, `checksums.json` and every scan, "
         "diff and policy document present at signing. `SHA256SUMS.sig` is an ECDSA P-256 signature with SHA-256 "
         "over the bytes of `SHA256SUMS`, Base64-encoded (ASN.1 DER inside). `release-pack.sigstore.json` is a "
         "Sigstore bundle whose DSSE envelope holds the same list as an in-toto statement, signed with the same "
         "key and naming it by its fingerprint (no certificate, no transparency log). This note itself is not "
         "signed: trust the fingerprint the vendor published, not the one below.\n"
         "\n"
         "- Public key fingerprint (SHA-256 of its DER form): `" +
         fingerprint +
         "`\n"
         "\n"
         "Get the vendor's public key through a channel other than this pack and keep it outside the pack "
         "directory (a file added to the pack is reported as unsigned). The commands below are for POSIX `sh`, "
         "run in the pack directory, with `KEY` set to the key's path, for example "
         "`KEY=$HOME/vendor-public-key.pem`. First check that the key's fingerprint is the one the vendor "
         "published:\n"
         "\n"
         "```sh\n"
         "openssl pkey -pubin -in \"$KEY\" -outform DER | sha256sum\n"
         "```\n"
         "\n"
         "## The list and its signature, with openssl\n"
         "\n"
         "The answer is `Verified OK`:\n"
         "\n"
         "```sh\n"
         "sig=$(mktemp) && base64 -d SHA256SUMS.sig > \"$sig\" &&\n"
         "  openssl dgst -sha256 -verify \"$KEY\" -signature \"$sig\" SHA256SUMS; status=$?; rm -f \"$sig\"\n"
         "test \"$status\" -eq 0\n"
         "```\n"
         "\n"
         "## Every file against the list, with coreutils\n"
         "\n"
         "`sha256sum` follows links and opens pipes, so the first step makes sure the pack holds none (an "
         "unzipped archive never does). The last step lists files that the signature does not cover. The "
         "answer is `Files: OK`:\n"
         "\n"
         "```sh\n"
         "t=$(mktemp -d) &&\n"
         "  find . ! -type f ! -type d > \"$t/special\" &&\n"
         "  if [ -s \"$t/special\" ]; then sed 's/^/Not a regular file: /' \"$t/special\"; false; fi &&\n"
         "  sha256sum -c --quiet --strict SHA256SUMS &&\n"
         "  find . -type f | sed 's|^\\./||' | LC_ALL=C sort > \"$t/present\" &&\n"
         "  { sed 's/^[0-9a-f]\\{64\\}  //' SHA256SUMS &&\n"
         "    printf '%s\\n' SHA256SUMS SHA256SUMS.sig release-pack.sigstore.json SIGNATURE.md release-pack.zip; } |\n"
         "  LC_ALL=C sort > \"$t/covered\" &&\n"
         "  LC_ALL=C comm -23 \"$t/present\" \"$t/covered\" > \"$t/unsigned\" &&\n"
         "  if [ -s \"$t/unsigned\" ]; then sed 's/^/Unsigned: /' \"$t/unsigned\"; false; fi &&\n"
         "  echo 'Files: OK'; status=$?; rm -rf \"$t\"\n"
         "test \"$status\" -eq 0\n"
         "```\n"
         "\n"
         "Both checks together vouch for the pack: the first for the list, the second for the files.\n"
         "\n"
         "## Both at once, with talvor\n"
         "\n"
         "```sh\n"
         "talvor checksums . --verify --key \"$KEY\"\n"
         "```\n"
         "\n"
         "It reads `SHA256SUMS` once, checks its signature and the bundle's (whose statement must list the same "
         "files), then every file, and prints "
         "`Signature: ok (" +
         std::to_string(files) + " files signed)`.\n";
}

}  // namespace

GeneratedKeys generate_signing_keys(const fs::path& dir) {
  // Both paths are fixed names inside dir; the fingerprint is filled once the pair exists.
  GeneratedKeys out{dir / PRIVATE_KEY_FILE, dir / PUBLIC_KEY_FILE, {}};
  for (const fs::path& p : {out.private_key, out.public_key}) {
    // Checked before any key is made; a dangling link under either name also counts as existing.
    if (entry_exists(p)) throw core::ValueError(core::display_path(p) + " already exists; keys are never overwritten.");
  }
  std::string problem;
  // An empty descriptor means the directory was refused, with the reason in problem.
  core::Fd at = core::open_private_directory(dir, problem);
  if (!at) throw core::ValueError("Cannot keep keys in " + core::display_path(dir) + ": " + problem + ".");
  core::KeyPair keys = core::generate_p256_key_pair();
  // The fingerprint is taken before anything is written, so a failure here leaves the directory
  // untouched.
  out.fingerprint = core::public_key_fingerprint(keys.public_pem, "the new public key");
  // Created 0600 with O_EXCL: the private key is never readable by others,
  // not even for a moment, and nothing planted under its name is followed.
  for (auto [name, text, mode] :
       {std::tuple{PRIVATE_KEY_FILE, &keys.private_pem, 0600u}, std::tuple{PUBLIC_KEY_FILE, &keys.public_pem, 0644u}}) {
    const std::string file(name);
    // write_new_file_at returns an errno value, 0 on success; the private key is written first, so
    // its failure leaves nothing behind.
    if (int err = core::write_new_file_at(at.get(), file.c_str(), *text, mode); err != 0) {
      // A failed public key removes the private key just written, so no half pair remains.
      if (name == PUBLIC_KEY_FILE) ::unlinkat(at.get(), std::string(PRIVATE_KEY_FILE).c_str(), 0);
      // EEXIST here means a file appeared under that name between the check above and the write.
      throw core::ValueError(err == EEXIST
                                 ? core::display_path(dir / file) + " already exists; keys are never overwritten."
                                 : "Cannot write " + core::display_path(dir / file) + ": " + std::strerror(err));
    }
  }
  return out;
}

bool is_signed(const fs::path& pack_root) {
  // Either file, even a link or a non-regular entry, marks the pack as signed.
  return entry_exists(pack_root / SHA256SUMS_SIG) || entry_exists(pack_root / SIGSTORE_BUNDLE);
}

Signed sign_pack(const Pack& pack, const fs::path& key_file) {
  require_directory(pack);
  const fs::path& root = pack.root;
  // The existence check does not follow links; the contents are read later by
  // require_matching_checksums.
  if (!entry_exists(root / CHECKSUMS)) {
    throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + pack.name);
  }
  // The key is read and its public half fingerprinted before the pack is touched, so a bad key
  // fails with no side effects.
  const std::string key = read_private_key(key_file);
  const std::string key_name = "Key file " + core::display_path(key_file);
  const std::string fingerprint = core::public_key_fingerprint(core::public_pem_of(key, key_name), key_name);

  // Leftover temporaries are cleared before the walk; any still passed over make signing fail just
  // below.
  core::remove_stale_temporaries(root);
  // The predicate accepts every name, so every walked file is hashed.
  core::HashedWalk walk = core::walk_and_hash(root, [](std::string_view) { return true; });
  const std::string& shown = pack.name;
  // The loop throws on its first entry: any link, pipe, device or vanished entry stops signing.
  for (const std::string& rel : walk.passed_over) {
    throw core::ValueError("Cannot sign " + shown + ": " + rel + " is " + entry_kind(root, rel) + ".");
  }
  for (const auto& f : walk.files) {
    // Every walked file name must be listable, including those is_signed_file later leaves out.
    if (std::string why = unlistable_name(f.rel); !why.empty()) {
      throw core::ValueError("Cannot sign " + shown + ": the file name " + f.rel + " " + why + ".");
    }
  }
  // Checked before any signature file is written, so a mismatch leaves an earlier signature in
  // place.
  require_matching_checksums(pack, walk.files, walk.hashed);

  std::vector<SumsLine> lines;
  lines.reserve(walk.files.size());
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const std::string& rel = walk.files[i].rel;
    // Files that is_signed_file refuses stay off the list; a listed file that could not be hashed
    // stops signing.
    if (!is_signed_file(rel)) continue;
    if (!walk.hashed[i].present) throw core::ValueError("Cannot read " + document_path(pack, rel));
    lines.push_back({walk.hashed[i].digest.sha256, rel});
  }
  const std::string sums = render_sha256sums(lines);
  // The in-toto statement is built from the same lines as SHA256SUMS, so both signed objects name
  // the same files and digests.
  const std::string payload = core::json_compact(release_statement(lines, release_predicate(pack)));
  // One key signs two things: the exact bytes of SHA256SUMS, and the DSSE pre-authentication
  // encoding of the statement rather than the raw payload.
  const std::string list_signature = core::sign_p256(key, sums, key_name);
  const std::string statement_signature = core::sign_p256(key, dsse_pae(IN_TOTO_PAYLOAD_TYPE, payload), key_name);

  // An earlier signature is moved aside file by file and removed only once
  // all four new files are in place: an interrupted or failed run puts it
  // back whole, never a new list beside an old signature.
  std::vector<core::InterruptGuard> guards;
  // Earlier files moved aside, deleted only after all four new files are written.
  std::vector<fs::path> set_aside;
  auto replace = [&](std::string_view name, auto&& write) {
    const fs::path target = root / name;
    std::error_code ec;
    fs::path aside;
    // An existing entry, even a link, is renamed aside; an absent target leaves aside empty and
    // nothing is moved.
    if (fs::exists(fs::symlink_status(target, ec))) aside = core::temporary_path(target);
    // The guard is registered before the rename, and made() is called only after the new file is
    // written.
    guards.push_back(core::InterruptGuard::replacing(target, aside));
    if (!aside.empty()) {
      // fs::rename without an error code throws on failure, which reaches the catch below.
      fs::rename(target, aside);
      set_aside.push_back(aside);
    }
    write(target);
    guards.back().made();
  };
  try {
    // The list before its signatures; the note last, beside a finished signature.
    replace(SHA256SUMS, [&](const fs::path& p) { core::write_file_atomic(p, sums); });
    replace(SHA256SUMS_SIG,
            [&](const fs::path& p) { core::write_file_atomic(p, core::base64_encode(list_signature) + "\n"); });
    replace(SIGSTORE_BUNDLE, [&](const fs::path& p) {
      core::write_json(p, sigstore_bundle(payload, statement_signature, fingerprint));
    });
    replace(SIGNATURE_MD,
            [&](const fs::path& p) { core::write_file_atomic(p, signature_note(fingerprint, lines.size())); });
  } catch (...) {
    // Guards are undone newest first, restoring the files in the reverse of the order they were
    // replaced.
    for (auto it = guards.rbegin(); it != guards.rend(); ++it) it->undo();
    throw;
  }
  // Reached only when all four files were written; the earlier set is removed only after its
  // guards are released.
  for (auto& guard : guards) guard.release();
  for (const auto& aside : set_aside) core::remove_tree(aside);
  // Root, number of signed files and the key's fingerprint, for the command's report.
  return {root, lines.size(), fingerprint};
}

namespace {

// The bundle's statement, once its DSSE signature holds under the key;
// nullopt with the reason otherwise.
std::optional<core::Json> verified_statement(const Pack& pack, const std::string& public_key,
                                             const std::string& key_name, std::string& reason) {
  // One reason for every malformed bundle, so the message does not say which check failed.
  const std::string not_bundle = std::string(SIGSTORE_BUNDLE) + " is not a DSSE bundle of an in-toto statement";
  const core::Json* found = nullptr;
  try {
    found = read_json(pack, SIGSTORE_BUNDLE, Decoding::strict);
  } catch (const DocumentError& e) {
    // An unreadable fault (link, device, over the size limit, I/O) is reported as not a regular
    // file; encoding and syntax faults as not a bundle.
    reason = e.fault == DocumentError::Fault::unreadable ? std::string(SIGSTORE_BUNDLE) + " is not a regular file"
                                                         : not_bundle;
    return std::nullopt;
  }
  if (!found) {
    reason = "the pack has no " + std::string(SIGSTORE_BUNDLE);
    return std::nullopt;
  }
  const core::Json& bundle = *found;
  const core::Json& envelope = core::map_field(bundle, "dsseEnvelope");
  const core::Json& payload64 = core::field(envelope, "payload");
  const core::Json& type = core::field(envelope, "payloadType");
  const core::Json& signatures = core::list_field(envelope, "signatures");
  std::string payload, der;
  // Media type and payload type must equal the constants, the envelope must hold exactly one
  // signature, and both Base64 fields must decode, the signature to non-empty bytes.
  if (core::field(bundle, "mediaType") != BUNDLE_MEDIA_TYPE || type != IN_TOTO_PAYLOAD_TYPE || !payload64.is_string() ||
      signatures.size() != 1 || !core::field(signatures[0], "sig").is_string() ||
      !core::base64_decode(payload64.get_ref<const std::string&>(), payload) ||
      !core::base64_decode(signatures[0]["sig"].get_ref<const std::string&>(), der) || der.empty()) {
    reason = not_bundle;
    return std::nullopt;
  }
  // Verified over the pre-authentication encoding of the decoded payload, as sign_pack signed it,
  // before the payload is parsed.
  if (!core::verify_p256(public_key, dsse_pae(IN_TOTO_PAYLOAD_TYPE, payload), der, key_name)) {
    reason = "the signature of " + std::string(SIGSTORE_BUNDLE) + " does not match its statement and this key";
    return std::nullopt;
  }
  try {
    // A payload that verifies but is not JSON is reported as not a bundle.
    return core::parse_json(payload);
  } catch (const core::ValueError&) {
    reason = not_bundle;
    return std::nullopt;
  }
}

// Whether the statement's subjects are the lines of the list, in order.
bool subjects_match(const core::Json& statement, const std::vector<SumsLine>& lines) {
  // The statement type must match before the subjects are compared.
  if (core::field(statement, "_type") != STATEMENT_TYPE) return false;
  const core::Json& subjects = core::list_field(statement, "subject");
  // Counts must agree, then position by position name and digest; two lines swapped fail even when
  // the sets agree.
  if (subjects.size() != lines.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (core::field(subjects[i], "name") != lines[i].path ||
        core::field(core::map_field(subjects[i], "digest"), "sha256") != lines[i].sha256) {
      return false;
    }
  }
  return true;
}

}  // namespace

SignatureCheck verify_pack_signature(const Pack& pack, const fs::path& key_file) {
  require_directory(pack);
  const fs::path& root = pack.root;
  // Unlike the private key, a public key read through a pipe or a link to a regular file is
  // accepted.
  const std::string public_key = read_public_key(key_file);
  const std::string key_name = "Key file " + core::display_path(key_file);
  // The result is discarded; the call only makes an unusable key throw before the pack is
  // examined.
  core::public_key_fingerprint(public_key, key_name);  // an unusable key is an error, whatever the pack holds
  SignatureCheck check;
  // Stores the reason and returns the check as it stands; ok is set only on the final success
  // path.
  auto failed = [&](std::string reason) {
    check.reason = std::move(reason);
    return check;
  };
  // entry_exists does not follow links, so a dangling link goes on to read_document, which refuses
  // it.
  if (!entry_exists(root / SHA256SUMS_SIG)) return failed("the pack is not signed");
  std::optional<std::string> signature, sums;
  try {
    // Both documents are read before either is judged; a read failure of either is reported as not
    // a regular file.
    signature = read_document(root, SHA256SUMS_SIG);
  } catch (const ReadError&) {
    return failed(std::string(SHA256SUMS_SIG) + " is not a regular file");
  }
  // Read once: the bytes whose signature is checked are the bytes whose
  // lines are compared with the files.
  try {
    sums = read_document(root, SHA256SUMS);
  } catch (const ReadError&) {
    return failed(std::string(SHA256SUMS) + " is not a regular file");
  }
  // nullopt means absent or a directory, per the reader.
  if (!signature) return failed("the pack is not signed");
  if (!sums) return failed("the pack has no " + std::string(SHA256SUMS));
  std::string der;
  // Decoded bytes that are empty count as not Base64, the same as a decoding failure.
  if (!core::base64_decode(*signature, der) || der.empty()) {
    return failed(std::string(SHA256SUMS_SIG) + " is not Base64");
  }
  // The signature is checked over the very buffer parsed next, so the verified bytes are the ones
  // compared with the files.
  if (!core::verify_p256(public_key, *sums, der, key_name)) {
    return failed("the signature does not match " + std::string(SHA256SUMS) + " and this key");
  }
  std::string error;
  // The list is parsed after verification: a correctly signed text that strays from the rendered
  // form fails with its line number.
  auto lines = parse_sha256sums(*sums, error);
  if (!lines) return failed(std::string(SHA256SUMS) + " " + error);
  std::string reason;
  // The bundle is judged only after the list; its own reason is returned as is.
  auto statement = verified_statement(pack, public_key, key_name, reason);
  if (!statement) return failed(reason);
  if (!subjects_match(*statement, *lines)) {
    return failed("the statement of " + std::string(SIGSTORE_BUNDLE) + " does not list the files of " +
                  std::string(SHA256SUMS));
  }
  // Set before the files are compared, so a failed result still reports how many files were
  // signed.
  check.signed_files = lines->size();

  std::unordered_map<std::string_view, const std::string*> expected;
  // Keys are views into lines, which outlives the map and the walk below.
  for (const auto& line : *lines) expected.emplace(line.path, &line.sha256);
  core::HashedWalk walk =
      core::walk_and_hash(root, [&](std::string_view rel) { return expected.find(rel) != expected.end(); });
  std::unordered_set<std::string_view> seen;
  // Files and passed-over entries merged back into walk order.
  std::vector<std::string> unsigned_files;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const std::string& rel = walk.files[i].rel;
    auto it = expected.find(rel);
    if (it == expected.end()) {
      // An unlisted file counts as unsigned only when is_signed_file accepts it, so files it
      // excludes never do.
      if (is_signed_file(rel)) unsigned_files.push_back(rel);
      continue;
    }
    seen.insert(it->first);
    const core::HashedFile& hashed = walk.hashed[i];
    // A listed file the walk reached but could not hash counts as missing.
    if (!hashed.present) {
      check.missing.push_back(rel);
    } else if (hashed.digest.sha256 != *it->second) {
      check.changed.push_back(rel);
    }
  }
  // Listed names the walk never produced as files are missing too, including those replaced by a
  // link or pipe.
  for (const auto& line : *lines) {
    if (!seen.count(line.path)) check.missing.push_back(line.path);
  }
  // Missing names come from two passes, so they are sorted back into walk order.
  std::sort(check.missing.begin(), check.missing.end(), core::walk_less);
  // A link or pipe in place of a listed file is that file missing; any
  // other is unsigned.
  for (const std::string& rel : walk.passed_over) {
    // Passed-over entries under listed names were already counted missing above.
    if (expected.find(rel) == expected.end()) unsigned_files.push_back(rel);
  }
  std::sort(unsigned_files.begin(), unsigned_files.end(), core::walk_less);
  check.unsigned_files = std::move(unsigned_files);
  // Any non-empty list fails the check; e.g. one changed file and two unsigned give "1 changed, 0
  // missing, 2 unsigned".
  if (!check.changed.empty() || !check.missing.empty() || !check.unsigned_files.empty()) {
    return failed("the pack differs from what was signed: " + std::to_string(check.changed.size()) + " changed, " +
                  std::to_string(check.missing.size()) + " missing, " + std::to_string(check.unsigned_files.size()) +
                  " unsigned");
  }
  check.ok = true;
  return check;
}

}  // namespace talvor::pack
