#pragma once
// What a release pack holds: one row per member, and the one place where a
// member's file name is written. Adding a document to the pack is one
// constant and one row here; every consumer iterates the table.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::pack {

// Pack-relative member paths.
inline constexpr std::string_view MANIFEST = "release-manifest.json";
inline constexpr std::string_view ENVIRONMENT = "environment-variables.json";
inline constexpr std::string_view ENDPOINTS = "external-endpoints.json";
inline constexpr std::string_view FILES_SCANNED = "files-scanned.json";
inline constexpr std::string_view EXCLUDED = "excluded-files.json";
inline constexpr std::string_view EXCLUDED_MD = "excluded-files.md";
inline constexpr std::string_view SERVICES = "services.json";
inline constexpr std::string_view PORTS = "ports.json";
inline constexpr std::string_view SCAN_SUMMARY = "scan-summary.json";
inline constexpr std::string_view CHECKSUMS = "checksums.json";
inline constexpr std::string_view CHECKSUMS_MD = "checksums.md";
// What `sign` writes: the list of every other file, its detached signature,
// the same list as a signed in-toto statement, and how to check them.
inline constexpr std::string_view SHA256SUMS = "SHA256SUMS";
inline constexpr std::string_view SHA256SUMS_SIG = "SHA256SUMS.sig";
inline constexpr std::string_view SIGSTORE_BUNDLE = "release-pack.sigstore.json";
inline constexpr std::string_view SIGNATURE_MD = "SIGNATURE.md";
inline constexpr std::string_view SBOM_DIR = "sbom";
inline constexpr std::string_view SBOM = "sbom/sbom.cyclonedx.json";
inline constexpr std::string_view SBOM_SUMMARY = "sbom/sbom-summary.json";
inline constexpr std::string_view SBOM_IMAGES_DIR = "sbom/images";
inline constexpr std::string_view SECURITY_DIR = "security";  // directories the scan writes into
inline constexpr std::string_view VULN_REPORT = "security/vulnerability-report.json";
inline constexpr std::string_view VULN_SUMMARY = "security/vulnerability-summary.json";
inline constexpr std::string_view VULN_SUMMARY_MD = "security/vulnerability-summary.md";
inline constexpr std::string_view VEX = "security/vex.openvex.json";  // only when VEX statements applied
inline constexpr std::string_view README = "README.md";
inline constexpr std::string_view DIFF = "release-diff.json";
inline constexpr std::string_view DIFF_MD = "release-diff.md";
inline constexpr std::string_view DIFF_PDF = "release-diff.pdf";
inline constexpr std::string_view POLICY = "policy-results.json";
inline constexpr std::string_view POLICY_MD = "policy-results.md";
inline constexpr std::string_view POLICY_JUNIT = "policy-results.xml";
inline constexpr std::string_view EVIDENCE_HTML = "evidence-pack.html";
inline constexpr std::string_view EVIDENCE_MD = "evidence-pack.md";
inline constexpr std::string_view EVIDENCE_PDF = "evidence-pack.pdf";
inline constexpr std::string_view EVIDENCE_SARIF = "evidence-pack.sarif";
inline constexpr std::string_view ARCHIVE = "release-pack.zip";

// The step that writes a member.
enum class Writer { scan, pack, checksums, diff, policy, evidence, exporter, zip, sign, none };

struct Member {
  std::string_view path;
  Writer writer;
  // For a document that wraps one list ({"services": [...]}): its key.
  std::string_view list_key = {};
  // The document a reader takes when the member is absent (JSON text).
  std::string_view default_json = {};
  bool in_manifest = false;  // named in the manifest's "outputs"
  bool checksummed = true;   // covered by checksums.json
  int upload_order = 0;      // position among the files the upload reads; 0: never read
  // A checksummed member that no command but `checksums` may re-seal when it
  // changed: a refresh must never hide a change to scan evidence.
  bool guarded = true;
  // Covered by the signature (listed in SHA256SUMS): every file but the
  // signature files and the archive, which holds the pack and them.
  bool signed_by_pack = true;
};

