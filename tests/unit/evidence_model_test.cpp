// The evidence model and the HTML and Markdown renderers on hand-made packs.
#include <gtest/gtest.h>

#include <regex>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "evidence/html.hpp"
#include "evidence/markdown.hpp"
#include "evidence/model.hpp"
#include "support/support.hpp"

namespace talvor::evidence {
namespace {

// The pack as evidence and export open it, less their checks.
talvor::pack::Pack opened(const std::filesystem::path& path) {
  // Every test here opens its packs through this helper, with the verify purpose.
  return talvor::pack::open_pack(path, talvor::pack::Purpose::verify);
}

using core::Json;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Counts non-overlapping matches, since the search resumes after each match; aa therefore occurs
// once in aaa.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Splits on newline and drops any text after the last one. a\nb gives only a, and text ending in a
// newline yields no trailing empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines of a Markdown block from its heading up to the next empty line.
std::vector<std::string> md_block(const std::string& md, const std::string& heading) {
  auto lines = lines_of(md);
  std::vector<std::string> out;
  auto it = std::find(lines.begin(), lines.end(), heading);
  if (it == lines.end()) return out;
  for (it += 2; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

// A pack holding only its manifest: every section gets a default, and the keys must appear in this
// fixed order.
TEST(EvidenceModel, ManifestOnlyPackYieldsEveryDefault) {
  TempDir dir;
  write_file(dir / "release-manifest.json", R"({"product": "Shop", "version": "1.0"})");
  Json data = pack_json(opened(dir.path()));
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "summary", "services", "ports", "excluded", "environment",
                                            "endpoints", "sbom", "vulnerabilities", "diff", "checksums"}));
  // Object-shaped sections default to their empty fields rather than to null; only diff stays
  // null.
  EXPECT_EQ(data["excluded"], Json::parse(R"({"excluded_files": [], "counts": {}, "exclusion_patterns": []})"));
  EXPECT_EQ(data["checksums"], Json::parse(R"({"files": [], "file_count": 0, "algorithm": "SHA-256"})"));
  EXPECT_TRUE(data["diff"].is_null());
  EXPECT_EQ(data["services"], Json::array());

  auto vc = vulnerability_counts(data["vulnerabilities"]);
  // With no vulnerability summary there is no scan result, so the posture is Not assessed rather
  // than low risk.
  EXPECT_EQ(risk_posture(vc, data["diff"]).risk_label, "Not assessed");
  EXPECT_EQ(diff_review_points(data["diff"]), std::vector<std::string>{"No update diff was attached to this pack."});
  // With no SBOM summary and no vulnerability summary, four limitations are listed.
  EXPECT_EQ(known_limitations(data["sbom"], data["vulnerabilities"]).size(), 4u);
  // With no counts and no diff, only these three general actions remain.
  EXPECT_EQ(recommended_actions(vc, data["diff"], data["sbom"]),
            (std::vector<std::string>{
                "Review endpoint, environment variable and port changes with security/operations before deployment.",
                "Attach buyer-specific install, health-check and rollback evidence before formal acceptance.",
                "Record approval notes, exceptions and reviewer identity in the release workflow."}));
  // The fifth step of the install guide reports that no compose env files were found.
  EXPECT_EQ(generate_install_guide(data)[4],
            "Run `docker compose up -d` from the approved release directory. Compose env files referenced: none "
            "detected.");
  // For an empty pack, the second summary sentence gives every count as 0.
  EXPECT_EQ(executive_summary(product_text(data), version_text(data), Json::object(), vc, data["sbom"], nullptr)[1],
            "It covers 0 detected service(s), 0 exposed port mapping(s), 0 environment variable reference(s), 0 "
            "potential external endpoint reference(s), and 0 SBOM component(s).");
}

// Strings are trimmed and may carry one sign, so ' -3 ' gives -3 and '+4' gives 4, but '+-1' and
// decimal text give 0. Reals are truncated toward zero (2.5 gives 2, -2.7 gives -2) and true
// counts 1. Null, lists, words and absent keys give 0.
TEST(EvidenceModel, CountValueTable) {
  Json map = Json::parse(R"({"s2": "2", "neg": " -3 ", "plus": "+4", "real_text": "2.5", "real": 2.5,
    "neg_real": -2.7, "yes": true, "no": false, "nil": null, "empty": "", "word": "abc", "list": [1],
    "int": 7, "huge": 1e300, "double_sign": "+-1"})");
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"s2", 2},        {"neg", -3}, {"plus", 4}, {"real_text", 0}, {"real", 2},
      {"neg_real", -2}, {"yes", 1},  {"no", 0},   {"nil", 0},       {"empty", 0},
      {"word", 0},      {"list", 0}, {"int", 7},  {"absent", 0},    {"double_sign", 0}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(count_value(map, key), expected) << key;
  // A real far beyond the integer range still yields a positive count.
  EXPECT_GT(count_value(map, "huge"), 0);
  // A non-object map yields 0 for any key.
  EXPECT_EQ(count_value(Json::array(), "x"), 0);
}

