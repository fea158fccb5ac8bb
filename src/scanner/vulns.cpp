/*
 * Runs grype over the scan's SBOM or the project directory and condenses its JSON report into the
 * vulnerability summary, written as JSON and Markdown together with the OpenVEX document of the
 * statements that applied. run_grype_scan writes the raw report, or a placeholder when there is no
 * usable report. It then calls summarize_grype_document, which sorts findings, attaches the VEX
 * statement chosen by vex_for_match to each one, and counts matches before and after suppression.
 * write_summary_files writes the summary and its rendering, and writes or removes the VEX file to
 * match the statements applied. threshold_failed later reads such a summary, through the pack
 * helpers, to decide the --fail-on gate.
 */
#include "scanner/vulns.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "core/unicode.hpp"
#include "pack/layout.hpp"
#include "pack/scan_status.hpp"
#include "scanner/provenance.hpp"
#include "scanner/tools.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::field;
using core::is_falsy;
using core::Json;
using core::map_field;

namespace {

// The severity text is lower-cased before comparison. A missing, falsy or unknown severity goes to
// the last entry of SEVERITIES, so every match is counted in some slot.
std::size_t severity_index(const Json& raw) {
  if (is_falsy(raw)) return SEVERITIES.size() - 1;
  std::string name = core::to_lower(core::text_form(raw));
  for (std::size_t i = 0; i < SEVERITIES.size(); ++i) {
    if (name == SEVERITIES[i]) return i;
  }
  return SEVERITIES.size() - 1;
}

// Keeps the report file a valid document with no matches even when grype produced none.
Json placeholder_report(const std::string& status, const std::string& error) {
  return {{"error", error}, {"matches", Json::array()}, {"status", status}};
}

// Grype's standard output parsed, when it is a JSON document whose top level
// is an object. A first character other than "{" settles it without a parse.
std::optional<Json> parse_object_report(const std::string& text) {
  // Output such as a table, or empty output, is settled here without running the parser. A
  // top-level array is parsed but still gives nullopt.
  auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  try {
    Json doc = core::parse_json(text);
    if (doc.is_object()) return doc;
  } catch (const core::ValueError&) {
  }
  return std::nullopt;
}

void write_summary_files(const fs::path& output, const Json& summary,
                         const std::vector<const VexStatement*>& applied = {}) {
  // The JSON summary is written first, then its Markdown, then the VEX file or its removal.
  core::write_json(output / pack::VULN_SUMMARY, summary);
  core::write_file_atomic(output / pack::VULN_SUMMARY_MD, render_vulnerability_markdown(summary));
  // The statements that applied travel with the pack; a document of an
  // earlier scan into the same directory must not outlive its findings.
  std::error_code ec;
  // The missing-grype path passes no statements, so it also removes any earlier VEX file. ec keeps
  // an absent file from throwing.
  if (applied.empty()) {
    fs::remove(output / pack::VEX, ec);
  } else {
    // The document is issued at the current UTC time. Its @id depends only on the statements, so
    // only the timestamp differs between runs.
    core::write_json(output / pack::VEX, openvex_document(applied, core::utc_iso()));
  }
}

// What the documents show of a finding that a VEX statement applies to.
Json vex_entry(const Json& finding, const VexStatement& s, std::size_t finding_index, std::size_t match_index) {
  // A key that is absent, or whose value is not a string, is shown as null.
  auto optional_text = [&](const char* key) {
    const Json& v = field(s.statement, key);
    return v.is_string() ? v : Json(nullptr);
  };
  // finding_index is the position in the sorted findings list. match_index is the position in
  // grype's matches array, counting entries that were skipped as non-objects.
  return {{"finding_index", finding_index},
          {"match_index", match_index},
          {"vulnerability_id", field(finding, "vulnerability_id")},
          {"package_name", field(finding, "package_name")},
          {"version", field(finding, "version")},
          {"severity", field(finding, "severity")},
          {"suppressed", vex_suppresses(s.status)},
          {"status", s.status},
          {"statement_vulnerability", field(map_field(s.statement, "vulnerability"), "name")},
          {"justification", optional_text("justification")},
          {"impact_statement", optional_text("impact_statement")},
          {"action_statement", optional_text("action_statement")},
          {"author", s.author},
          {"timestamp", s.timestamp}};
}

}  // namespace

// Each fix version is turned into text. A missing or non-array list gives an empty vector, which
// the summary shows as null.
std::vector<std::string> fixed_versions(const Json& match) {
  std::vector<std::string> out;
  const Json& versions = field(map_field(map_field(match, "vulnerability"), "fix"), "versions");
  if (!versions.is_array()) return out;
  for (const auto& v : versions) out.push_back(core::text_form(v));
  return out;
}

