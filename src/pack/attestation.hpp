#pragma once
// The signed list as Sigstore tooling reads it: an in-toto Statement v1
// whose subjects are the files of SHA256SUMS and whose predicate says what
// the pack claims of the release, in a DSSE envelope inside a Sigstore
// bundle (v0.3) that names the signing key by its fingerprint. No
// certificate and no transparency log: the buyer trusts the vendor's
// public key, handed over out of band, as for SHA256SUMS.sig.
//
//   std::string payload = core::json_compact(release_statement(lines, release_predicate(root)));
//   std::string der = core::sign_p256(key, dsse_pae(IN_TOTO_PAYLOAD_TYPE, payload), name);
//   core::write_json(root / SIGSTORE_BUNDLE, sigstore_bundle(payload, der, fingerprint));
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pack/sha256sum.hpp"

namespace talvor::pack {

struct Pack;

inline constexpr std::string_view STATEMENT_TYPE = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view IN_TOTO_PAYLOAD_TYPE = "application/vnd.in-toto+json";
inline constexpr std::string_view BUNDLE_MEDIA_TYPE = "application/vnd.dev.sigstore.bundle.v0.3+json";
// talvor's own predicate; a field whose meaning changes takes a new version.
inline constexpr std::string_view RELEASE_PREDICATE_TYPE = "urn:talvor:release-pack:v1";

// What the pack says of its release, read from its documents at signing:
// product, version and generated_at of the manifest; the SBOM and
// vulnerability scan statuses of their summaries ("missing" when a summary
// or its status is absent, as the gate reads them); and, when
// policy-results.json exists, its score and decision. Each value is null
// where the document lacks it. The one place that decides what the signed
// statement claims beyond the file digests. Throws core::ValueError for a
// document that is not valid JSON or cannot be read.
core::Json release_predicate(const Pack& pack);

// The statement: one subject per line ({"name", "digest": {"sha256"}}) in
// the list's order, RELEASE_PREDICATE_TYPE and the predicate.
core::Json release_statement(const std::vector<SumsLine>& lines, core::Json predicate);

// DSSE's pre-authentication encoding, the bytes a DSSE signature covers:
// "DSSEv1 {len(type)} {type} {len(payload)} {payload}", lengths in bytes.
std::string dsse_pae(std::string_view payload_type, std::string_view payload);

// The bundle: the payload and the DER signature of its encoding, both in
// Base64, the key named by `fingerprint` in verificationMaterial.publicKey.hint,
// and empty transparency-log and timestamp lists.
core::Json sigstore_bundle(std::string_view payload, std::string_view der_signature, std::string_view fingerprint);

}  // namespace talvor::pack