// The rules apply in order. Any critical gives High attention, otherwise any high gives Review
// required, otherwise an added port or a new service gives Change review, and otherwise the result
// is Low current risk.
TEST(EvidenceModel, RiskPostureRulesInOrder) {
  auto counts = [](const char* text) {
    return vulnerability_counts(Json{{"status", "ok"}, {"vulnerability_counts", Json::parse(text)}});
  };
  const Json added_port = Json::parse(R"({"changed_ports": {"added": ["80:80"]}})");
  // Removals, component changes and new vulnerabilities in the diff do not lift the posture above
  // Low current risk.
  const Json removed_only = Json::parse(
      R"({"removed_services": ["a"], "changed_ports": {"removed": ["1"]}, "changed_env_vars": {"removed": ["X"]},
          "changed_endpoints": {"removed": ["e"]}, "changed_components": {"added": ["c"], "removed": ["d"]},
          "changed_vulnerabilities": {"new": ["CVE-1"]}})");
  struct Case {
    const char* counts;
    Json diff;
    const char* label;
  };
  const std::vector<Case> cases = {
      {R"({"critical": "2"})", nullptr, "High attention"},
      {R"({"critical": "2.5", "high": 1})", nullptr, "Review required"},
      {R"({"medium": 9, "low": 9, "negligible": 9, "unknown": 9})", added_port, "Change review"},
      {R"({"medium": 9})", Json::parse(R"({"new_services": ["x"]})"), "Change review"},
      {R"({})", removed_only, "Low current risk"},
      {R"({})", Json::object(), "Low current risk"},
  };
  for (const auto& c : cases) EXPECT_EQ(risk_posture(counts(c.counts), c.diff).risk_label, c.label) << c.counts;
  // High attention carries the critical tone.
  EXPECT_EQ(risk_posture(counts(R"({"critical": 1})"), nullptr).risk_tone, "critical");

  // Without a finished scan no count or diff decides: the first rule holds.
  for (const char* status : {R"("failed")", R"("missing")", R"("manifest_only")", "null", "[]", R"("")"}) {
    // Builds summaries with three criticals each, under a status that is a failure word, null, a
    // list or an empty string.
    Json summary = Json::parse(std::string(R"({"vulnerability_counts": {"critical": 3}, "status": )") + status + "}");
    RiskPosture risk = risk_posture(vulnerability_counts(summary), added_port);
    // The expected text shows a string status as it is, and falls back to missing for null, a list
    // or an empty string.
    const std::string shown = summary["status"].is_string() && summary["status"] != "" ? summary["status"] : "missing";
    EXPECT_EQ(risk.risk_label, "Not assessed") << status;
    EXPECT_EQ(risk.risk_tone, "high") << status;
    EXPECT_EQ(risk.risk_text, "No vulnerability scan result is available (status: " + shown +
                                  "); the absence of findings shows nothing.")
        << status;
  }

  // Component additions alone still ask for a review of the new components.
  auto actions = recommended_actions(counts("{}"), removed_only, Json{{"status", "manifest_only"}});
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(
      actions[3],
      "Install Syft and regenerate the pack for a full CycloneDX SBOM before customer submission where required.");
  EXPECT_EQ(actions[4], "Review newly added components for licence/security acceptability.");
  // A high count given as the text 1 still puts the triage action first.
  EXPECT_EQ(recommended_actions(counts(R"({"high": "1"})"), nullptr, Json::object()).front(),
            "Triage critical/high vulnerability findings and document fixes or risk acceptance.");
}

