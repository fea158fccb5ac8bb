#include "pack/attestation.hpp"

#include "core/digest.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"
#include "pack/scan_status.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;
using core::Json;

namespace {

Json read_or_null(const fs::path& root, std::string_view rel) {
  try {
    auto doc = read_json(root, rel);
    return doc ? std::move(*doc) : Json();
  } catch (const ReadError&) {
    throw;
  } catch (const core::ValueError& e) {
    throw core::ValueError("Invalid JSON in " + document_path(root, rel) + ": " + e.what());
  }
}

}  // namespace

Json release_predicate(const fs::path& root) {
  const Json manifest = read_or_null(root, MANIFEST);
  const Json sbom = read_or_null(root, SBOM_SUMMARY);
  const Json vulns = read_or_null(root, VULN_SUMMARY);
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
  if (const Json& suppressed = core::field(core::map_field(vulns, "vex"), "suppressed_total"); suppressed.is_number()) {
    predicate["vulnerabilities"]["suppressed_by_vex"] = suppressed;
  }
  if (is_document(root, POLICY)) {
    const Json policy = read_or_null(root, POLICY);
    predicate["policy"] = {{"score", core::field(policy, "score")}, {"decision", core::field(policy, "summary")}};
  }
  return predicate;
}

Json release_statement(const std::vector<SumsLine>& lines, Json predicate) {
  Json subjects = Json::array();
  for (const auto& line : lines) subjects.push_back({{"name", line.path}, {"digest", {{"sha256", line.sha256}}}});
  return {{"_type", STATEMENT_TYPE},
          {"subject", std::move(subjects)},
          {"predicateType", RELEASE_PREDICATE_TYPE},
          {"predicate", std::move(predicate)}};
}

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
