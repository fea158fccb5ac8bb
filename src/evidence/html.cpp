/*
 * Builds one self-contained HTML page from an EvidenceView: an inline stylesheet, then a fixed run
 * of section writers that each append markup to one shared output string. html_document drives the
 * page by calling every entry of SECTIONS in order, so the array's order is the page order.
 * Section writers turn pack values into cards, lists and tables through helpers such as
 * metric_card, item_list, status_badge and html_table. Helper parameters that take markup are
 * inserted as given, so callers escape values with esc first. write_html only stores the finished
 * string.
 */
#include "evidence/html.hpp"

#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"

namespace talvor::evidence {
using core::Json;

namespace {

// The whole stylesheet goes into a style element, so the page needs no extra file. The class names
// that severity_class and sbom_tone return (critical, high, medium, low, unknown) are matched by
// rules here, so a new name returned there also needs a rule here. The second print block turns
// the table scroll box off on paper, so wide tables print at full width instead of inside a
// scrolling box.
const char* const STYLESHEET = R"css(
:root {
  --ink: #102033;
  --muted: #607084;
  --line: #dbe3ee;
  --paper: #f4f7fb;
  --panel: #fff;
  --navy: #172033;
  --teal: #0f766e;
  --critical: #991b1b;
  --high: #b45309;
  --medium: #a16207;
  --low: #166534;
  --neutral: #475569;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--paper); color: var(--ink); font-family: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; line-height: 1.55; }
.page { max-width: 1160px; margin: 0 auto; padding: 40px 24px 72px; }
.cover { min-height: 560px; display: grid; align-content: center; border-radius: 8px; padding: 54px; color: white; background: linear-gradient(135deg, #111827, #0f3f3b 72%, #0f766e); }
.eyebrow { color: #9ff6e9; text-transform: uppercase; font-size: 13px; font-weight: 800; letter-spacing: .12em; }
h1 { font-size: 54px; line-height: 1.02; margin: 16px 0; letter-spacing: 0; max-width: 860px; }
h2 { font-size: 25px; margin: 0 0 14px; letter-spacing: 0; }
h3 { font-size: 17px; margin: 22px 0 10px; }
.subtitle { max-width: 780px; color: #d8f4f0; font-size: 18px; }
.cover-meta { display: grid; gap: 14px; grid-template-columns: repeat(4, minmax(0, 1fr)); margin-top: 34px; }
.cover-card { border: 1px solid rgba(255,255,255,.24); background: rgba(255,255,255,.1); border-radius: 8px; padding: 16px; }
.metric { font-size: 30px; font-weight: 850; }
.label, .muted { color: var(--muted); font-size: 14px; }
.cover .label { color: #d8f4f0; }
.section { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 26px; margin: 18px 0; box-shadow: 0 12px 30px rgba(15,23,42,.055); }
.split { display: grid; grid-template-columns: 1.05fr .95fr; gap: 18px; }
.cards { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 14px; margin-top: 16px; }
.risk-card { border: 1px solid var(--line); border-radius: 8px; padding: 16px; background: #f8fafc; }
.banner { border: 1px solid #99f6e4; background: #f0fdfa; color: #134e4a; border-radius: 8px; padding: 14px 16px; margin: 16px 0; font-weight: 750; }
table { width: 100%; border-collapse: collapse; margin-top: 12px; font-size: 13px; }
th { text-align: left; background: #edf2f7; color: #334155; font-size: 11px; text-transform: uppercase; letter-spacing: .05em; }
th, td { border-bottom: 1px solid var(--line); padding: 10px 11px; vertical-align: top; }
tbody tr:nth-child(even) { background: #f8fafc; }
.badge, .status { display: inline-block; border-radius: 999px; padding: 4px 9px; font-size: 11px; font-weight: 850; color: white; min-width: 70px; text-align: center; }
.status { min-width: auto; color: #0f172a; background: #e2e8f0; }
.status.low, .low { background: var(--low); color: white; }
.status.medium, .medium { background: var(--medium); color: white; }
.status.high, .high { background: var(--high); color: white; }
.status.critical, .critical { background: var(--critical); color: white; }
.unknown { background: var(--neutral); }
.list { margin: 0; padding-left: 20px; }
.list li { margin: 7px 0; }
code { background: #eef2f7; border: 1px solid #dbe3ee; border-radius: 5px; padding: 1px 5px; }
.footer-note { margin-top: 22px; color: var(--muted); font-size: 13px; }
@media (max-width: 860px) {
  .cover { padding: 32px; }
  h1 { font-size: 38px; }
  .cover-meta, .cards, .split { grid-template-columns: 1fr; }
}
@media print {
  body { background: white; }
  .page { max-width: none; padding: 16mm; }
  .cover { min-height: auto; }
  .section, .risk-card { box-shadow: none; break-inside: avoid; }
}
.table-scroll { overflow-x: auto; }
.table-scroll th, .table-scroll td { overflow-wrap: normal; }
.cover, .section { overflow-wrap: anywhere; }
@media print {
  .table-scroll { overflow-x: visible; }
}
)css";

// Absent, null, or an empty string, list or map.
bool is_empty_value(const Json& value) {
  // Arrays and objects count as empty only when they hold no elements; every other type is left to
  // is_blank.
  return is_blank(value) || ((value.is_array() || value.is_object()) && value.empty());
}

// Only the bytes a to z change, so bytes of non-ASCII characters pass through untouched: "high"
// becomes "HIGH" and "é" stays as it is.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// css_class and value_html go in unescaped and label is copied raw, so callers pass literals for
// label and escaped text for value_html; the callers here pass esc output, shown_count output or
// std::to_string.
std::string metric_card(const std::string& css_class, const std::string& value_html, std::string_view label) {
  return "<div class=\"" + css_class + "\"><div class=\"metric\">" + value_html + "</div><div class=\"label\">" +
         std::string(label) + "</div></div>\n";
}

// Both arguments are inserted as markup; callers pass status_badge output and either esc output or
// a literal label.
std::string badge_card(const std::string& badge, const std::string& label_html) {
  return "<div class=\"risk-card\"><div>" + badge + "</div><p class=\"label\">" + label_html + "</p></div>\n";
}

// tag is written raw and must be a literal such as "ul" or "ol"; each item is escaped. An empty
// vector still yields an empty list element.
std::string item_list(const char* tag, const std::vector<std::string>& items) {
  std::string out = std::string("<") + tag + " class=\"list\">";
  for (const auto& item : items) out += "<li>" + esc(item) + "</li>";
  return out + "</" + tag + ">\n";
}

// The paragraph below a table cut at its row limit, or nothing.
std::string cut_paragraph(std::size_t shown, std::size_t total, std::string_view document) {
  // The document name is escaped and wrapped in code before cut_note builds the sentence; when
  // cut_note returns an empty string, nothing is appended. The leading newline keeps the paragraph
  // apart from the table markup before it.
  std::string note = pack::cut_note(shown, total, "<code>" + esc(document) + "</code>");
  return note.empty() ? "" : "\n<p class=\"muted\">" + note + "</p>";
}

// heading and note are inserted raw, so only literals belong here, and table must already be
// markup. An empty note drops its paragraph.
std::string table_section(std::string_view heading, std::string_view note, const std::string& table) {
  std::string out = "<section class=\"section\">\n<h2>" + std::string(heading) + "</h2>\n";
  if (!note.empty()) out += "<p class=\"muted\">" + std::string(note) + "</p>\n";
  return out + table + "\n</section>\n";
}

// Only the string values "missing" and "manifest_only" count as incomplete; a non-string or absent
// status reads as complete.
bool sbom_incomplete(const Json& sbom) {
  const Json& status = field(sbom, "status");
  return status.is_string() && (status == "missing" || status == "manifest_only");
}

// A failed SBOM run is as serious as missing vulnerability data, never green.
std::string_view sbom_tone(const Json& sbom) {
  const Json& status = field(sbom, "status");
  // Checked before sbom_incomplete, so "failed" gets high. "missing" and "manifest_only" get
  // medium. Every other status, including an absent or non-string one, falls to low.
  if (status.is_string() && status == "failed") return "high";
  return sbom_incomplete(sbom) ? "medium" : "low";
}

}  // namespace

// HTML escaping is delegated to core::markup_text in its html mode.
std::string esc(std::string_view text) { return core::markup_text(text, core::Markup::html); }

// Json values are first turned into display text with cell_text, then escaped like any string.
std::string esc(const Json& value) { return esc(cell_text(value)); }

// Lower-casing first makes "HIGH" and "High" both give "high". "Negligible" maps to "low", while
// "info" or an empty string give "unknown".
std::string severity_class(std::string_view severity) {
  std::string s = core::ascii_lower(severity);
  if (s == "critical" || s == "high" || s == "medium" || s == "low") return s;
  if (s == "negligible") return "low";
  return "unknown";
}

std::string severity_badge(const Json& severity) {
  // A blank severity is replaced by the word "unknown" before both the class lookup and the label,
  // so it renders class unknown with text UNKNOWN. Upper-casing happens before escaping; it
  // changes letters only, so the escaped characters are the same either way.
  std::string text_value = is_blank(severity) ? "unknown" : text(severity);
  return "<span class=\"badge " + severity_class(text_value) + "\">" + esc(ascii_upper(text_value)) + "</span>";
}

// The default tone "neutral" has no rule of its own in the stylesheet, so such a badge keeps the
// plain .status look.
std::string status_badge(const Json& value, std::string_view tone) {
  return "<span class=\"status " + esc(tone) + "\">" + esc(value) + "</span>";
}

std::string html_table(const std::vector<std::string>& headers, const Rows& rows, std::string_view empty_text,
                       const std::set<std::size_t>& raw_columns) {
  // With no rows, the headers are not written either; only the escaped empty_text paragraph
  // appears.
  if (rows.empty()) return "<p class=\"muted\">" + esc(empty_text) + "</p>";
  // A table wider than the page scrolls inside its own box, so a narrow
  // screen never has to scroll the whole page sideways.
  std::string out = "<div class=\"table-scroll\"><table><thead><tr>";
  for (const auto& h : headers) out += "<th>" + esc(h) + "</th>";
  out += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    out += "<tr>";
    // Each row writes as many cells as it holds. Indices listed in raw_columns go out as cell_text
    // without escaping, and all others through esc. The vulnerability section passes {0}, so the
    // badge markup in its first column renders as a badge rather than as visible tags.
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += "<td>";
      out += raw_columns.count(i) ? cell_text(row[i]) : esc(row[i]);
      out += "</td>";
    }
    out += "</tr>";
  }
  return out + "</tbody></table></div>";
}

Rows finding_rows(const Json& findings) {
  Rows rows;
  // Input that is not an array, null included, yields no rows rather than throwing.
  if (!findings.is_array()) return rows;
  // Built once and reused for every row whose source_target is empty.
  const Json not_specified = "not specified";
  for (const auto& f : findings) {
    const Json& source = field(f, "source_target");
    // Cell order must match the six headers used in vulnerability_section: badge markup (hence raw
    // column 0), package, version, vulnerability id, fixed version, then source.
    rows.push_back({severity_badge(field(f, "severity")), field(f, "package_name"), field(f, "version"),
                    field(f, "vulnerability_id"), fixed_version_cell(f),
                    is_empty_value(source) ? not_specified : source});
  }
  return rows;
}

namespace {

// 1. Cover.
void cover(std::string& out, const EvidenceView& view) {
  // Binding all twelve members by position gives each writer short names. A structured binding
  // must name exactly as many identifiers as EvidenceView has members, so adding or reordering a
  // member means changing every such line in this file. [[maybe_unused]] silences warnings for
  // names a section does not use.
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  out += "<section class=\"cover\">\n<div class=\"eyebrow\">Talvor buyer evidence pack</div>\n";
  out += "<h1>" + esc(product) + " " + esc(version) + "</h1>\n";
  out +=
      "<p class=\"subtitle\">Release evidence for restricted, offline and controlled software deployments. "
      "Generated locally from scanner outputs and structured for customer security review.</p>\n";
  out += "<div class=\"cover-meta\">\n";
  // Counts are read through stored_count and escaped, whatever form they are stored in. The
  // vulnerability card instead takes vulnerability_total from both vc and vulns.
  out += metric_card("cover-card", esc(stored_count(counts, "services")), "Services");
  out += metric_card("cover-card", esc(stored_count(counts, "ports")), "Exposed ports");
  out += metric_card("cover-card", esc(stored_count(counts, "excluded_files")), "Excluded files");
  out += metric_card("cover-card", esc(stored_count(sbom, "total_components")), "SBOM components");
  out += metric_card("cover-card", esc(vulnerability_total(vc, vulns)), "Vulnerabilities");
  // generated_at() is called while rendering, so each rendering carries its own time. The inline
  // colour keeps the note readable on the dark cover, where the .footer-note colour would be muted
  // grey.
  out += "</div>\n<p class=\"footer-note\" style=\"color:#d8f4f0\">Generated " + esc(generated_at()) +
         ". Scanner: " + esc(scanner_text(data)) + " " + esc(scanner_version_text(data)) + ".</p>\n</section>\n";
}

// 2. Executive summary.
void summary_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  out += "<section class=\"section\">\n<h2>Executive Summary</h2>\n";
  out +=
      "<div class=\"banner\">Local-first scan note: this pack was generated on the scanner machine. Source code does "
      "not leave the customer environment by default.</div>\n";
  // Each summary sentence is escaped into a paragraph of its own.
  for (const auto& sentence : executive_summary(product, version, counts, vc, sbom, diff)) {
    out += "<p>" + esc(sentence) + "</p>\n";
  }
  out += "<div class=\"cards\">\n";
  // shown_count receives the whole count record plus one of its members, and its result is
  // inserted without further escaping.
  out += metric_card("risk-card", shown_count(vc, vc.critical), "Critical findings");
  out += metric_card("risk-card", shown_count(vc, vc.high), "High findings");
  out += metric_card("risk-card", esc(stored_count(counts, "external_endpoints")), "Endpoint references");
  // The risk card shows risk_label as a status badge tinted by risk_tone, with the escaped
  // risk_text beneath it.
  out += badge_card(status_badge(risk.risk_label, risk.risk_tone), esc(risk.risk_text));
  out += "</div>\n</section>\n";
}

// 3. Proof and approval considerations.
void proof_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  // The split class sets the two lists side by side; the stylesheet stacks them into one column at
  // widths up to 860px.
  out += "<section class=\"section split\">\n<div>\n<h2>What This Pack Proves</h2>\n";
  out += item_list(
      "ul",
      {"The CLI can generate this evidence pack without the SaaS dashboard.",
       "The pack records detected services, exposed ports, environment variable names, endpoint references, "
       "dependency posture and vulnerability posture.",
       "Generated metadata and scanner/report artefacts include SHA-256 checksums so the receiver can verify covered "
       "evidence has not changed in transit.",
       "Standard dashboard upload is metadata-only and excludes source code, project files, raw scanner reports, full "
       "file inventories and release ZIPs.",
       "Update-diff evidence highlights deployment-relevant changes between release packs."});
  out += "</div>\n<div>\n<h2>Approval Considerations</h2>\n";
  // The approval points come from the diff; an empty result still leaves an empty list under the
  // heading.
  out += item_list("ul", diff_review_points(diff));
  out += "</div>\n</section>\n";
}

// 4 to 8. Deployment tables.
void deployment_tables(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  // The services and ports tables use the default "None detected." text and carry no cut note.
  out +=
      table_section("Services", "",
                    html_table({"Service", "Image", "Build context", "Ports"}, service_rows(field(data, "services"))));
  out += table_section("Ports", "", html_table({"Service", "Mapping", "Source"}, port_rows(field(data, "ports"))));
  // 160 is passed as the row limit; the cut paragraph below compares the rows kept with the full
  // environment list.
  Rows env_rows = environment_rows(field(data, "environment"), 160);
  const Json& env = field(data, "environment");
  for (std::size_t i = 0; i < env_rows.size(); ++i) {
    // Pairs row i with entry i of the same environment list, so rows and entries must stay in the
    // same order.
    const Json& captured = field(env[i], "value_captured");
    // An explicit boolean false reads "No"; any value that is not boolean false reads "Not
    // captured".
    env_rows[i].push_back(captured.is_boolean() && !captured.get<bool>() ? "No" : "Not captured");
  }
  out += table_section("Environment Variables",
                       "Names and sources only. Secret values are not captured in this evidence pack.",
                       html_table({"Name", "Source", "File", "Service", "Value captured"}, env_rows) +
                           cut_paragraph(env_rows.size(), list_field(data, "environment").size(), pack::ENVIRONMENT));
  const Rows excluded = excluded_rows(field(data, "excluded"));
  // The total for the cut note is the length of the excluded_files list inside the excluded map,
  // not the number of rows built.
  const std::size_t excluded_total = list_field(map_field(data, "excluded"), "excluded_files").size();
  out += table_section("Scanner Exclusions",
                       "Files intentionally excluded before local evidence summaries were generated. Default sensitive "
                       "exclusions include real environment files and key material; .env.example remains eligible for "
                       "variable-name detection.",
                       html_table({"Path", "Source", "Pattern"}, excluded, "No excluded files were detected.") +
                           cut_paragraph(excluded.size(), excluded_total, pack::EXCLUDED));
  Rows endpoints = endpoint_rows(field(data, "endpoints"));
  // Endpoint rows are cut here, after they are built. For example, 200 endpoints keep 160 rows,
  // and the note then compares 160 with 200.
  if (endpoints.size() > 160) endpoints.resize(160);
  out += table_section(
      "External Endpoints",
      "Potential endpoint references for reviewer triage. Context is redacted for common token/secret patterns.",
      html_table({"Term", "File", "Line", "Context"}, endpoints) +
          cut_paragraph(endpoints.size(), list_field(data, "endpoints").size(), pack::ENDPOINTS));
}

// 9. SBOM.
void sbom_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  const Json& sbom_status = field(sbom, "status");
  // has_status tells an absent status from a present one: an absent status shows "unknown", while
  // sbom_tone still gives it low.
  const bool has_status = sbom.is_object() && sbom.contains("status");
  out += "<section class=\"section\">\n<h2>SBOM Summary</h2>\n<div class=\"cards\">\n";
  out += metric_card("risk-card", esc(stored_count(sbom, "total_components")), "Total components");
  out += badge_card(status_badge(has_status ? sbom_status : Json("unknown"), sbom_tone(sbom)), "SBOM status");
  // Both cards count the entries of a map and format the number with std::to_string, so no
  // escaping is needed.
  out += metric_card("risk-card", std::to_string(entry_count(field(sbom, "ecosystem_counts"))), "Ecosystems");
  out += metric_card("risk-card", std::to_string(entry_count(field(sbom, "licence_counts"))), "Licence groups");
  out += "</div>\n";
  const Json& note = field(sbom, "note");
  // A supplied note takes precedence; the Syft hint appears only when there is no note and the
  // status is missing or manifest_only.
  if (!is_blank(note)) {
    out += "<p class=\"muted\">" + esc(note) + "</p>\n";
  } else if (sbom_incomplete(sbom)) {
    out += "<p class=\"muted\">Install Syft to generate a full CycloneDX SBOM.</p>\n";
  }
  const Rows components = component_rows(list_field(sbom, "components"));
  out += html_table({"Component", "Version", "Ecosystem", "Licence"}, components, "No component details supplied.");
  // The cut note compares the rows built with the length of the full components list.
  out += cut_paragraph(components.size(), list_field(sbom, "components").size(), pack::SBOM_SUMMARY);
  out += "\n</section>\n";
}

// 10. Vulnerabilities.
void vulnerability_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  out += "<section class=\"section\">\n<h2>Vulnerability Summary</h2>\n<div class=\"cards\">\n";
  out += metric_card("risk-card", shown_count(vc, vc.critical), "Critical");
  out += metric_card("risk-card", shown_count(vc, vc.high), "High");
  out += metric_card("risk-card", shown_count(vc, vc.medium), "Medium");
  out += metric_card("risk-card", shown_count(vc, vc.low), "Low");
  out += "</div>\n";
  // Rows come from top_findings, while the total comes from finding_total, so the note shows how
  // many of all findings the table lists.
  const Rows findings = finding_rows(top_findings(vulns));
  out += html_table({"Severity", "Package", "Version", "Vulnerability", "Fixed version", "Source"}, findings,
                    "No top vulnerability findings reported.", {0});
  out += cut_paragraph(findings.size(), finding_total(vulns), pack::VULN_SUMMARY);
  // The VEX subsection appears only when vex_rows returns rows; otherwise nothing is written, not
  // even an empty-table text.
  if (Rows rows = vex_rows(vulns); !rows.empty()) {
    out +=
        "\n<h3>VEX Statements</h3>\n<p class=\"muted\">Findings that OpenVEX statements apply to. Suppressed "
        "findings (not_affected, fixed) are left out of the counts and the table above; the vulnerability report "
        "keeps them as the scanner found them.</p>\n";
    out += html_table(VEX_HEADERS, rows);
  }
  out += "\n</section>\n";
}

// 11. Update diff.
void diff_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  // The note is fixed text and shows whether or not a diff is attached; without changes only the
  // empty text follows it.
  out += table_section(
      "Update Diff", "This section highlights changes between release packs when a diff is attached.",
      html_table({"Change", "Component"}, changed_component_rows(diff), "No component changes detected."));
}

// How the evidence was made.
void provenance_section(std::string& out, const EvidenceView& view) {
  // PROVENANCE_HEADING is also used for the Markdown heading, so both documents title this section
  // alike.
  out += "<section class=\"section\">\n<h2>" + std::string(PROVENANCE_HEADING) + "</h2>\n";
  out += item_list("ul", provenance_lines(view.pack, view.data));
  out += "</section>\n";
}

// 12. Integrity.
void integrity_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  out += "<section class=\"section\">\n<h2>Integrity And Checksums</h2>\n";
  out +=
      "<p class=\"muted\">SHA-256 checksums cover generated metadata, scanner reports, summaries, policy results and "
      "update diffs. Self-referential evidence exports and ZIP containers are excluded. Run <code>talvor checksums "
      "PACK_PATH --verify</code> against the received pack to detect changed or missing files.</p>\n";
  // Presence checks are used rather than field, so a stored file_count, even 0, wins over counting
  // the files: file_count 12 with 10 listed files shows 12.
  const bool has_count = checksums.is_object() && checksums.contains("file_count");
  const bool has_algorithm = checksums.is_object() && checksums.contains("algorithm");
  out += "<div class=\"cards\">\n";
  out += metric_card("risk-card",
                     has_count ? esc(checksums["file_count"]) : std::to_string(list_field(checksums, "files").size()),
                     "Files checksummed");
  // A missing algorithm shows "SHA-256", and the badge tone is always low.
  out += badge_card(status_badge(has_algorithm ? checksums["algorithm"] : Json("SHA-256"), "low"), "Hash algorithm");
  out += "</div>\n";
  const Rows files = checksum_rows(checksums);
  out += html_table({"File", "Category", "Size", "SHA-256"}, files, "No checksum manifest supplied.");
  // The note compares the checksum rows built with the length of the files list.
  out += cut_paragraph(files.size(), list_field(checksums, "files").size(), pack::CHECKSUMS);
  out += "\n</section>\n";
}

// 13, 14. Guides and next steps.
void guides_section(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  out += "<section class=\"section split\">\n<div>\n<h2>Install Guide</h2>\n";
  // The install guide is built from the scan data; the rollback guide takes no input, so it reads
  // the same in every pack.
  out += item_list("ol", generate_install_guide(data));
  out += "</div>\n<div>\n<h2>Rollback Guide</h2>\n";
  out += item_list("ol", generate_rollback_guide());
  out += "</div>\n</section>\n";
  out += "<section class=\"section split\">\n<div>\n<h2>Known Limitations</h2>\n";
  // Limitations come from the SBOM and vulnerability records; next actions from the counts, the
  // diff and the SBOM.
  out += item_list("ul", known_limitations(sbom, vulns));
  out += "</div>\n<div>\n<h2>Recommended Next Actions</h2>\n";
  out += item_list("ul", recommended_actions(vc, diff, sbom));
  out += "</div>\n</section>\n";
}

// 15. Appendix.
void appendix(std::string& out, const EvidenceView& view) {
  [[maybe_unused]] const auto& [pack, data, summary, counts, sbom, vulns, diff, checksums, product, version, vc, risk] =
      view;
  Rows artefacts;
  // Each artefact path is moved into a Json value, giving one-cell rows for a single-column table.
  for (auto& path : artifact_list(pack)) artefacts.push_back({Json(std::move(path))});
  out += table_section("Generated Artefacts Appendix", "", html_table({"Artefact"}, artefacts));
}

// The page's sections, in order.
using Section = void (*)(std::string& out, const EvidenceView& view);
// A new section needs both a writer with this signature and an entry here at the place it should
// appear on the page.
constexpr Section SECTIONS[] = {
    cover,        summary_section,    proof_section,     deployment_tables, sbom_section, vulnerability_section,
    diff_section, provenance_section, integrity_section, guides_section,    appendix};

}  // namespace

std::string html_document(const EvidenceView& view) {
  std::string out;
  // Reserving 64 KiB avoids repeated reallocations while sections append; the page can still grow
  // past it.
  out.reserve(64 * 1024);
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  // Product and version are escaped in the title just as in the body.
  out += "<title>Talvor Evidence Pack - " + esc(view.product) + " " + esc(view.version) + "</title>\n";
  out += "<style>";
  out += STYLESHEET;
  out += "</style>\n</head>\n<body>\n<main class=\"page\">\n";
  // Every section appends to the same string, in array order.
  for (Section section : SECTIONS) section(out, view);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

void write_html(const EvidenceView& view, const std::filesystem::path& output) {
  // The page is built in memory before write_file_atomic is called, so a throw while rendering
  // leaves output unwritten.
  core::write_file_atomic(output, html_document(view));
}

}  // namespace talvor::evidence
