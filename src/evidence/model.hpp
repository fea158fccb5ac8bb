#pragma once
// The evidence model: the data every evidence document renders (HTML,
// Markdown, PDF), read from a release pack, and the values and sentences
// derived from it. Renderers only render; every shared sentence lives here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pack/pack.hpp"

namespace talvor::evidence {

// One table row: cell values (string, integer, null or, for a finding's
// source_target, a list of location maps). Each renderer supplies headers.
using Row = std::vector<core::Json>;
using Rows = std::vector<Row>;

// The six severities, in display order.
inline constexpr std::array<std::string_view, 6> SEVERITIES = {"critical", "high",       "medium",
                                                               "low",      "negligible", "unknown"};

struct VulnerabilityCounts {
  std::int64_t critical = 0, high = 0, medium = 0, low = 0, negligible = 0, unknown = 0;
  // The summary's scan status (pack::vulnerability_scan_status): the counts
  // say something only when it is "ok".
  std::string scan_status = "missing";
  // The count of one of SEVERITIES (0 for any other name).
  std::int64_t get(std::string_view severity) const;
};

struct RiskPosture {
  std::string risk_label;  // shown to the reader
  std::string risk_tone;   // critical, high, medium or low (HTML badge class)
  std::string risk_text;   // one explanatory sentence
};

// ---- Reading the pack ------------------------------------------------------

// A pack document read strictly, or nullptr when absent. The evidence
// documents word its errors here, once: a document that cannot be read as
// "Cannot read {path}: {reason}", one that is not UTF-8 or not JSON by the
// decoder's own message (core::ValueError).
const core::Json* evidence_document(const pack::Pack& pack, std::string_view rel);

// Now in UTC to whole seconds: 2025-03-04T09:05:07+00:00.
std::string generated_at();

// The evidence data: an object with the eleven members manifest, summary,
// services, ports, excluded, environment, endpoints, sbom, vulnerabilities,
// diff, checksums (in that order), each with its default when the file is
// missing. Shapes are checked here so renderers can rely on them: manifest,
// summary, excluded, sbom, vulnerabilities and checksums are objects; diff is
// an object or null; services, ports, environment and endpoints are lists of
// objects; the nested containers the documents read (summary.counts,
// summary.compose_env_files, excluded.excluded_files, sbom.components,
// sbom.ecosystem_counts, sbom.licence_counts, vulnerabilities.
// vulnerability_counts, vulnerabilities.top_20_findings, checksums.files,
// service ports, component licences/licenses and the diff's lists and maps)
// are, when present, of their kind (null is not), with records as objects.
// Any other shape throws core::ValueError naming the file and key. Other keys
// may be absent or of any type: read them through the accessors below.
core::Json pack_json(const pack::Pack& pack);

// Every regular file under the pack (hidden ones too, never release-pack.zip
// in any directory), pack-relative with "/", sorted by plain code point order
// of the whole path.
std::vector<std::string> artifact_list(const pack::Pack& pack);

// ---- Accessors for outside data (never throw) -----------------------------

// field, list_field and map_field of core/json.
using core::field;
using core::list_field;
using core::map_field;
// Absent, null or the empty string.
bool is_blank(const core::Json& value);
// record[key] as stored (null included), or the integer 0 when absent: the
// counts the documents show as stored, not through count_value.
core::Json stored_count(const core::Json& record, std::string_view key);
// The number of entries of a list or object (0 for anything else).
std::size_t entry_count(const core::Json& value);
// Text form of a value (null is None, strings unchanged).
std::string text(const core::Json& value);
// Table cell text: the text form, null as the empty string.
std::string cell_text(const core::Json& value);

// The manifest's product and version in text form, with their defaults
// "Unknown product" and "Unknown version".
std::string product_text(const core::Json& evidence_data);
std::string version_text(const core::Json& evidence_data);
// Manifest scanner ("talvor-cli") and scanner_version ("") in text form.
std::string scanner_text(const core::Json& evidence_data);
std::string scanner_version_text(const core::Json& evidence_data);

// A diff that is null or an empty object means no update diff is attached.
bool diff_attached(const core::Json& diff);

// ---- Counts and posture ----------------------------------------------------

// Absent, null, false, 0 and "" give 0; integers as they are; true 1; reals
// truncated; a base-10 integer string (sign, surrounding white space) its
// value; anything else 0.
std::int64_t count_value(const core::Json& map, std::string_view key);
// count_value of the six severities of summary.vulnerability_counts, and
// the summary's scan status.
VulnerabilityCounts vulnerability_counts(const core::Json& vulnerability_summary);
// The total that the documents show: the summary's total_vulnerabilities as
// stored, or "Not assessed" when the scan did not finish ("0" would read as
// a clean result).
core::Json vulnerability_total(const VulnerabilityCounts& counts, const core::Json& vulnerability_summary);
// One severity's count as the documents show it: "Not assessed" when the
// scan did not finish, for the same reason.
std::string shown_count(const VulnerabilityCounts& counts, std::int64_t n);
// The first rule that holds: no finished scan ("Not assessed"), critical
// findings, high findings, deployment changes, else low risk.
RiskPosture risk_posture(const VulnerabilityCounts& counts, const core::Json& diff);

// ---- The view every renderer takes ----------------------------------------

// The evidence data of a pack with what every document derives from it,
// derived once. A renderer binds the members it needs by position:
//   const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums,
//                product, version, vuln_counts, risk] = view;
struct EvidenceView {
  const pack::Pack& pack;             // the pack, opened once
  const core::Json& data;             // pack_json of the pack
  const core::Json& summary;          // scan summary (an object)
  const core::Json& counts;           // summary.counts, else {}
  const core::Json& sbom;             // SBOM summary (an object)
  const core::Json& vulnerabilities;  // vulnerability summary (an object)
  const core::Json& diff;             // the update diff, or null
  const core::Json& checksums;        // checksums.json (an object)
  std::string product, version;       // product_text, version_text
  VulnerabilityCounts vuln_counts;
  RiskPosture risk;
};

// `pack` and `data` must outlive the view.
EvidenceView evidence_view(const pack::Pack& pack, const core::Json& data);

// ---- Row builders -----------------------------------------------------------

// A finding's fixed_version, or "not specified" when it is absent, null or
// an empty string, list or map.
core::Json fixed_version_cell(const core::Json& finding);

// name; version or "not specified"; ecosystem, else type, else "unknown";
// licences, else licenses, joined with ", ", else "unknown".
Rows component_rows(const core::Json& components, std::size_t limit = 24);
// The first 20 findings that no VEX statement suppressed (without VEX, the
// summary's top_20_findings).
core::Json top_findings(const core::Json& vulnerability_summary);
// Findings that VEX statements apply to: severity, vulnerability, package,
// version, VEX status, suppressed (Yes/No), reason (justification, impact
// and action statements), author, date.
Rows vex_rows(const core::Json& vulnerability_summary);
inline const std::vector<std::string> VEX_HEADERS = {
    "Severity", "Vulnerability", "Package", "Version", "VEX status", "Suppressed", "Reason", "Stated by", "Date"};
// ("Added"|"Removed", entry as stored) for changed_components; none without a diff.
Rows changed_component_rows(const core::Json& diff);
// term, file, line, context of every endpoint record.
Rows endpoint_rows(const core::Json& endpoints);
// path, category, size_bytes, sha256 of the first limit checksum files.
Rows checksum_rows(const core::Json& checksums, std::size_t limit = 40);
// path, source, pattern of the first limit excluded files.
Rows excluded_rows(const core::Json& excluded, std::size_t limit = 80);
// Shared by the HTML and PDF service tables: name; image or "local build";
// build_context or ""; the ports entries in text form joined with ", ".
Rows service_rows(const core::Json& services);
// service, mapping, source of every port record.
Rows port_rows(const core::Json& ports);
// name, source, file, service ("" when absent) of the first limit records.
Rows environment_rows(const core::Json& environment, std::size_t limit);

// ---- Tables cut at a row limit ----------------------------------------------

// A table cut at its row limit ends with pack::cut_note.
// The number of findings a vulnerability summary counts: total_vulnerabilities
// when it is a whole number, else the number of its top findings.
std::size_t finding_total(const core::Json& vulnerabilities);

// ---- Narrative -------------------------------------------------------------

// "How this evidence was made": Talvor, Syft and Grype versions, the date of
// the vulnerability data and its age at the scan, the source revision, and
// the policy decision when the pack holds policy-results.json.
std::vector<std::string> provenance_lines(const pack::Pack& pack, const core::Json& evidence_data);

// The pack's policy-results.json, as evidence_document reads it (once per
// pack), or nullptr when the pack holds none.
const core::Json* policy_results(const EvidenceView& view);
inline constexpr const char* PROVENANCE_HEADING = "How this evidence was made";

// One no-diff sentence, or the six change-count sentences.
std::vector<std::string> diff_review_points(const core::Json& diff);
std::vector<std::string> generate_install_guide(const core::Json& evidence_data);
std::vector<std::string> generate_rollback_guide();
std::vector<std::string> executive_summary(const std::string& product, const std::string& version,
                                           const core::Json& counts, const VulnerabilityCounts& vuln_counts,
                                           const core::Json& sbom, const core::Json& diff);
std::vector<std::string> known_limitations(const core::Json& sbom, const core::Json& vulnerabilities);
std::vector<std::string> recommended_actions(const VulnerabilityCounts& counts, const core::Json& diff,
                                             const core::Json& sbom);

}  // namespace talvor::evidence
