/*
 * Checks how a Grype JSON report becomes a summary, and how that summary is used. Each test writes
 * report files into a temporary directory, or reads corpus files, and passes them to
 * summarize_grype_report. It then checks the per-severity counts, the sort order, the fields of
 * each finding and the top-20 slice. Summaries built by hand then drive
 * render_vulnerability_markdown and the threshold_failed policy gate, so those two are tested
 * apart from the file reading.
 */
#include "scanner/vulns.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text_form.hpp"
#include "support/support.hpp"

namespace talvor {
namespace {

using core::Json;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Builds one match entry; a null severity or fix is left out of the vulnerability object entirely,
// so tests can model absent fields, and the artifact defaults to an empty object.
Json match(const std::string& id, const Json& severity, const Json& artifact = Json::object(),
           const Json& fix = nullptr) {
  Json vuln = {{"id", id}};
  if (!severity.is_null()) vuln["severity"] = severity;
  if (!fix.is_null()) vuln["fix"] = fix;
  return {{"vulnerability", vuln}, {"artifact", artifact}};
}

TEST(Vulns, SeverityNormalisationSortAndSourceTarget) {
  TempDir dir;
  // Covers mixed-case severities, an empty and a null severity, a bare string, and an entry whose
  // vulnerability and artifact are not objects; "info", "", null and that odd entry all land in
  // unknown.
  Json matches = Json::array({
      match("CVE-2", "Critical", {{"name", "a"}, {"version", "1"}, {"purl", "pkg:npm/a@1"}},
            {{"versions", {"1.1", 2}}}),
      match("CVE-9", "HIGH", {{"name", "b"}, {"purl", ""}, {"locations", {{{"path", "/x"}}}}, {"type", "npm"}}),
      match("CVE-1", "Critical", {{"name", "c"}, {"locations", Json::array()}, {"type", "deb"}}),
      match("CVE-5", "info"),
      match("CVE-4", "Negligible"),
      match("CVE-3", ""),
      match("CVE-0", nullptr),
      "not a match",
      Json{{"vulnerability", "odd"}, {"artifact", 5}},
  });
  write_file(dir / "report.json", core::json_compact(Json{{"matches", matches}}));
  Json s = scanner::summarize_grype_report(dir / "report.json", "ok");
  EXPECT_EQ(s["vulnerability_counts"],
            Json::parse(R"({"critical": 2, "high": 1, "medium": 0, "low": 0, "negligible": 1, "unknown": 4})"));
  // Eight of the nine entries count; the bare string is skipped, while the odd entry is kept as an
  // unknown finding without an id.
  EXPECT_EQ(s["total_vulnerabilities"], 8);
  std::vector<std::string> order;
  // text_form turns the null id of the odd entry into "None", which the expected order relies on.
  for (const auto& f : s["findings"]) order.push_back(core::text_form(f["vulnerability_id"]));
  // Unknown: "CVE-0", "CVE-3", "CVE-5", then the match without an id ("None").
  EXPECT_EQ(order, (std::vector<std::string>{"CVE-1", "CVE-2", "CVE-9", "CVE-4", "CVE-0", "CVE-3", "CVE-5", "None"}));
  // Finding 1 is CVE-2: its fix versions, including the number 2, are joined with ", ", and its
  // purl becomes source_target.
  EXPECT_EQ(
      core::json_compact(s["findings"][1]),
      R"({"fixed_version": "1.1, 2", "package_name": "a", "severity": "critical", "source_target": "pkg:npm/a@1", )"
      R"("version": "1", "vulnerability_id": "CVE-2"})");
  // CVE-1 has no purl and empty locations, so source_target falls back to the artifact type; no
  // fix gives a null fixed_version.
  EXPECT_EQ(s["findings"][0]["source_target"], "deb");
  EXPECT_EQ(s["findings"][0]["fixed_version"], nullptr);
  // CVE-9's empty purl is passed over in favour of its non-empty locations list, copied as is.
  EXPECT_EQ(s["findings"][2]["source_target"], Json::parse(R"([{"path": "/x"}])"));
  EXPECT_EQ(s["findings"][7]["package_name"], nullptr);
  // With fewer than twenty findings, the top list is the whole list.
  EXPECT_EQ(s["top_20_findings"], s["findings"]);
}

TEST(Vulns, StableSortAndTopTwenty) {
  TempDir dir;
  Json matches = Json::array();
  for (int i = 0; i < 25; ++i) {
    // Index 0 gives a low CVE-B for p0 and index 5 a medium CVE-A for p5; odd indices get CVE-A
    // and the first five are low.
    matches.push_back(match(i % 2 ? "CVE-A" : "CVE-B", i < 5 ? "low" : "medium", {{"name", "p" + std::to_string(i)}}));
  }
  write_file(dir / "report.json", core::json_compact(Json{{"matches", matches}}));
  Json s = scanner::summarize_grype_report(dir / "report.json", "ok");
  ASSERT_EQ(s["findings"].size(), 25u);
  ASSERT_EQ(s["top_20_findings"].size(), 20u);
  std::vector<std::string> names;
  for (const auto& f : s["findings"]) names.push_back(f["package_name"]);
  // medium CVE-A (odd indices from 5), medium CVE-B, low CVE-A, low CVE-B: report order within each.
  std::vector<std::string> expected;
  for (int i = 5; i < 25; ++i)
    if (i % 2) expected.push_back("p" + std::to_string(i));
  for (int i = 5; i < 25; ++i)
    if (!(i % 2)) expected.push_back("p" + std::to_string(i));
  // Low findings are split the same way: CVE-A at p1 and p3, then CVE-B at p0, p2 and p4, each in
  // report order.
  for (int i : {1, 3, 0, 2, 4}) expected.push_back("p" + std::to_string(i));
  EXPECT_EQ(names, expected);
  // The top list is the first twenty sorted findings, not the first twenty in the report.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(s["top_20_findings"][i], s["findings"][i]);
}

// Missing files, empty files, non-JSON text, a top-level array and a matches object all yield the
// same zero summary rather than an error.
TEST(Vulns, ReportsWithoutFindings) {
  TempDir dir;
  write_file(dir / "empty.json", "");
  write_file(dir / "garbage.json", "panic: not json");
  write_file(dir / "array.json", R"([{"matches": [1]}])");
  write_file(dir / "matches-object.json", R"({"matches": {"a": 1}})");
  for (const char* file : {"absent.json", "empty.json", "garbage.json", "array.json", "matches-object.json"}) {
    Json s = scanner::summarize_grype_report(dir / file, "ok");
    EXPECT_EQ(
        core::json_compact(s),
        R"({"error": null, "findings": [], "status": "ok", "top_20_findings": [], "total_vulnerabilities": 0, )"
        R"("vulnerability_counts": {"critical": 0, "high": 0, "low": 0, "medium": 0, "negligible": 0, "unknown": 0}})")
        << file;
  }
  // The status and error arguments are copied into the summary unchanged, whatever the file holds.
  Json failed = scanner::summarize_grype_report(dir / "absent.json", "failed", "Grype failed.");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Grype failed.");
}

// Counts worked out separately with python3 over the same files.
TEST(Vulns, CorpusReports) {
  const fs::path corpus = test::corpus_dir() / "grype";
  std::size_t reports = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    Json s = scanner::summarize_grype_report(entry.path(), "ok");
    // Each finding is counted in exactly one bucket, so the list length equals the total.
    EXPECT_EQ(s["findings"].size(), s["total_vulnerabilities"].get<std::size_t>()) << entry.path();
    // All six buckets are always present, even for reports that give nothing.
    EXPECT_EQ(s["vulnerability_counts"].size(), 6u) << entry.path();
    EXPECT_FALSE(scanner::render_vulnerability_markdown(s).empty());
    ++reports;
  }
  // Adding or removing a corpus report changes this count.
  EXPECT_EQ(reports, 16u);
  struct Expected {
    const char* file;
    std::vector<long long> counts;  // critical .. unknown
  } expected[] = {
      {"Tejas-project__multi-scanner-project__grype-results.json", {5, 27, 47, 11, 66, 4}},
      {"metalstormbass__cgvulnreport__grype.json", {3, 70, 167, 77, 90, 0}},
      {"santuCG__llm-remediation-thesis-final__applications__evidence__juice-shop_grype.json",
       {39, 171, 130, 26, 12, 0}},
      {"santuCG__llm-remediation-thesis-final__results__execution_evidence__AF-01__baseline-grype.json",
       {17, 212, 287, 65, 2, 0}},
      {"anchore__grype__grype__presenter__json__test-fixtures__snapshot__TestJsonImgsPresenter.golden",
       {1, 1, 0, 1, 0, 0}},
      // Not JSON: a log line before the report, and the table output.
      {"jim-wyatt__msn-weather-wrapper__grype-report.json", {0, 0, 0, 0, 0, 0}},
      {"mkm29__firecorn__grype.json", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& e : expected) {
    Json s = scanner::summarize_grype_report(corpus / e.file, "ok");
    std::vector<long long> counts;
    // SEVERITIES runs critical to unknown, the same order as Expected::counts.
    for (const char* sev : scanner::SEVERITIES) counts.push_back(s["vulnerability_counts"][sev]);
    EXPECT_EQ(counts, e.counts) << e.file;
  }
  Json tejas = scanner::summarize_grype_report(corpus / expected[0].file, "ok");
  EXPECT_EQ(tejas["top_20_findings"].size(), 20u);
  // The third critical finding shows the fix versions joined in report order and the generic purl
  // used as source_target.
  EXPECT_EQ(core::json_compact(tejas["findings"][2]),
            R"({"fixed_version": "3.9.23, 3.10.18, 3.11.13, 3.12.11, 3.13.4, 3.14.0b3", "package_name": "python", )"
            R"("severity": "critical", "source_target": "pkg:generic/python@3.8.20", "version": "3.8.20", )"
            R"("vulnerability_id": "CVE-2025-4517"})");
  EXPECT_EQ(tejas["findings"][19]["vulnerability_id"], "CVE-2025-4435");
}

// The hand-built summary leaves out medium and low, which render as 0; negligible and unknown are
// never listed.
TEST(Vulns, Markdown) {
  Json summary = Json::parse(R"({"status": "failed", "error": "  bad things\n", "total_vulnerabilities": 3,
      "vulnerability_counts": {"critical": 1, "high": 2},
      "top_20_findings": [
        {"severity": "critical", "vulnerability_id": "CVE-1", "package_name": "a", "version": "1.0", "fixed_version": "1.1"},
        {"severity": "high", "vulnerability_id": null, "package_name": "b", "version": null, "fixed_version": null},
        {"severity": "high", "vulnerability_id": "CVE-3", "package_name": "c", "version": "2", "fixed_version": ""}]})");
  // The error is trimmed of surrounding whitespace; a null id or version prints as None, and a
  // null or empty fix prints as "not specified".
  EXPECT_EQ(scanner::render_vulnerability_markdown(summary),
            "# Vulnerability Summary\n\n- Status: `failed`\n- Total vulnerabilities: 3\n- Critical: 1\n- High: 2\n"
            "- Medium: 0\n- Low: 0\n\n## Error\n\nbad things\n\n## Top Findings\n\n"
            "- critical `CVE-1` in `a` 1.0 fixed: 1.1\n- high `None` in `b` None fixed: not specified\n"
            "- high `CVE-3` in `c` 2 fixed: not specified\n");

