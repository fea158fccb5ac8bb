#pragma once
// What a release pack holds: one row per member, and the one place where a
// member's file name is written. Adding a document to the pack is one
// constant and one row here; every consumer iterates the table.
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::pack {

// Pack-relative member paths, each a constant of its own name: X(NAME, path).
// Every one of them has a row in LAYOUT (checked at compile time below).
// clang-format off
#define TALVOR_PACK_MEMBERS(X)                                    \
  X(MANIFEST,        "release-manifest.json")                     \
  X(ENVIRONMENT,     "environment-variables.json")                \
  X(ENDPOINTS,       "external-endpoints.json")                   \
  X(FILES_SCANNED,   "files-scanned.json")                        \
  X(EXCLUDED,        "excluded-files.json")                       \
  X(EXCLUDED_MD,     "excluded-files.md")                         \
  X(SERVICES,        "services.json")                             \
  X(PORTS,           "ports.json")                                \
  X(SCAN_SUMMARY,    "scan-summary.json")                         \
  X(CHECKSUMS,       "checksums.json")                            \
  X(CHECKSUMS_MD,    "checksums.md")                              \
  /* What `sign` writes: the list of every other file, its     */ \
  /* detached signature, the same list as a signed in-toto     */ \
  /* statement, and how to check them.                         */ \
  X(SHA256SUMS,      "SHA256SUMS")                                \
  X(SHA256SUMS_SIG,  "SHA256SUMS.sig")                            \
  X(SIGSTORE_BUNDLE, "release-pack.sigstore.json")                \
  X(SIGNATURE_MD,    "SIGNATURE.md")                              \
  /* Directories the scan writes into.                         */ \
  X(SBOM_DIR,        "sbom")                                      \
  X(SBOM_IMAGES_DIR, "sbom/images")                               \
  X(SECURITY_DIR,    "security")                                  \
  X(SBOM,            "sbom/sbom.cyclonedx.json")                  \
  X(SBOM_SUMMARY,    "sbom/sbom-summary.json")                    \
  X(VULN_REPORT,     "security/vulnerability-report.json")        \
  X(VULN_SUMMARY,    "security/vulnerability-summary.json")       \
  X(VULN_SUMMARY_MD, "security/vulnerability-summary.md")         \
  /* Only when VEX statements applied.                         */ \
  X(VEX,             "security/vex.openvex.json")                 \
  X(README,          "README.md")                                 \
  X(DIFF,            "release-diff.json")                         \
  X(DIFF_MD,         "release-diff.md")                           \
  X(DIFF_PDF,        "release-diff.pdf")                          \
  X(POLICY,          "policy-results.json")                       \
  X(POLICY_MD,       "policy-results.md")                         \
  X(POLICY_JUNIT,    "policy-results.xml")                        \
  X(EVIDENCE_HTML,   "evidence-pack.html")                        \
  X(EVIDENCE_MD,     "evidence-pack.md")                          \
  X(EVIDENCE_PDF,    "evidence-pack.pdf")                         \
  X(EVIDENCE_SARIF,  "evidence-pack.sarif")                       \
  X(ARCHIVE,         "release-pack.zip")
// clang-format on
#define TALVOR_PACK_MEMBER_CONSTANT(name, path) inline constexpr std::string_view name = path;
TALVOR_PACK_MEMBERS(TALVOR_PACK_MEMBER_CONSTANT)
#undef TALVOR_PACK_MEMBER_CONSTANT

// The step that writes a member.
enum class Writer { scan, pack, checksums, diff, policy, evidence, exporter, zip, sign, none };

// What checksums.json calls a file (its "category").
enum class Category { metadata, sbom, vulnerability_reporting, policy, buyer_evidence, generated_artifact };

struct Member {
  std::string_view path;
  Writer writer;
  Category category = Category::generated_artifact;
  // A file the table does not name takes this row's category when its path
  // begins with this (its kin: "release-diff" covers release-diff-old.md).
  std::string_view covers = {};
  // A directory of the pack, not a file: find_member never returns it.
  bool directory = false;
  // For a document that wraps one list ({"services": [...]}): its key.
  std::string_view list_key = {};
  // The list of the document that `diff` compares between two packs.
  std::string_view diff_list = {};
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
    {.path = MANIFEST, .writer = Writer::scan, .category = Category::metadata, .default_json = "{}",
     .in_manifest = true, .upload_order = 1},
    {.path = ENVIRONMENT, .writer = Writer::scan, .category = Category::metadata,
     .list_key = "environment_variables", .diff_list = "environment_variables", .default_json = "[]",
     .in_manifest = true, .upload_order = 6},
    {.path = ENDPOINTS, .writer = Writer::scan, .category = Category::metadata, .list_key = "external_endpoints",
     .diff_list = "external_endpoints", .default_json = "[]", .in_manifest = true, .upload_order = 5},
    {.path = FILES_SCANNED, .writer = Writer::scan, .category = Category::metadata,
     .diff_list = "text_files_scanned", .default_json = "{}", .in_manifest = true},
    {.path = EXCLUDED, .writer = Writer::scan, .list_key = "excluded_files",
     .default_json = R"({"excluded_files": [], "counts": {}, "exclusion_patterns": []})", .in_manifest = true},
    {.path = EXCLUDED_MD, .writer = Writer::scan, .in_manifest = true},
    {.path = SERVICES, .writer = Writer::scan, .category = Category::metadata, .list_key = "services",
     .diff_list = "services", .default_json = "[]", .in_manifest = true},
    {.path = PORTS, .writer = Writer::scan, .category = Category::metadata, .list_key = "ports",
     .diff_list = "ports", .default_json = "[]", .in_manifest = true},
    {.path = SCAN_SUMMARY, .writer = Writer::scan, .category = Category::metadata, .default_json = "{}",
     .in_manifest = true, .upload_order = 2},
    {.path = CHECKSUMS, .writer = Writer::checksums,
     .default_json = R"({"files": [], "file_count": 0, "algorithm": "SHA-256"})", .in_manifest = true,
     .checksummed = false, .guarded = false},
    {.path = CHECKSUMS_MD, .writer = Writer::checksums, .in_manifest = true, .checksummed = false, .guarded = false},
    {.path = SBOM, .writer = Writer::scan, .category = Category::sbom, .in_manifest = true},
    {.path = SBOM_SUMMARY, .writer = Writer::scan, .category = Category::sbom, .diff_list = "components",
     .default_json = "{}", .in_manifest = true, .upload_order = 3},
    {.path = VULN_REPORT, .writer = Writer::scan, .category = Category::vulnerability_reporting, .in_manifest = true},
    {.path = VULN_SUMMARY, .writer = Writer::scan, .category = Category::vulnerability_reporting,
     .diff_list = "findings", .default_json = "{}", .in_manifest = true, .upload_order = 4},
    {.path = VULN_SUMMARY_MD, .writer = Writer::scan, .category = Category::vulnerability_reporting,
     .in_manifest = true},
    {.path = VEX, .writer = Writer::scan, .category = Category::vulnerability_reporting},
    // The scan's directories: whatever lies below them takes their category.
    {.path = SBOM_DIR, .writer = Writer::scan, .category = Category::sbom, .covers = "sbom/", .directory = true},
    {.path = SBOM_IMAGES_DIR, .writer = Writer::scan, .category = Category::sbom, .directory = true},
    {.path = SECURITY_DIR, .writer = Writer::scan, .category = Category::vulnerability_reporting,
     .covers = "security/", .directory = true},
    // Later steps.
    {.path = README, .writer = Writer::pack, .category = Category::buyer_evidence},
    {.path = DIFF, .writer = Writer::diff, .category = Category::buyer_evidence, .covers = "release-diff",
     .default_json = "null", .upload_order = 7, .guarded = false},
    {.path = DIFF_MD, .writer = Writer::diff, .category = Category::buyer_evidence, .guarded = false},
    {.path = POLICY, .writer = Writer::policy, .category = Category::policy, .covers = "policy-results",
     .guarded = false},
    {.path = POLICY_MD, .writer = Writer::policy, .category = Category::policy, .guarded = false},
    // Viewer, export and container files: checksumming them would refer to
    // themselves or to what they are made from.
    {.path = EVIDENCE_HTML, .writer = Writer::evidence, .category = Category::buyer_evidence,
     .covers = "evidence-pack", .checksummed = false, .guarded = false},
    {.path = EVIDENCE_MD, .writer = Writer::evidence, .category = Category::buyer_evidence, .checksummed = false,
     .guarded = false},
    {.path = EVIDENCE_PDF, .writer = Writer::exporter, .category = Category::buyer_evidence, .checksummed = false,
     .guarded = false},
    {.path = EVIDENCE_SARIF, .writer = Writer::exporter, .category = Category::buyer_evidence, .checksummed = false,
     .guarded = false},
    {.path = POLICY_JUNIT, .writer = Writer::exporter, .category = Category::policy, .checksummed = false,
     .guarded = false},
    {.path = DIFF_PDF, .writer = Writer::none, .category = Category::buyer_evidence, .checksummed = false,
     .guarded = false},
    {.path = ARCHIVE, .writer = Writer::zip, .checksummed = false, .guarded = false, .signed_by_pack = false},
    // The signature files: written after the list they sign.
    {.path = SHA256SUMS, .writer = Writer::sign, .checksummed = false, .guarded = false, .signed_by_pack = false},
    {.path = SHA256SUMS_SIG, .writer = Writer::sign, .checksummed = false, .guarded = false,
     .signed_by_pack = false},
    {.path = SIGSTORE_BUNDLE, .writer = Writer::sign, .checksummed = false, .guarded = false,
     .signed_by_pack = false},
    {.path = SIGNATURE_MD, .writer = Writer::sign, .checksummed = false, .guarded = false, .signed_by_pack = false},
});
// clang-format on

// Every member constant has exactly one row.
constexpr bool every_member_has_one_row() {
#define TALVOR_PACK_MEMBER_NAME(name, path) name,
  for (std::string_view path : {TALVOR_PACK_MEMBERS(TALVOR_PACK_MEMBER_NAME)}) {
#undef TALVOR_PACK_MEMBER_NAME
    int rows = 0;
    for (const Member& m : LAYOUT) rows += m.path == path ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(every_member_has_one_row(), "a pack member constant has no row in LAYOUT, or more than one");

// The category of a pack-relative file: its row's, else that of the first
// row that covers it, else generated_artifact.
Category category_of(std::string_view path);

// The word checksums.json writes for a category ("buyer-evidence").
std::string_view category_name(Category category);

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