// An empty object counts as no diff at all, both for review points and for component rows.
TEST(EvidenceModel, EmptyObjectDiffIsNoDiffAndFullDiffCountsEveryList) {
  EXPECT_EQ(diff_review_points(Json::object()), std::vector<std::string>{"No update diff was attached to this pack."});
  EXPECT_TRUE(changed_component_rows(Json::object()).empty());
  // Keys missing from the diff count as zero in the review points.
  Json diff = Json::parse(R"({"new_services": ["a", "b"], "changed_ports": {"added": ["1"]},
      "changed_components": {"added": ["x 1"], "removed": ["y 2", "z 3"]},
      "changed_vulnerabilities": {"resolved": ["CVE-1"]}})");
  EXPECT_EQ(
      diff_review_points(diff),
      (std::vector<std::string>{
          "2 new service(s), 0 removed service(s).", "1 added port mapping(s), 0 removed port mapping(s).",
          "0 added environment variable(s), 0 removed environment variable(s).",
          "0 added endpoint reference(s), 0 removed endpoint reference(s).",
          "1 added component(s), 2 removed component(s).", "0 new vulnerability finding(s), 1 resolved finding(s)."}));
  // Component rows list added entries before removed ones, keeping each list's order: x 1, then y
  // 2, then z 3.
  auto rows = changed_component_rows(diff);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Row{"Added", "x 1"}));
  EXPECT_EQ(rows[2], (Row{"Removed", "z 3"}));
}

// An empty licences list falls back to licenses, and a null or empty version becomes not
// specified. An empty ecosystem falls back to type and then to unknown. Several licences are
// joined with a comma.
TEST(EvidenceModel, ComponentRowsFallbacksAndLimit) {
  Json components = Json::parse(R"([
    {"name": "a", "version": "1", "ecosystem": "npm", "licences": [], "licenses": ["MIT"]},
    {"name": "b", "version": null, "ecosystem": "", "type": "library"},
    {"name": "c", "version": "", "licences": ["Apache-2.0", "BSD-3-Clause"]},
    {"name": "d"}])");
  auto rows = component_rows(components);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{"a", "1", "npm", "MIT"}));
  EXPECT_EQ(rows[1], (Row{"b", "not specified", "library", "unknown"}));
  EXPECT_EQ(rows[2], (Row{"c", "not specified", "unknown", "Apache-2.0, BSD-3-Clause"}));
  EXPECT_EQ(rows[3], (Row{"d", "not specified", "unknown", "unknown"}));
  // The second argument caps the number of rows.
  EXPECT_EQ(component_rows(components, 2).size(), 2u);
}

TEST(EvidenceModel, ArtifactListSortsWholePathsAndSkipsArchives) {
  TempDir dir;
  for (const char* rel : {"README.md", "a-b.json", "a/b.json", "sub/release-pack.zip", "other.zip", ".hidden",
                          "release-pack.zip", "Z.txt"}) {
    write_file(dir / rel, "x");
  }
  // Whole relative paths sort by bytes, so a-b.json precedes a/b.json because '-' is below '/',
  // and uppercase names come before lowercase. Any file named release-pack.zip is left out, at the
  // top level or in a subdirectory, while other.zip stays.
  EXPECT_EQ(artifact_list(opened(dir.path())),
            (std::vector<std::string>{".hidden", "README.md", "Z.txt", "a-b.json", "a/b.json", "other.zip"}));
}