// A file that is missing, empty or has an unreadable size gives an empty object, and so zero
// counts. No VEX statements are applied on this path.
Json summarize_grype_report(const fs::path& path, const std::string& status, const std::optional<std::string>& error) {
  std::error_code ec;
  Json doc = Json::object();
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec) {
    doc = core::read_json_file(path, Json{{"matches", Json::array()}});
  }
  return summarize_grype_document(doc, status, error);
}

Json summarize_grype_document(const Json& report, const std::string& status, const std::optional<std::string>& error,
                              const VexStatements& vex, std::vector<const VexStatement*>* applied) {
  std::array<long long, SEVERITIES.size()> counts{};
  struct Entry {
    std::size_t severity;
    std::string id;
    Json finding;
    std::size_t match_index;
    const VexStatement* statement;
  };
  std::vector<Entry> entries;

  const Json& matches = field(report, "matches");
  if (matches.is_array()) {
    entries.reserve(matches.size());
    for (std::size_t match_index = 0; match_index < matches.size(); ++match_index) {
      const Json& match = matches[match_index];
      // A non-object match is skipped, but match_index still advances, so later indexes keep
      // pointing into grype's array.
      if (!match.is_object()) continue;
      const Json& vuln = map_field(match, "vulnerability");
      const Json& artifact = map_field(match, "artifact");
      std::size_t sev = severity_index(field(vuln, "severity"));
      // Counts include every match, even those a statement will suppress; suppression is counted
      // separately, in `kept`.
      ++counts[sev];
      std::vector<std::string> fixes = fixed_versions(match);
      // Versions ["1.2.3", "1.3.0"] become "1.2.3, 1.3.0"; no versions give null.
      Json fixed = fixes.empty() ? Json(nullptr) : Json(core::join(fixes, ", "));
      const Json& purl = field(artifact, "purl");
      const Json& locations = field(artifact, "locations");
      // The first truthy value of purl, then locations, then the artifact type.
      const Json& source_target = !is_falsy(purl) ? purl : (!is_falsy(locations) ? locations : field(artifact, "type"));
      const Json& id = field(vuln, "id");
      entries.push_back({sev, core::text_form(id),
                         Json{{"package_name", field(artifact, "name")},
                              {"version", field(artifact, "version")},
                              {"vulnerability_id", id},
                              {"severity", SEVERITIES[sev]},
                              {"fixed_version", std::move(fixed)},
                              {"source_target", source_target}},
                         match_index, vex_for_match(vex, match)});
    }
  }
  // Order follows SEVERITIES, then the id as text. Because the sort is stable, matches with equal
  // severity and id keep grype's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.id < b.id;
  });

  Json counts_json = Json::object();
  long long total = 0;
  for (std::size_t i = 0; i < SEVERITIES.size(); ++i) {
    counts_json[SEVERITIES[i]] = counts[i];
    total += counts[i];
  }
  Json findings = Json::array(), top = Json::array(), vex_applied = Json::array();
  // `kept` starts as a copy of the full counts and loses one for each suppressed finding. For
  // example, three high matches with one not_affected statement give high 3 in the main counts,
  // high 2 under vex, and suppressed_total 1.
  auto kept = counts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.statement) {
      vex_applied.push_back(vex_entry(e.finding, *e.statement, i, e.match_index));
      if (vex_suppresses(e.statement->status)) --kept[e.severity];
      // One pointer is pushed per annotated finding, so a statement can appear several times.
      // openvex_document keeps each statement once.
      if (applied) applied->push_back(e.statement);
    }
    // The top 20 are simply the first 20 after sorting, suppressed ones included.
    if (top.size() < 20) top.push_back(e.finding);
    findings.push_back(std::move(e.finding));
  }
  Json summary = {{"status", status},
                  {"error", error ? Json(*error) : Json(nullptr)},
                  {"vulnerability_counts", std::move(counts_json)},
                  {"total_vulnerabilities", total},
                  {"top_20_findings", std::move(top)},
                  {"findings", std::move(findings)}};
  // The vex block appears whenever any statement applied, even if none of them suppressed
  // anything; suppressed_total is then 0.
  if (!vex_applied.empty()) {
    Json kept_json = Json::object();
    long long kept_total = 0;
    for (std::size_t i = 0; i < SEVERITIES.size(); ++i) {
      kept_json[SEVERITIES[i]] = kept[i];
      kept_total += kept[i];
    }
    summary["vex"] = {{"applied", std::move(vex_applied)},
                      {"suppressed_total", total - kept_total},
                      {"vulnerability_counts", std::move(kept_json)},
                      {"total_vulnerabilities", kept_total}};
  }
  return summary;
}

