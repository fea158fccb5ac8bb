/*
 * Gathers the pack's manifest, SBOM and vulnerability summaries and policy results into a release
 * predicate, wraps that predicate in a statement whose subjects are the checksum lines, and
 * packages a signed payload as a bundle with a DSSE envelope. dsse_pae gives the bytes a signature
 * covers, and sigstore_bundle carries the same payload, base64-encoded, beside the signature.
 */
#include "pack/attestation.hpp"

#include "core/digest.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Gives a static null document when read_json yields none, so callers can take fields without
// checking; the reference stays valid because the fallback is static.
const Json& read_or_null(const Pack& pack, std::string_view rel) {
  static const Json none;
  const Json* doc = read_json(pack, rel, Decoding::text);
  return doc ? *doc : none;
}

}  // namespace

Json release_predicate(const Pack& pack) {
  const Json& manifest = read_or_null(pack, MANIFEST);
  const Json& sbom = read_or_null(pack, SBOM_SUMMARY);
  const Json& vulns = read_or_null(pack, VULN_SUMMARY);
  // The SBOM status is read as the vulnerability status is: absent, null
  // or empty counts as missing.
  Json predicate = {{"product", core::field(manifest, "product")},
                    {"version", core::field(manifest, "version")},
                    {"generated_at", core::field(manifest, "generated_at")},
                    {"sbom", {{"status", vulnerability_scan_status(sbom)}}},
                    {"vulnerabilities", {{"status", vulnerability_scan_status(vulns)}}}};
  // How the evidence was made, and how many findings VEX statements set aside.
  if (const Json& provenance = core::field(manifest, "provenance"); provenance.is_object()) {
    predicate["provenance"] = provenance;
  }
  // Copied only when the summary's vex object holds a numeric suppressed_total; a missing or
  // non-numeric value leaves the key out.
  if (const Json& suppressed = core::field(core::map_field(vulns, "vex"), "suppressed_total"); suppressed.is_number()) {
    predicate["vulnerabilities"]["suppressed_by_vex"] = suppressed;
  }
  // Added only when the pack holds policy results; the decision is taken from the policy's
  // "summary" field.
  if (has_document(pack, POLICY)) {
    const Json& policy = read_or_null(pack, POLICY);
    predicate["policy"] = {{"score", core::field(policy, "score")}, {"decision", core::field(policy, "summary")}};
  }
  return predicate;
}

Json release_statement(const std::vector<SumsLine>& lines, Json predicate) {
  Json subjects = Json::array();
  // One subject per checksum line, in the lines' order, with its path as name and its hex digest
  // under sha256.
  for (const auto& line : lines) subjects.push_back({{"name", line.path}, {"digest", {{"sha256", line.sha256}}}});
  return {{"_type", STATEMENT_TYPE},
          {"subject", std::move(subjects)},
          {"predicateType", RELEASE_PREDICATE_TYPE},
          {"predicate", std::move(predicate)}};
}

// Byte lengths prefix each part, so spaces inside the type or payload cannot shift the fields;
// type "t" with payload "ab" gives "DSSEv1 1 t 2 ab".
std::string dsse_pae(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payload_type.size());
  out += ' ';
  out += payload_type;
  out += ' ';
  out += std::to_string(payload.size());
  out += ' ';
  out += payload;
  return out;
}

// The fingerprint serves as both the key hint and the signature's keyid; the transparency-log and
// timestamp lists are left empty.
Json sigstore_bundle(std::string_view payload, std::string_view der_signature, std::string_view fingerprint) {
  return {{"mediaType", BUNDLE_MEDIA_TYPE},
          {"verificationMaterial",
           {{"publicKey", {{"hint", fingerprint}}},
            {"tlogEntries", Json::array()},
            {"timestampVerificationData", {{"rfc3161Timestamps", Json::array()}}}}},
          {"dsseEnvelope",
           {{"payload", core::base64_encode(payload)},
            {"payloadType", IN_TOTO_PAYLOAD_TYPE},
            {"signatures", Json::array({{{"sig", core::base64_encode(der_signature)}, {"keyid", fingerprint}}})}}}};
}

}  // namespace talvor::pack