  // A null error means no Error section, and an empty top list prints "- None.".
  Json none = Json::parse(R"({"status": "ok", "error": null, "total_vulnerabilities": 0,
      "vulnerability_counts": {}, "top_20_findings": []})");
  EXPECT_EQ(scanner::render_vulnerability_markdown(none),
            "# Vulnerability Summary\n\n- Status: `ok`\n- Total vulnerabilities: 0\n- Critical: 0\n- High: 0\n"
            "- Medium: 0\n- Low: 0\n\n## Top Findings\n\n- None.\n");

  // The error is cut to 2000 code points in the Markdown only.
  std::string long_error;
  // 2500 two-byte code points make 5000 bytes; the cut keeps 2000 code points, 4000 bytes, so no
  // character is split.
  for (int i = 0; i < 2500; ++i) long_error += "\xc3\xa9";  // é
  none["error"] = long_error;
  std::string md = scanner::render_vulnerability_markdown(none);
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "\xc3\xa9";
  EXPECT_NE(md.find("\n\n## Error\n\n" + cut + "\n\n## Top Findings"), std::string::npos);
}

// The gate counts critical, high, medium and low at or above the requested level, naming each
// level that is over zero.
TEST(Vulns, Threshold) {
  Json counts =
      Json::parse(R"({"status": "ok", "vulnerability_counts": {"critical": 2, "high": 5, "medium": 0, "low": 9}})");
  Json medium_only =
      Json::parse(R"({"status": "ok", "vulnerability_counts": {"critical": 0, "high": 0, "medium": 3, "low": 9}})");
  Json negligible = Json::parse(R"({"status": "ok", "vulnerability_counts": {"negligible": 4, "unknown": 1}})");
  Json absent = Json::parse(R"({"status": "ok", "vulnerability_counts": {}})");
  Json nulls = Json::parse(R"({"status": "ok", "vulnerability_counts": {"critical": null}})");
  struct Case {
    const Json* summary;
    std::optional<std::string> fail_on;
    bool failed;
    std::string message;
  } cases[] = {
      {&counts, std::nullopt, false, ""},
      {&counts, "", false, ""},
      {&counts, "critical", true, "Policy threshold failed for --fail-on critical: critical=2."},
      {&counts, "HIGH", true, "Policy threshold failed for --fail-on high: critical=2, high=5."},
      {&counts, "low", true, "Policy threshold failed for --fail-on low: critical=2, high=5, low=9."},
      {&medium_only, "Medium", true, "Policy threshold failed for --fail-on medium: medium=3."},
      {&medium_only, "high", false, ""},
      {&negligible, "low", false, ""},
      {&absent, "low", false, ""},
      {&nulls, "critical", false, ""},
  };
  for (const auto& c : cases) {
    auto [failed, message] = scanner::threshold_failed(*c.summary, c.fail_on);
    EXPECT_EQ(failed, c.failed) << c.fail_on.value_or("(none)");
    EXPECT_EQ(message, c.message) << c.fail_on.value_or("(none)");
  }
  // An unsupported word is rejected with a message that lists the four accepted levels.
  try {
    scanner::threshold_failed(counts, "severe");
    FAIL() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported severity threshold 'severe'. Use one of: critical, high, medium, low.");
  }
  // negligible is a summary bucket but not a gate level.
  EXPECT_THROW(scanner::threshold_failed(counts, "negligible"), core::ValueError);
  // Counts that cannot be read stop the gate instead of passing it.
  EXPECT_THROW(
      scanner::threshold_failed(Json::parse(R"({"status": "ok", "vulnerability_counts": {"critical": "5"}})"), "high"),
      core::ValueError);
  // Counts that are not an object also stop the gate with an error.
  EXPECT_THROW(scanner::threshold_failed(Json::parse(R"({"status": "ok", "vulnerability_counts": [1]})"), "high"),
               core::ValueError);
}

