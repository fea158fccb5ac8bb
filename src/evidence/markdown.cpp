/*
 * Renders the same EvidenceView as a Markdown document. Sections are pushed as lines into one
 * vector, using small lambdas for bullets, inline code, count lines and cut notes. Every line then
 * passes through core::markdown_text before being joined with newlines. The order of inserts is
 * the document order, and empty strings become the blank lines that separate headings from lists.
 */
#include "evidence/markdown.hpp"

#include <algorithm>
#include <vector>

#include "core/escape.hpp"
#include "core/paths.hpp"
#include "evidence/model.hpp"
#include "pack/layout.hpp"

namespace talvor::evidence {
using core::Json;

std::string markdown_document(const EvidenceView& view) {
  // The binding must name every EvidenceView member in order; a change to that struct needs a
  // matching change here.
  const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] = view;

  std::vector<std::string> lines;
  auto bullets = [&](const std::vector<std::string>& items) {
    for (const auto& item : items) lines.push_back("- " + item);
  };
  // Wraps a value as inline code; the line holding it is later passed through markdown_text along
  // with everything else.
  auto code = [](const std::string& value) { return core::markdown_code(value); };
  // A list cut at its row limit ends with a line of its own after a blank
  // one (a line right below an item would continue that item).
  auto cut_line = [&](std::size_t shown, std::size_t total, std::string_view document) {
    std::string note = pack::cut_note(shown, total, "`" + std::string(document) + "`");
    // The blank line comes first so the note stands as its own paragraph.
    if (!note.empty()) lines.insert(lines.end(), {"", note});
  };
  auto count_line = [&](const char* label, const Json& record, const char* key) {
    // stored_count values are shown through text, so each count shows the same way as in the other
    // documents.
    lines.push_back(std::string("- ") + label + ": " + text(stored_count(record, key)));
  };

  lines.insert(lines.end(), {"# Talvor Evidence Pack: " + product + " " + version, "",
                             "Buyer-facing release evidence generated locally from Talvor scan results.", "",
                             "## Executive Summary", ""});
  bullets(executive_summary(product, version, counts, vc, sbom, diff));
  lines.push_back("- Risk posture: " + risk.risk_label + ". " + risk.risk_text);
  lines.insert(lines.end(),
               {"", "## Local-First Scan Note", "",
                "This pack was generated on the scanner machine. Source code does not leave the customer "
                "environment by default.",
                "", "## What This Pack Proves", "", "- Local evidence generation works without the SaaS dashboard.",
                "- Services, ports, environment variable names, endpoint references, dependency posture "
                "and vulnerability posture are summarized.",
                "- Generated metadata and scanner/report artefacts include SHA-256 checksums for "
                "receiver-side integrity verification.",
                "- Standard dashboard upload is metadata-only.",
                "- Update-diff evidence highlights release-to-release changes.", "", "## Executive Counts", ""});
  count_line("Services", counts, "services");
  count_line("Ports", counts, "ports");
  count_line("Environment variables", counts, "environment_variables");
  count_line("Excluded files", counts, "excluded_files");
  count_line("Potential external endpoints", counts, "external_endpoints");
  count_line("SBOM components", sbom, "total_components");
  // The same total that the HTML cover card shows, taken from both vc and vulns.
  lines.push_back("- Vulnerabilities: " + text(vulnerability_total(vc, vulns)));
  lines.insert(lines.end(), {"", "## Approval Considerations", ""});
  bullets(diff_review_points(diff));