namespace {

// A value of the scanner's report in Markdown text.
std::string md(const Json& value) { return core::markdown_text(core::text_form(value)); }
// Wraps a report value as inline code; md, just above, escapes a value as plain Markdown text.
std::string code(const Json& value) { return core::markdown_code(core::text_form(value)); }

}  // namespace

// A missing severity count is shown as "0".
std::string render_vulnerability_markdown(const Json& summary) {
  const Json& counts = map_field(summary, "vulnerability_counts");
  auto count = [&](const char* severity) {
    const Json& v = field(counts, severity);
    return v.is_null() ? std::string("0") : core::text_form(v);
  };
  std::vector<std::string> lines = {
      "# Vulnerability Summary",
      "",
      "- Status: " + code(field(summary, "status")),
      "- Total vulnerabilities: " + core::text_form(field(summary, "total_vulnerabilities")),
      "- Critical: " + count("critical"),
      "- High: " + count("high"),
      "- Medium: " + count("medium"),
      "- Low: " + count("low")};
  const Json& error = field(summary, "error");
  if (!is_falsy(error)) {
    // The error text is trimmed and cut to 2000 code points before escaping, so a long tool log
    // cannot swell the Markdown.
    std::string text = error.is_string() ? error.get<std::string>() : core::text_form(error);
    lines.insert(lines.end(), {"", "## Error", "", core::markdown_text(core::cut_code_points(core::trim(text), 2000))});
  }
  lines.insert(lines.end(), {"", "## Top Findings", ""});
  const Json& top = field(summary, "top_20_findings");
  if (!top.is_array() || top.empty()) {
    lines.push_back("- None.");
  } else {
    for (const auto& f : top) {
      const Json& fixed = field(f, "fixed_version");
      lines.push_back("- " + md(field(f, "severity")) + " " + code(field(f, "vulnerability_id")) + " in " +
                      code(field(f, "package_name")) + " " + md(field(f, "version")) +
                      " fixed: " + (is_falsy(fixed) ? std::string("not specified") : md(fixed)));
    }
  }
  // Findings that VEX statements apply to, apart: suppressed ones stay in
  // the counts above, as grype found them.
  const Json& vex = pack::vex_entries(summary);
  // The section appears only when the summary has VEX entries.
  if (!vex.empty()) {
    lines.insert(lines.end(), {"", "## VEX Statements", ""});
    for (const auto& entry : vex) {
      lines.push_back("- " + md(field(entry, "severity")) + " `" + md(field(entry, "vulnerability_id")) + "` in `" +
                      md(field(entry, "package_name")) + "` " + md(field(entry, "version")) + ": " +
                      (field(entry, "suppressed") == true ? "suppressed" : "not suppressed") + " (" +
                      core::markdown_text(pack::vex_reason(entry)) + ")");
    }
  }
  // The joined lines end with a final newline.
  return core::join(lines, "\n") + "\n";
}

ToolStepResult run_grype_scan(const fs::path& root, const fs::path& output, const std::string& sbom_status,
                              const std::vector<std::string>& exclude_patterns, const VexStatements& vex) {
  // The security directory is created before any of the writes below.
  fs::create_directories(output / pack::SECURITY_DIR);
  const fs::path report = output / pack::VULN_REPORT;
  const fs::path sbom_file = output / "sbom" / "sbom.cyclonedx.json";

  ToolStepResult result;
  // Without grype on PATH, the command stays empty and the step is reported as missing. The
  // placeholder report and a zero-count summary are still written, and writing with no statements
  // removes an earlier VEX file.
  if (!core::find_executable("grype")) {
    result.status = "missing";
    result.error = GRYPE_MISSING_ERROR;
    core::write_json(report, placeholder_report("missing", GRYPE_MISSING_ERROR));
    result.summary = summarize_grype_report(report, result.status, result.error);
    write_summary_files(output, result.summary);
    return result;
  }

  std::error_code ec;
  std::vector<std::string> command;
  // The SBOM is used only when the SBOM step succeeded and its file exists. On this path no
  // exclusion arguments are passed.
  if (sbom_status == "ok" && fs::exists(sbom_file, ec)) {
    command = {"grype", "sbom:" + sbom_file.string(), "-o", "json"};
  } else {
    // No usable SBOM: grype reads the directory, under the scan's exclusions.
    command = {"grype", "dir:" + root.string()};
    for (auto& arg : tool_exclude_args(exclude_patterns)) command.push_back(std::move(arg));
    command.push_back("-o");
    command.push_back("json");
  }
  // Uses the default tool time-out, unless the environment variable overrides it.
  ToolRun run = run_tool(command);
  result.status = run.status;
  result.command = std::move(command);
  std::optional<Json> doc;
  if (run.status == "ok") {
    doc = parse_object_report(run.stdout_text);
    // Exit 0 without a report (a table printed under a .json name, say) is
    // no scan: it must not read as "ok, 0 vulnerabilities".
    if (!doc) {
      result.status = "failed";
      result.error = GRYPE_NOT_JSON_ERROR;
    }
  } else {
    // A failed or missing run takes its error from grype's redacted output, or "Grype failed."
    // when grype printed nothing.
    result.error = tool_error_text(run, "Grype failed.");
  }
  if (doc) {
    // A report that parses is written exactly as grype printed it, not re-serialised.
    core::write_file_atomic(report, run.stdout_text);
  } else {
    // error is always set here: `doc` is empty only after a non-ok run or a failed parse, and both
    // branches above set it.
    core::write_json(report, placeholder_report("failed", *result.error));
  }
  // The report text is no longer needed once written, and a large report is dropped here.
  run.stdout_text = std::string();
  // database_built is filled only from a parsed report and otherwise stays null.
  if (doc) result.database_built = vulnerability_db_built(*doc);
  std::vector<const VexStatement*> applied;
  // Without a report, the summary carries the failed status with zero counts and no VEX block.
  result.summary = summarize_grype_document(doc ? *doc : Json::object(), result.status, result.error, vex, &applied);
  write_summary_files(output, result.summary, applied);
  return result;
}

