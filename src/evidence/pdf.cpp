/*
 * Builds the evidence PDF and the update diff PDF as one ordered list of pdf::Block values, then
 * hands that list to pdf::write_pdf, which does all page layout. generate_pdf takes every value
 * from an EvidenceView and from the model's row builders and narrative functions, so any sentence
 * shared with the other documents comes from there. This file only chooses headers, column widths
 * in millimetres and row limits. Long tables go through cut_table, which adds pack::cut_note's
 * muted line after a table that shows fewer rows than exist.
 */
#include "evidence/pdf.hpp"

#include "core/errors.hpp"
#include "pack/diff.hpp"
#include "pack/layout.hpp"

namespace talvor::evidence {
namespace {

using pdf::Block;
using pdf::rgb;

// The layout cuts body cells to this many code points through TableStyle::max_cell_chars. Header
// cells are never cut.
constexpr std::size_t MAX_CELL_CHARS = 170;

// One single-cell row per entry.
Rows single_column(const core::Json& entries) {
  Rows rows;
  // Each entry keeps its JSON value, so cell_text later shows strings unchanged and other kinds in
  // text form.
  for (const auto& entry : entries) rows.push_back(Row{entry});
  return rows;
}

// Takes the rows by value, so a temporary from a row builder is moved in and trimmed. A list
// shorter than limit comes back unchanged.
Rows first(Rows rows, std::size_t limit) {
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

// Five cells per finding, in the column order of the Top Vulnerabilities table. fixed_version_cell
// turns an absent or empty fixed version into "not specified".
Rows pdf_finding_rows(const core::Json& findings) {
  Rows rows;
  for (const auto& f : findings) {
    rows.push_back(Row{field(f, "severity"), field(f, "package_name"), field(f, "version"),
                       field(f, "vulnerability_id"), fixed_version_cell(f)});
  }
  return rows;
}

// The number of entries in diff[map][list]. entry_count gives 0 for anything that is not a list or
// object, so a missing change map counts 0. Example: changed_ports.added with 3 entries gives 3.
std::int64_t sub_count(const core::Json& diff, std::string_view map, std::string_view list) {
  return static_cast<std::int64_t>(entry_count(list_field(map_field(diff, map), list)));
}

// Moves each block rather than copying it, keeping the given order.
void append(std::vector<Block>& blocks, std::vector<Block> more) {
  for (auto& block : more) blocks.push_back(std::move(block));
}

// Every section heading uses h2. Its keep_with_next makes the layout move it to a new page unless
// the next block's first line, or its header and first row, fit below it.
void heading(std::vector<Block>& blocks, const PdfStyles& styles, std::string text) {
  blocks.push_back(pdf::Paragraph{std::move(text), styles.at("h2")});
}

// A table cut at its row limit, then the muted line that says so; `total`
// is the number of rows there are, `document` the pack file that has them all.
void cut_table(std::vector<Block>& blocks, const PdfStyles& styles, const std::vector<std::string>& headers,
               const Rows& rows, const std::vector<double>& widths_mm, std::size_t total, std::string_view document) {
  // This is the table, or the muted "None detected." paragraph when the rows are empty.
  blocks.push_back(table_flowable(headers, rows, widths_mm));
  // pack::cut_note gets the shown count and the full count. An empty result adds no line.
  std::string note = pack::cut_note(rows.size(), total, std::string(document));
  if (!note.empty()) blocks.push_back(pdf::Paragraph{std::move(note), styles.at("muted")});
}

}  // namespace

PdfStyles pdf_styles() {
  // name, bold, size, leading, colour, alignment, space before and after,
  // keep with next (a heading is never left alone at the foot of a page).
  PdfStyles styles;
  styles["title"] = {"Title", true, 27, 32, rgb("#111827"), pdf::Align::centre, 0, 12, false};
  styles["subtitle"] = {"Subtitle", false, 11, 16, rgb("#475569"), pdf::Align::centre, 6, 14, false};
  // Only h2 and h3 keep with next. The layout takes the larger of the previous space after and
  // this space before. Example: a body paragraph (space after 0) followed by an h2 (space before
  // 12) leaves a 12-point gap.
  styles["h2"] = {"H2", true, 15, 19, rgb("#0f172a"), pdf::Align::left, 12, 7, true};
  styles["h3"] = {"H3", true, 11, 14, rgb("#0f172a"), pdf::Align::left, 8, 5, true};
  styles["body"] = {"Body", false, 8.6, 12, rgb("#1f2937"), pdf::Align::left, 6, 0, false};
  styles["muted"] = {"Muted", false, 8, 11, rgb("#64748b"), pdf::Align::left, 6, 0, false};
  return styles;
}

Block table_flowable(const std::vector<std::string>& headers, const Rows& rows, const std::vector<double>& widths_mm) {
  if (rows.empty()) {
    // Built on the first empty table and reused afterwards. The language makes this one-time
    // initialisation thread-safe.
    static const PdfStyles styles = pdf_styles();
    return pdf::Paragraph{"None detected.", styles.at("muted")};
  }
  pdf::Table table;
  table.header = headers;
  table.rows.reserve(rows.size());
  for (const Row& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    // cell_text shows null as an empty cell, not as "None".
    for (const auto& value : row) cells.push_back(cell_text(value));
    table.rows.push_back(std::move(cells));
  }
  // Converts millimetres to points. An empty widths_mm leaves widths empty, and the layout then
  // splits the frame width equally among the header's columns.
  for (double mm : widths_mm) table.widths.push_back(mm * pdf::MM);
  pdf::TableStyle& s = table.style;
  s.font_size = 7.2;
  s.leading = 8.6;
  s.header_background = rgb("#e8eef6");
  s.header_text = rgb("#334155");
  s.body_text = rgb("#000000");
  s.row_backgrounds = {rgb("#ffffff"), rgb("#f8fafc")};
  s.grid_width = 0.25;
  s.grid_colour = rgb("#d8dee8");
  s.max_cell_chars = MAX_CELL_CHARS;
  return table;
}

std::vector<Block> bullet_list(const std::vector<std::string>& items, const PdfStyles& styles) {
  // Paragraph text is never read as markup, so nothing needs escaping.
  std::vector<Block> blocks;
  blocks.reserve(items.size());
  // The third member set to true makes the layout indent the text and draw a round bullet before
  // its first line.
  for (const auto& item : items) blocks.push_back(pdf::Paragraph{item, styles.at("body"), true});
  return blocks;
}

// One block list in page order, so the code reads as the document does; each
// section is a heading and one or two calls.
void generate_pdf(const EvidenceView& view, const std::filesystem::path& output) {
  // Built once per document and shared by every section below.
  const PdfStyles styles = pdf_styles();
  // The binding is positional, so the twelve names must follow EvidenceView's member order. If
  // they do not, the names attach to the wrong members without any error.
  const auto& [pack, evidence_data, summary, counts, sbom, vulnerabilities, diff, checksums, product, version,
               vuln_counts, posture] = view;

  std::vector<Block> blocks;
  // Cover page.
  blocks.push_back(pdf::Space{38 * pdf::MM});
  blocks.push_back(pdf::Paragraph{"Talvor Evidence Pack", styles.at("title")});
  blocks.push_back(pdf::Paragraph{product + " " + version, styles.at("subtitle")});
  blocks.push_back(pdf::Paragraph{"Buyer-facing release evidence for restricted and offline software deployments.",
                                  styles.at("subtitle")});
  // One summary row. vulnerability_total shows "Not assessed" instead of a count when the scan did
  // not finish.
  blocks.push_back(
      table_flowable({"Services", "Ports", "SBOM Components", "Vulnerabilities"},
                     {Row{stored_count(counts, "services"), stored_count(counts, "ports"),
                          stored_count(sbom, "total_components"), vulnerability_total(vuln_counts, vulnerabilities)}},
                     {35, 35, 48, 40}));
  blocks.push_back(pdf::Space{12});
  blocks.push_back(pdf::Paragraph{"Generated locally. Source code does not leave the customer environment by default.",
                                  styles.at("muted")});
  // Starts the sections on a new page. The layout ignores a break on a page that is still empty.
  blocks.push_back(pdf::PageBreak{});

  heading(blocks, styles, "Executive Summary");
  append(blocks, bullet_list(executive_summary(product, version, counts, vuln_counts, sbom, diff), styles));

  heading(blocks, styles, "Risk Cards");
  // shown_count turns both severity counts into "Not assessed" when the scan did not finish, so an
  // unfinished scan never shows as zero.
  blocks.push_back(
      table_flowable({"Critical", "High", "Endpoints", "Posture"},
                     {Row{shown_count(vuln_counts, vuln_counts.critical), shown_count(vuln_counts, vuln_counts.high),
                          stored_count(counts, "external_endpoints"), posture.risk_label + ": " + posture.risk_text}},
                     {25, 25, 30, 90}));

  heading(blocks, styles, "What This Pack Proves");
  append(blocks,
         bullet_list({"The pack can be generated locally without a SaaS connection.",
                      "Deployment evidence covers services, ports, environment variable names, endpoints, dependencies "
                      "and vulnerabilities.",
                      "Generated metadata and scanner/report artefacts include SHA-256 checksums for receiver-side "
                      "integrity verification.",
                      "Standard dashboard upload is metadata-only and excludes source code, raw reports, file "
                      "inventories and release ZIPs.",
                      "Update-diff evidence highlights release-to-release changes."},
                     styles));

  heading(blocks, styles, "Approval Considerations");
  append(blocks, bullet_list(diff_review_points(diff), styles));

  heading(blocks, styles, "Services");
  blocks.push_back(table_flowable({"Service", "Image", "Build", "Ports"},
                                  service_rows(list_field(evidence_data, "services")), {30, 45, 35, 55}));

  heading(blocks, styles, "Ports");
  blocks.push_back(
      table_flowable({"Service", "Mapping", "Source"}, port_rows(list_field(evidence_data, "ports")), {45, 45, 75}));

  heading(blocks, styles, "Environment Variables");
  const core::Json& environment = list_field(evidence_data, "environment");
  // At most 90 rows are shown, with the full record count for the note. Example: 120 records show
  // 90 rows, then the cut note is built from 90 and 120.
  cut_table(blocks, styles, {"Name", "Source", "File", "Service"}, environment_rows(environment, 90), {45, 45, 55, 25},
            environment.size(), pack::ENVIRONMENT);

  heading(blocks, styles, "Scanner Exclusions");
  blocks.push_back(pdf::Paragraph{"Files intentionally excluded before local evidence summaries were generated.",
                                  styles.at("muted")});
  const core::Json& excluded = map_field(evidence_data, "excluded");
  // The total comes from excluded_files, the list that excluded_rows reads, so the note compares
  // like with like.
  cut_table(blocks, styles, {"Path", "Source", "Pattern"}, excluded_rows(excluded, 60), {75, 40, 55},
            list_field(excluded, "excluded_files").size(), pack::EXCLUDED);

  heading(blocks, styles, "External Endpoints");
  const core::Json& endpoints = list_field(evidence_data, "endpoints");
  // endpoint_rows has no limit parameter, so first trims its result to 90 rows.
  cut_table(blocks, styles, {"Term", "File", "Line", "Context"}, first(endpoint_rows(endpoints), 90), {24, 42, 15, 88},
            endpoints.size(), pack::ENDPOINTS);

  heading(blocks, styles, "SBOM Summary");
  const core::Json& components = list_field(sbom, "components");
  // Overrides component_rows' default limit of 24 with 40.
  cut_table(blocks, styles, {"Component", "Version", "Ecosystem", "Licence"}, component_rows(components, 40),
            {60, 35, 35, 38}, components.size(), pack::SBOM_SUMMARY);

  heading(blocks, styles, "Top Vulnerabilities");
  // top_findings yields at most 20 findings. finding_total gives the full count, so the note
  // appears when the summary counts more findings than the table shows.
  cut_table(blocks, styles, {"Severity", "Package", "Version", "ID", "Fixed"},
            pdf_finding_rows(top_findings(vulnerabilities)), {25, 42, 25, 48, 30}, finding_total(vulnerabilities),
            pack::VULN_SUMMARY);
  // The VEX heading and table appear only when some finding has a VEX statement, so no empty VEX
  // section is printed.
  if (Rows rows = vex_rows(vulnerabilities); !rows.empty()) {
    heading(blocks, styles, "VEX Statements");
    blocks.push_back(
        pdf::Paragraph{"Suppressed findings (not_affected, fixed) are left out of the counts and the "
                       "table above; the vulnerability report keeps them as the scanner found them.",
                       styles.at("muted")});
    // Nine widths for the nine VEX_HEADERS, adding up to 170 mm like the single-column tables.
    blocks.push_back(table_flowable(VEX_HEADERS, rows, {14, 24, 20, 13, 19, 13, 35, 16, 16}));
  }

  heading(blocks, styles, "Changed Components");
  blocks.push_back(table_flowable({"Change", "Component"}, changed_component_rows(diff), {30, 140}));

  heading(blocks, styles, PROVENANCE_HEADING);
  append(blocks, bullet_list(provenance_lines(pack, evidence_data), styles));

  heading(blocks, styles, "Integrity And Checksums");
  blocks.push_back(pdf::Paragraph{
      "SHA-256 checksums cover generated metadata and scanner/report artefacts. Evidence exports and ZIP "
      "containers are excluded. Verify with: talvor checksums PACK_PATH --verify.",
      styles.at("muted")});
  const core::Json& checksum_map = map_field(evidence_data, "checksums");
  // Only the first 30 checksum entries are shown. files gives the total for the note.
  cut_table(blocks, styles, {"File", "Category", "Size", "SHA-256"}, checksum_rows(checksum_map, 30), {48, 33, 18, 70},
            list_field(checksum_map, "files").size(), pack::CHECKSUMS);

  heading(blocks, styles, "Install Guide");
  append(blocks, bullet_list(generate_install_guide(evidence_data), styles));
  heading(blocks, styles, "Rollback Guide");
  append(blocks, bullet_list(generate_rollback_guide(), styles));
  heading(blocks, styles, "Known Limitations");
  append(blocks, bullet_list(known_limitations(sbom, vulnerabilities), styles));
  heading(blocks, styles, "Recommended Next Actions");
  append(blocks, bullet_list(recommended_actions(vuln_counts, diff, sbom), styles));

  heading(blocks, styles, "Generated Artefacts Appendix");
  Rows artefacts;
  // Paths are moved into single-cell rows, keeping artifact_list's sorted order.
  for (auto& path : artifact_list(pack)) artefacts.push_back(Row{std::move(path)});
  blocks.push_back(table_flowable({"Artefact"}, artefacts, {170}));

  // Renders the whole list in memory and only then writes the file, so a rendering error throws
  // before output is touched.
  pdf::write_pdf(blocks, output);
}

void generate_update_diff_pdf(const pack::Pack& pack, const std::filesystem::path& output) {
  const core::Json* read = evidence_document(pack, pack::DIFF);
  // A missing document is treated as an empty object, so one test below rejects both a missing and
  // an empty diff.
  const core::Json diff = read ? *read : core::Json::object();
  if (diff.empty()) throw core::ValueError("No " + std::string(pack::DIFF) + " found in " + pack.given.string());
  const PdfStyles styles = pdf_styles();

  std::vector<Block> blocks;
  blocks.push_back(pdf::Paragraph{"Talvor Update Diff Report", styles.at("title")});
  blocks.push_back(
      pdf::Paragraph{"Release-to-release change evidence for security and operations review.", styles.at("subtitle")});
  // The sum of added and removed entries of one change map. Example: changed_ports with 2 added
  // and 1 removed gives 3.
  auto both = [&](std::string_view map) { return sub_count(diff, map, "added") + sub_count(diff, map, "removed"); };
  blocks.push_back(table_flowable(
      {"New services", "Port changes", "Env var changes", "Endpoint changes", "Component changes"},
      {Row{static_cast<std::int64_t>(entry_count(list_field(diff, "new_services"))), both("changed_ports"),
           both("changed_env_vars"), both("changed_endpoints"), both("changed_components")}},
      {32, 34, 34, 36, 36}));
  heading(blocks, styles, "Approval Considerations");
  append(blocks, bullet_list(diff_review_points(diff), styles));

  struct Section {
    const char* heading;
    const char* map;  // nullptr: a top-level list
    const char* list;
  };
  // Sections print in this order. A null map reads a list at the top level of the diff.
  static constexpr Section SECTIONS[] = {
      {"New services", nullptr, "new_services"},
      {"Removed services", nullptr, "removed_services"},
      {"Added ports", "changed_ports", "added"},
      {"Removed ports", "changed_ports", "removed"},
      {"Added environment variables", "changed_env_vars", "added"},
      {"Removed environment variables", "changed_env_vars", "removed"},
      {"Added endpoints", "changed_endpoints", "added"},
      {"Removed endpoints", "changed_endpoints", "removed"},
      {"Changed components added", "changed_components", "added"},
      {"Changed components removed", "changed_components", "removed"},
      {"New vulnerabilities", "changed_vulnerabilities", "new"},
      {"Resolved vulnerabilities", "changed_vulnerabilities", "resolved"},
  };
  // A non-empty result replaces both vulnerability sections with one heading and one sentence
  // carrying that text.
  const std::string not_comparable = pack::vulnerability_comparison(diff);
  for (const Section& section : SECTIONS) {
    // Both vulnerability sections are skipped here. The paragraph is written only for "new", so it
    // appears once.
    if (!not_comparable.empty() && section.map && std::string_view(section.map) == "changed_vulnerabilities") {
      if (std::string_view(section.list) == "new") {
        heading(blocks, styles, "Vulnerability changes");
        blocks.push_back(pdf::Paragraph{"Vulnerability changes: " + not_comparable + ".", styles.at("body")});
      }
      continue;
    }
    const core::Json& entries =
        section.map ? list_field(map_field(diff, section.map), section.list) : list_field(diff, section.list);
    heading(blocks, styles, section.heading);
    // Every section is printed even when empty, showing "None detected." under its heading.
    blocks.push_back(table_flowable({"Change detail"}, single_column(entries), {170}));
  }

  pdf::write_pdf(blocks, output);
}

}  // namespace talvor::evidence