  lines.insert(lines.end(), {"", "## Top Vulnerabilities", ""});
  const Json findings = top_findings(vulns);
  // One line per finding, its fields converted with text; a missing field becomes whatever text
  // gives for it.
  for (const auto& f : findings) {
    lines.push_back("- " + text(field(f, "severity")) + " " + text(field(f, "vulnerability_id")) + " in " +
                    text(field(f, "package_name")) + " " + text(field(f, "version")) +
                    " fixed: " + text(fixed_version_cell(f)));
  }
  // An empty list gets a placeholder, and cut_line still runs against the full finding total.
  if (findings.empty()) lines.push_back("- None reported.");
  cut_line(findings.size(), finding_total(vulns), pack::VULN_SUMMARY);
  if (Rows rows = vex_rows(vulns); !rows.empty()) {
    lines.insert(lines.end(), {"", "## VEX Statements", "",
                               "Suppressed findings (not_affected, fixed) are left out of the counts and the list "
                               "above; the vulnerability report keeps them as the scanner found them.",
                               ""});
    for (const auto& row : rows) {
      // Cells are read by position in vex_rows' column order: a row[5] of "Yes" reads suppressed,
      // and row[6] is added in parentheses only when non-empty.
      lines.push_back("- " + text(row[0]) + " " + text(row[1]) + " in " + text(row[2]) + " " + text(row[3]) + ": " +
                      text(row[4]) + (row[5] == "Yes" ? ", suppressed" : ", not suppressed") +
                      (text(row[6]).empty() ? "" : " (" + text(row[6]) + ")") + "; stated by " + text(row[7]) + " on " +
                      text(row[8]));
    }
  }

  lines.insert(lines.end(), {"", "## Changed Components", ""});
  Rows changes = changed_component_rows(diff);
  // Each change row gives its change kind and component.
  for (const auto& row : changes) lines.push_back("- " + text(row[0]) + ": " + text(row[1]));
  if (changes.empty()) lines.push_back("- None detected.");

  lines.insert(lines.end(), {"", "## Scanner Exclusions", ""});
  Rows excluded = excluded_rows(field(data, "excluded"));
  for (const auto& row : excluded) {
    lines.push_back("- " + code(text(row[0])) + " via " + code(text(row[1])) + " pattern " + code(text(row[2])));
  }
  if (excluded.empty()) lines.push_back("- None detected.");
  // As in the HTML page, the total is the length of the excluded_files list in the excluded map.
  cut_line(excluded.size(), list_field(map_field(data, "excluded"), "excluded_files").size(), pack::EXCLUDED);

  lines.insert(lines.end(), {"", std::string("## ") + PROVENANCE_HEADING, ""});
  bullets(provenance_lines(pack, data));

  lines.insert(lines.end(), {"", "## Integrity And Checksums", ""});
  const bool has_algorithm = checksums.is_object() && checksums.contains("algorithm");
  const bool has_count = checksums.is_object() && checksums.contains("file_count");
  const Json& files = list_field(checksums, "files");
  lines.push_back("- Algorithm: " + code(has_algorithm ? text(checksums["algorithm"]) : std::string("SHA-256")));
  // A stored file_count wins over counting listed files, and a missing algorithm shows SHA-256,
  // both matching the HTML page.
  lines.push_back("- Files checksummed: " + (has_count ? text(checksums["file_count"]) : std::to_string(files.size())));
  lines.push_back("- Verify with: `talvor checksums PACK_PATH --verify`");
  // At most 40 checksum lines are written: 55 files give 40 lines and a note comparing 40 with 55.
  const std::size_t listed = std::min<std::size_t>(files.size(), 40);
  for (std::size_t i = 0; i < listed; ++i) {
    lines.push_back("- " + code(text(field(files[i], "path"))) + " " + code(text(field(files[i], "sha256"))));
  }
  cut_line(listed, files.size(), pack::CHECKSUMS);

  lines.insert(lines.end(), {"", "## Known Limitations", ""});
  bullets(known_limitations(sbom, vulns));
  lines.insert(lines.end(), {"", "## Recommended Next Actions", ""});
  bullets(recommended_actions(vc, diff, sbom));
  lines.insert(lines.end(), {"", "## Generated Artefacts", ""});
  for (const auto& artefact : artifact_list(pack)) lines.push_back("- " + code(artefact));

  // Each line holds text of the project or pack: made Markdown-safe whole,
  // since none of this document's own text needs a line break or a tag.
  std::string out;
  for (const auto& line : lines) {
    // Markdown escaping runs per whole line here, not per value.
    out += core::markdown_text(line);
    out += '\n';
  }
  return out;
}

void write_markdown(const EvidenceView& view, const std::filesystem::path& output) {
  core::write_file_atomic(output, markdown_document(view));
}

}  // namespace talvor::evidence