// clang-format off
// The size follows the rows: no hand-kept count.
inline constexpr auto LAYOUT = std::to_array<Member>({
    // The scan's documents, in the manifest's order.
    {MANIFEST,        Writer::scan, {}, "{}", true, true, 1},
    {ENVIRONMENT,     Writer::scan, "environment_variables", "[]", true, true, 6},
    {ENDPOINTS,       Writer::scan, "external_endpoints", "[]", true, true, 5},
    {FILES_SCANNED,   Writer::scan, {}, "{}", true, true, 0},
    {EXCLUDED,        Writer::scan, "excluded_files",
                      R"({"excluded_files": [], "counts": {}, "exclusion_patterns": []})", true, true, 0},
    {EXCLUDED_MD,     Writer::scan, {}, {}, true, true, 0},
    {SERVICES,        Writer::scan, "services", "[]", true, true, 0},
    {PORTS,           Writer::scan, "ports", "[]", true, true, 0},
    {SCAN_SUMMARY,    Writer::scan, {}, "{}", true, true, 2},
    {CHECKSUMS,       Writer::checksums, {}, R"({"files": [], "file_count": 0, "algorithm": "SHA-256"})",
                      true, false, 0, false},
    {CHECKSUMS_MD,    Writer::checksums, {}, {}, true, false, 0, false},
    {SBOM,            Writer::scan, {}, {}, true, true, 0},
    {SBOM_SUMMARY,    Writer::scan, {}, "{}", true, true, 3},
    {VULN_REPORT,     Writer::scan, {}, {}, true, true, 0},
    {VULN_SUMMARY,    Writer::scan, {}, "{}", true, true, 4},
    {VULN_SUMMARY_MD, Writer::scan, {}, {}, true, true, 0},
    {VEX,             Writer::scan, {}, {}, false, true, 0},
    // Later steps.
    {README,          Writer::pack},
    {DIFF,            Writer::diff, {}, "null", false, true, 7, false},
    {DIFF_MD,         Writer::diff, {}, {}, false, true, 0, false},
    {POLICY,          Writer::policy, {}, {}, false, true, 0, false},
    {POLICY_MD,       Writer::policy, {}, {}, false, true, 0, false},
    // Viewer, export and container files: checksumming them would refer to
    // themselves or to what they are made from.
    {EVIDENCE_HTML,   Writer::evidence, {}, {}, false, false, 0, false},
    {EVIDENCE_MD,     Writer::evidence, {}, {}, false, false, 0, false},
    {EVIDENCE_PDF,    Writer::exporter, {}, {}, false, false, 0, false},
    {EVIDENCE_SARIF,  Writer::exporter, {}, {}, false, false, 0, false},
    {POLICY_JUNIT,    Writer::exporter, {}, {}, false, false, 0, false},
    {DIFF_PDF,        Writer::none, {}, {}, false, false, 0, false},
    {ARCHIVE,         Writer::zip, {}, {}, false, false, 0, false, false},
    // The signature files: written after the list they sign.
    {SHA256SUMS,      Writer::sign, {}, {}, false, false, 0, false, false},
    {SHA256SUMS_SIG,  Writer::sign, {}, {}, false, false, 0, false, false},
    {SIGSTORE_BUNDLE, Writer::sign, {}, {}, false, false, 0, false, false},
    {SIGNATURE_MD,    Writer::sign, {}, {}, false, false, 0, false, false},
});
// clang-format on

// The row of a pack-relative path, or nullptr for a file the table does not name.
const Member* find_member(std::string_view path);

// Whether checksums.json covers a file: every file but the members marked
// otherwise (an unknown file is covered).
bool is_checksummed(std::string_view path);

// Whether a changed or missing file blocks a checksum refresh: every
// covered file but the members marked otherwise.
bool is_guarded(std::string_view path);

// Whether SHA256SUMS lists a file: every file but the members marked
// otherwise (an unknown file is listed).
bool is_signed_file(std::string_view path);

// The members the upload reads, in the order it reads them.
std::vector<const Member*> uploaded_members();

// The line that ends a list or table of a pack document cut at its row
// limit, so a reader knows rows were left out and where they all are:
// "{shown} of {total} shown; the full list is in {document}", the member's
// name marked up as the document marks file names. Empty when nothing was cut.
std::string cut_note(std::size_t shown, std::size_t total, const std::string& document);

// Calls each(member) for the members in table order that pass `keep`.
template <typename Keep, typename Each>
void for_each_member(Keep keep, Each each) {
  for (const Member& m : LAYOUT) {
    if (keep(m)) each(m);
  }
}

}  // namespace talvor::pack