// Whole seconds with an explicit +00:00 offset and no fractional part.
TEST(EvidenceModel, GeneratedAtHasWholeSeconds) {
  EXPECT_TRUE(std::regex_match(generated_at(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << generated_at();
}

TEST(EvidenceModel, BadPackFilesGiveOneLineErrors) {
  struct Case {
    const char* file;
    std::string content;
    const char* message_part;
  };
  // Each malformed file must raise a one-line ValueError containing the expected part, naming the
  // file or the JSON path inside it with type names such as list and null. For the invalid byte,
  // the seven characters before it take positions 0 to 6, so it sits at position 7.
  const std::vector<Case> cases = {
      {"scan-summary.json", "{\"counts\": ", "parse error"},
      {"scan-summary.json", "{\"a\": \"\xff\"}", "can't decode byte 0xff in position 7"},
      {"scan-summary.json", "[]", "scan-summary.json: its content must be an object, not a list"},
      {"scan-summary.json", R"({"counts": [1]})", "'counts' must be an object, not a list"},
      {"services.json", R"({"services": null})", "services.json: 'services' must be a list, not null"},
      {"services.json", "[1, 2]", "its content must be an object"},
      {"services.json", R"({"services": [{"name": "a", "ports": "80"}]})", "'services[0].ports' must be a list"},
      {"external-endpoints.json", R"({"external_endpoints": ["x"]})", "'external_endpoints[0]' must be an object"},
      {"release-diff.json", R"({"changed_ports": {"added": null}})", "'changed_ports.added' must be a list, not null"},
      {"release-diff.json", "[]", "release-diff.json: its content must be an object"},
      {"security/vulnerability-summary.json", R"({"top_20_findings": {}})", "'top_20_findings' must be a list"},
      {"checksums.json", R"({"files": [null]})", "'files[0]' must be an object, not null"},
      {"sbom/sbom-summary.json", R"({"components": [{"licences": "MIT"}]})", "'components[0].licences' must be"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "release-manifest.json", "{}");
    write_file(dir / c.file, c.content);
    try {
      pack_json(opened(dir.path()));
      // Reached only when pack_json accepts the malformed file.
      ADD_FAILURE() << "no error for " << c.file << ": " << c.content;
    } catch (const core::ValueError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  // A null diff file is simply no diff; a services file without the key is empty.
  TempDir dir;
  write_file(dir / "release-diff.json", "null");
  write_file(dir / "services.json", R"({"other": 1})");
  Json data = pack_json(opened(dir.path()));
  EXPECT_TRUE(data["diff"].is_null());
  EXPECT_EQ(data["services"], Json::array());
}

// Escaping covers the HTML specials, with the single quote written as &#x27;. Null renders as
// nothing, and a list is rendered in a bracketed form with quoted strings and None before being
// escaped.
TEST(EvidenceHtml, EscapingBadgesAndTables) {
  EXPECT_EQ(esc(Json("<a href='x'>&\"")), "&lt;a href=&#x27;x&#x27;&gt;&amp;&quot;");
  EXPECT_EQ(esc(Json()), "");
  EXPECT_EQ(esc(Json::parse(R"(["<b>", 1, null])")), "[&#x27;&lt;b&gt;&#x27;, 1, None]");

  // Severities map case-insensitively to a badge class: negligible to low, info and unknown words
  // to unknown. The label is the uppercased, escaped text, with UNKNOWN for null or empty.
  const std::vector<std::pair<Json, std::string>> badges = {
      {"negligible", R"(<span class="badge low">NEGLIGIBLE</span>)"},
      {"info", R"(<span class="badge unknown">INFO</span>)"},
      {"Critical", R"(<span class="badge critical">CRITICAL</span>)"},
      {nullptr, R"(<span class="badge unknown">UNKNOWN</span>)"},
      {"", R"(<span class="badge unknown">UNKNOWN</span>)"},
      {"<x>", R"(<span class="badge unknown">&lt;X&gt;</span>)"},
  };
  for (const auto& [severity, markup] : badges) EXPECT_EQ(severity_badge(severity), markup) << severity;
  // Both the label and the class attribute are escaped.
  EXPECT_EQ(status_badge("a&b", "low\""), R"(<span class="status low&quot;">a&amp;b</span>)");

  // With no rows, the empty text is shown as an escaped muted paragraph instead of a table.
  EXPECT_EQ(html_table({"A"}, {}, "None <here>."), R"(<p class="muted">None &lt;here&gt;.</p>)");
  // Column 1 is listed in the last argument and left unescaped, so its <i> stays markup while
  // column 0's is escaped. A null cell renders empty.
  EXPECT_EQ(html_table({"A", "B"}, {{"<i>", nullptr}, {7, "<i>"}}, "x", {1}),
            "<div class=\"table-scroll\"><table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>&lt;i&gt;"
            "</td><td></td></tr><tr><td>7</td><td><i></td></tr></tbody></table></div>");

  // Each finding row holds badge, package, version, id, fixed version and source target, in that
  // order.
  auto rows = finding_rows(Json::parse(R"([{"severity": "high", "package_name": "p", "version": null,
      "vulnerability_id": "CVE-1", "fixed_version": null, "source_target": null},
      {"severity": "low", "fixed_version": "2", "source_target": [{"path": "/a"}]},
      {"severity": "low", "fixed_version": []}])"));
  ASSERT_EQ(rows.size(), 3u);
  // An empty list as fixed version counts as not specified, as does null.
  EXPECT_EQ(rows[2][4], "not specified");
  // A null version stays null in the row, while a null fixed version and a null source target
  // become not specified.
  EXPECT_EQ(rows[0],
            (Row{R"(<span class="badge high">HIGH</span>)", "p", nullptr, "CVE-1", "not specified", "not specified"}));
  // A non-null source target is kept as its JSON value.
  EXPECT_EQ(rows[1][5], Json::parse(R"([{"path": "/a"}])"));
}

// A pack of outside values: markup everywhere, long lists, odd types.
fs::path write_hostile_pack(const TempDir& dir) {
  const std::string evil = "<script>alert(1)</script>";
  write_file(dir / "release-manifest.json",
             core::json_compact(Json{{"product", "Shop & <Co>"}, {"version", "1<2"}, {"scanner", evil}}));
  write_file(dir / "scan-summary.json",
             core::json_compact(Json{{"counts", {{"services", "<img src=x onerror=alert(1)>"}, {"ports", nullptr}}},
                                     {"compose_env_files", {".env", evil}}}));
  Json env = Json::array(), endpoints = Json::array();
  for (int i = 0; i < 200; ++i) {
    Json var = {{"name", "VAR_" + std::to_string(i)}, {"source", "env_file"}, {"file", ".env"}};
    if (i == 0) var["value_captured"] = false;
    if (i == 1) var["value_captured"] = true;
    env.push_back(var);
    endpoints.push_back({{"term", "api"}, {"file", "a.py"}, {"line", i}, {"context", "<a href=x>" + evil}});
  }
  write_file(dir / "environment-variables.json", core::json_compact(Json{{"environment_variables", env}}));
  write_file(dir / "external-endpoints.json", core::json_compact(Json{{"external_endpoints", endpoints}}));
  write_file(dir / "services.json",
             core::json_compact(Json{{"services", {{{"name", evil}, {"ports", {"80:80", {{"target", 80}}}}}}}}));
  write_file(dir / "sbom/sbom-summary.json",
             core::json_compact(Json{{"status", "manifest_only"}, {"note", "Manifest <only>."}}));
  write_file(dir / "security/vulnerability-summary.json",
             core::json_compact(Json{{"status", "ok"},
                                     {"vulnerability_counts", {{"critical", "2"}}},
                                     {"top_20_findings", {{{"severity", evil}, {"package_name", evil}}}}}));
  return dir.path();
}

TEST(EvidenceHtml, HostilePackValuesNeverBecomeMarkup) {
  TempDir dir;
  fs::path pack = write_hostile_pack(dir);
  // The view and the data are each built from a separately opened pack.
  std::string html = html_document(evidence_view(opened(pack), pack_json(opened(pack))));
  // Every value arrives escaped, so none of the injected tags opens in the output.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<a "), std::string::npos);
  // Nothing is loaded from elsewhere.
  for (const char* word : {"src=\"", "href=\"", "@import", "url(", "http:", "https:"}) {
    EXPECT_EQ(html.find(word), std::string::npos) << word;
  }
  EXPECT_NE(html.find("<title>Talvor Evidence Pack - Shop &amp; &lt;Co&gt; 1&lt;2</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Shop &amp; &lt;Co&gt; 1&lt;2</h1>"), std::string::npos);
  // A string count is shown as escaped text, and a null count as an empty metric.
  EXPECT_NE(html.find(R"(<div class="metric">&lt;img src=x onerror=alert(1)&gt;</div><div class="label">Services)"),
            std::string::npos);
  EXPECT_NE(html.find(R"(<div class="metric"></div><div class="label">Exposed ports)"), std::string::npos);
  // A mixed ports list prints as one comma-joined cell, with the object in its bracketed form.
  EXPECT_NE(html.find(R"(<td>80:80, {&#x27;target&#x27;: 80}</td>)"), std::string::npos);
  // 200 variables and endpoints: the first 160 of each.
  EXPECT_EQ(count_of(html, "<td>VAR_"), 160u);
  EXPECT_NE(html.find("<td>VAR_159</td>"), std::string::npos);
  EXPECT_EQ(count_of(html, "<td>a.py</td>"), 160u);
  // VAR_0 has value_captured false and shows No.
  EXPECT_NE(html.find("<td>VAR_0</td><td>env_file</td><td>.env</td><td></td><td>No</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>VAR_1</td><td>env_file</td><td>.env</td><td></td><td>Not captured</td>"), std::string::npos);
  // Of the 160 variables shown, every one but VAR_0 reads Not captured: 160 minus 1 gives 159.
  EXPECT_EQ(count_of(html, "<td>Not captured</td>"), 159u);
  // Posture from the string count, manifest-only SBOM with its own note.
  EXPECT_NE(html.find(R"(<span class="status critical">High attention</span>)"), std::string::npos);
  // A manifest_only SBOM gets the medium tone and its own note, not the generic install hint.
  EXPECT_NE(html.find(R"(<span class="status medium">manifest_only</span>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<p class="muted">Manifest &lt;only&gt;.</p>)"), std::string::npos);
  EXPECT_EQ(html.find("Install Syft to generate"), std::string::npos);
  EXPECT_NE(html.find("No component details supplied."), std::string::npos);
  EXPECT_NE(html.find("Scanner: &lt;script&gt;"), std::string::npos);
  EXPECT_TRUE(html.ends_with("</html>\n"));
}

TEST(EvidenceHtml, EmptyPackShowsSectionEmptyTexts) {
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}");
  std::string html = html_document(evidence_view(opened(dir.path()), pack_json(opened(dir.path()))));
  // All 16 sections are rendered even when their data is empty.
  EXPECT_EQ(count_of(html, "<section"), 16u);
  EXPECT_NE(html.find("<h1>Unknown product Unknown version</h1>"), std::string::npos);
  EXPECT_NE(html.find("Scanner: talvor-cli .</p>"), std::string::npos);
  EXPECT_NE(html.find("<li>Source revision: not recorded (not a git work tree, or git was not available).</li>"),
            std::string::npos);
  // A missing SBOM status is shown as unknown in the low tone.
  EXPECT_NE(html.find(R"(<span class="status low">unknown</span></div><p class="label">SBOM status)"),
            std::string::npos);
  EXPECT_NE(html.find(R"(<div class="metric">0</div><div class="label">Ecosystems)"), std::string::npos);
  for (const char* text :
       {"No excluded files were detected.", "No component details supplied.", "No top vulnerability findings reported.",
        "No component changes detected.", "No checksum manifest supplied."}) {
    EXPECT_NE(html.find(std::string(R"(<p class="muted">)") + text + "</p>"), std::string::npos) << text;
  }
  EXPECT_EQ(html.find("<p class=\"muted\">Install Syft"), std::string::npos);
  // The artefact table still lists the manifest itself.
  EXPECT_NE(html.find("<td>release-manifest.json</td>"), std::string::npos);
}

// A scan that did not happen never looks clean: the cover says "Not
// assessed" in the high tone, and a failed SBOM run is not shown green.
TEST(EvidenceHtml, FailedScansAreNeverShownAsLowRisk) {
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}");
  write_file(dir / "sbom/sbom-summary.json", R"({"status": "failed", "error": "boom"})");
  write_file(dir / "security/vulnerability-summary.json",
             R"({"status": "failed", "vulnerability_counts": {"critical": 0, "high": 0}})");
  std::string html = html_document(evidence_view(opened(dir.path()), pack_json(opened(dir.path()))));
  EXPECT_NE(html.find(R"(<span class="status high">Not assessed</span></div><p class="label">No vulnerability scan )"
                      R"(result is available (status: failed); the absence of findings shows nothing.</p>)"),
            std::string::npos);
  // A failed SBOM status gets the high tone.
  EXPECT_NE(html.find(R"(<span class="status high">failed</span></div><p class="label">SBOM status)"),
            std::string::npos);
  EXPECT_EQ(html.find("Low current risk"), std::string::npos);
}

// Markdown of a pack with string and null values, lists longer than the renderer's limits, and
// findings with missing fields.
TEST(EvidenceMarkdown, BlocksOfAHandMadePack) {
  TempDir dir;
  write_file(dir / "release-manifest.json", R"({"product": "Shop", "version": null})");
  write_file(dir / "scan-summary.json", R"({"counts": {"services": "3", "ports": null}})");
  Json excluded = Json::array(), files = Json::array();
  for (int i = 0; i < 120; ++i) excluded.push_back({{"path", "x" + std::to_string(i)}, {"source", "default"}});
  for (int i = 0; i < 55; ++i) files.push_back({{"path", "f" + std::to_string(i)}, {"sha256", "h"}});
  write_file(dir / "excluded-files.json", core::json_compact(Json{{"excluded_files", excluded}}));
  write_file(dir / "checksums.json", core::json_compact(Json{{"files", files}}));
  write_file(dir / "security/vulnerability-summary.json",
             R"({"top_20_findings": [{"severity": "high", "vulnerability_id": "CVE-1", "package_name": "p",
                 "version": "1", "fixed_version": ""}, {"severity": "low"},
                 {"severity": "low", "vulnerability_id": "CVE-2", "fixed_version": []}]})");
  write_file(dir / "release-diff.json", R"({"changed_components": {"added": ["lib 2"]}})");
  std::string md = markdown_document(evidence_view(opened(dir.path()), pack_json(opened(dir.path()))));

  // A null version prints as None in the title.
  EXPECT_TRUE(md.starts_with("# Talvor Evidence Pack: Shop None\n\nBuyer-facing release evidence"));
  auto summary = md_block(md, "## Executive Summary");
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[0], "- This pack provides release evidence for Shop None, generated from local scan outputs.");
  EXPECT_EQ(summary[4],
            "- Risk posture: Not assessed. No vulnerability scan result is available (status: missing); the absence "
            "of findings shows nothing.");
  // Counts print as given: the text 3 as 3 and null as None, with absent counts as 0. The
  // vulnerability summary has no status, so it reads Not assessed.
  EXPECT_EQ(md_block(md, "## Executive Counts"),
            (std::vector<std::string>{"- Services: 3", "- Ports: None", "- Environment variables: 0",
                                      "- Excluded files: 0", "- Potential external endpoints: 0",
                                      "- SBOM components: 0", "- Vulnerabilities: Not assessed"}));
  // Missing fields print as None, and an empty string or an empty list as fixed version becomes
  // not specified.
  EXPECT_EQ(md_block(md, "## Top Vulnerabilities"),
            (std::vector<std::string>{"- high CVE-1 in p 1 fixed: not specified",
                                      "- low None in None None fixed: not specified",
                                      "- low CVE-2 in None None fixed: not specified"}));
  EXPECT_EQ(md_block(md, "## Changed Components"), std::vector<std::string>{"- Added: lib 2"});
  auto exclusions = md_block(md, "## Scanner Exclusions");
  // The 120 exclusions are cut to the first 80, and a missing pattern prints as None.
  ASSERT_EQ(exclusions.size(), 80u);
  EXPECT_EQ(exclusions[0], "- `x0` via `default` pattern `None`");
  auto integrity = md_block(md, "## Integrity And Checksums");
  // Three header lines plus the first 40 of the 55 files make 43 lines, with the files starting at
  // index 3.
  ASSERT_EQ(integrity.size(), 43u);
  EXPECT_EQ(integrity[1], "- Files checksummed: 55");
  EXPECT_EQ(integrity[3], "- `f0` `h`");
  // A diff is attached, so its six review points fill this block.
  EXPECT_EQ(md_block(md, "## Approval Considerations").size(), 6u);
  // The artefact list closes the document, and the vulnerability summary path sorts last.
  EXPECT_EQ(lines_of(md).back(), "- `security/vulnerability-summary.json`");
  EXPECT_TRUE(md.ends_with("json`\n"));
  // The document ends with exactly one newline.
  EXPECT_FALSE(md.ends_with("\n\n"));
}

// With only a manifest, each block falls back to its empty text.
TEST(EvidenceMarkdown, PackWithoutSummariesOrDiff) {
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}");
  std::string md = markdown_document(evidence_view(opened(dir.path()), pack_json(opened(dir.path()))));
  EXPECT_EQ(md_block(md, "## Top Vulnerabilities"), std::vector<std::string>{"- None reported."});
  EXPECT_EQ(md_block(md, "## Approval Considerations"),
            std::vector<std::string>{"- No update diff was attached to this pack."});
  EXPECT_EQ(md_block(md, "## Changed Components"), std::vector<std::string>{"- None detected."});
  // With no files, the integrity block keeps only its three header lines.
  EXPECT_EQ(md_block(md, "## Integrity And Checksums"),
            (std::vector<std::string>{"- Algorithm: `SHA-256`", "- Files checksummed: 0",
                                      "- Verify with: `talvor checksums PACK_PATH --verify`"}));
  EXPECT_TRUE(md.ends_with("## Generated Artefacts\n\n- `release-manifest.json`\n"));
}

}  // namespace
}  // namespace talvor::evidence