// A requested gate fails closed without a finished scan; the counts are not
// read then, and an unsupported word is still reported first.
TEST(Vulns, ThresholdWithoutAFinishedScan) {
  // Only the exact status "ok" counts as a finished scan; even zero counts fail under any other
  // status.
  const Json zero = Json::parse(R"({"critical": 0, "high": 0, "medium": 0, "low": 0})");
  struct Case {
    Json summary;
    std::string status;  // as the message names it
  } cases[] = {
      {Json{{"status", "missing"}, {"vulnerability_counts", zero}}, "missing"},
      {Json{{"status", "failed"}, {"vulnerability_counts", "unreadable"}}, "failed"},
      {Json{{"status", "manifest_only"}}, "manifest_only"},
      {Json{{"status", "OK"}, {"vulnerability_counts", zero}}, "OK"},
      {Json{{"vulnerability_counts", zero}}, "missing"},
      {Json{{"status", nullptr}}, "missing"},
      {Json{{"status", ""}}, "missing"},
      {Json{{"status", Json::array()}}, "missing"},
      {Json{{"status", Json::object()}}, "missing"},
      {Json::object(), "missing"},  // what the front end passes for an absent file
      {Json::array(), "missing"},
  };
  for (const auto& c : cases) {
    // The level is lower-cased in the message, so "High" reads as high.
    auto [failed, message] = scanner::threshold_failed(c.summary, "High");
    EXPECT_TRUE(failed) << c.summary.dump();
    EXPECT_EQ(message, "Policy threshold failed for --fail-on high: vulnerability scan " + c.status + ".")
        << c.summary.dump();
    // With no gate requested, a missing scan still passes.
    EXPECT_EQ(scanner::threshold_failed(c.summary, std::nullopt), std::make_pair(false, std::string()));
    EXPECT_EQ(scanner::threshold_failed(c.summary, ""), std::make_pair(false, std::string()));
    // The unsupported word is checked before the scan status.
    EXPECT_THROW(scanner::threshold_failed(c.summary, "severe"), core::ValueError);
  }
}

}  // namespace
}  // namespace talvor