// An absent or empty threshold means no gate. Otherwise the value, lower-cased, must be one of
// FAIL_ON_ORDER, and the error lists the accepted names.
void check_fail_on(const std::optional<std::string>& fail_on) {
  if (!fail_on || fail_on->empty()) return;
  const std::string threshold = core::to_lower(*fail_on);
  if (std::find(FAIL_ON_ORDER.begin(), FAIL_ON_ORDER.end(), threshold) != FAIL_ON_ORDER.end()) return;
  throw core::ValueError("Unsupported severity threshold '" + *fail_on + "'. Use one of: " +
                         core::join(std::vector<std::string>(FAIL_ON_ORDER.begin(), FAIL_ON_ORDER.end()), ", ") + ".");
}

std::pair<bool, std::string> threshold_failed(const Json& vulnerability_summary,
                                              const std::optional<std::string>& fail_on) {
  check_fail_on(fail_on);
  if (!fail_on || fail_on->empty()) return {false, ""};
  const std::string threshold = core::to_lower(*fail_on);
  // The loop below runs from the start of FAIL_ON_ORDER up to and including this entry, hence end
  // + 1.
  auto end = std::find(FAIL_ON_ORDER.begin(), FAIL_ON_ORDER.end(), threshold);
  // A gate that was asked for never passes without vulnerability data.
  const std::string status = pack::vulnerability_scan_status(vulnerability_summary);
  // Any status other than SCAN_OK fails a requested gate, and the message names that status.
  if (status != pack::SCAN_OK) {
    return {true, "Policy threshold failed for --fail-on " + threshold + ": vulnerability scan " + status + "."};
  }
  // Findings that VEX statements suppressed are accepted risk, not failures.
  const Json& counts = pack::effective_vulnerability_counts(vulnerability_summary);
  // Null counts are allowed: every field then reads as null, the total stays 0, and the gate
  // passes.
  if (!counts.is_null() && !counts.is_object()) {
    throw core::ValueError("Vulnerability summary field vulnerability_counts is not an object.");
  }
  std::vector<std::string> rendered;
  double total = 0;
  for (auto it = FAIL_ON_ORDER.begin(); it != end + 1; ++it) {
    const Json& count = field(counts, *it);
    // A severity missing from the counts is skipped, not read as an error.
    if (count.is_null()) continue;
    if (!count.is_number()) {
      throw core::ValueError(std::string("Vulnerability count for ") + *it +
                             " is not a number: " + core::text_form(count));
    }
    double value = count.get<double>();
    total += value;
    // For example, with the threshold at the third entry and counts of 0, 2 and 1 for the first
    // three entries, the total is 3. The message lists only the two non-zero entries, as
    // name=count.
    if (value != 0) rendered.push_back(std::string(*it) + "=" + core::text_form(count));
  }
  // The gate passes only when every counted severity up to the threshold is 0.
  if (total == 0) return {false, ""};
  return {true, "Policy threshold failed for --fail-on " + threshold + ": " + core::join(rendered, ", ") + "."};
}

}  // namespace talvor::scanner
