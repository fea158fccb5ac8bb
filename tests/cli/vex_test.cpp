// Accepted risk as OpenVEX, end to end: statements from .talvor/vex and
// --vex matched against real grype reports of the corpus, what they
// suppress, the gate and the documents, and the pack's OpenVEX document
// checked against the official schema by an independent validator
// (python3-jsonschema, Draft 2020-12).
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/support.hpp"

namespace vex_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

// Parses the whole file with nlohmann's parser; a file that is not valid JSON throws, which fails
// the test as an uncaught exception rather than as an assertion.
Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// A plain substring test, used where only a fragment of a human-readable output is asserted rather
// than the whole text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Grype report fixtures under the corpus's grype directory; each case names one, and the expected
// ids and package names in the cases below are matches in that report.
constexpr const char* kImgs =
    "anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonImgsPresenter.golden";
constexpr const char* kGhsa = "anchore__grype__grype__presenter__explain__testdata__ghsa-test.json";
constexpr const char* kKeycloak = "anchore__grype__grype__presenter__explain__testdata__keycloak-test.json";

// Passes the chosen report's path through FAKE_GRYPE_REPORT and asks for an isolated PATH, so the
// findings a run reports are taken from the named corpus report.
RunOptions tools(const std::string& report) {
  return {.env = {{"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" / report).string()}}, .isolate_path = true};
}

// An OpenVEX document around the statements given.
std::string vex_document(const Json& statements, const std::string& author = "Shop Security <sec@shop.example>") {
  // The author and timestamp are fixed so the tests can assert that they reach the summary entries
  // and the pack's document; dump(1) writes indented JSON, one space per level.
  return Json{{"@context", "https://openvex.dev/ns/v0.2.0"},
              {"@id", "https://shop.example/vex/2026-001"},
              {"author", author},
              {"timestamp", "2026-11-02T10:00:00Z"},
              {"version", 1},
              {"statements", statements}}
      .dump(1);
}

// Keys in extra are copied over the base, so an extra "vulnerability" object replaces the plain
// name; the alias case relies on this to add aliases.
Json statement(const std::string& name, const std::string& status, Json extra = Json::object()) {
  Json s = {{"vulnerability", {{"name", name}}}, {"status", status}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// The document validated against the vendored official schema; the
// validator's complaint, or "" when it is valid.
std::string schema_errors(const fs::path& document) {
  // The schema is the vendored copy under tests/fixtures, so the check reads only local files.
  const fs::path schema = source_dir() / "tests/fixtures/openvex/openvex_json_schema.json";
  // The Python script prints each validation error on its own line and exits 1 when there is any;
  // both paths are shell-quoted so spaces or quotes in a temp path stay one argument.
  BashResult r = run_bash(
      "/usr/bin/python3 -c 'import json, sys\n"
      "from jsonschema import Draft202012Validator\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "errors = [e.message for e in Draft202012Validator(schema).iter_errors(json.load(open(sys.argv[2])))]\n"
      "print(\"\\n\".join(errors)); sys.exit(1 if errors else 0)' " +
      bash_quoted(schema.string()) + " " + bash_quoted(document.string()));
  // Any non-zero exit, including python3 or jsonschema failing to start, gives a non-empty string,
  // so a check against "" cannot pass by accident.
  return r.code == 0 ? "" : "validator: " + r.out;
}

// One row of StatementsMatchSuppressOrAnnotate: a single statement written into the project's
// .talvor/vex, and what a scan against the named report must make of it.
struct Case {
  const char* name;
  const char* report;
  Json statement;
  // Expected: ids of the findings the statement applies to (id|package), and
  // whether it suppresses them; or the error line when the file is refused.
  std::vector<std::string> applied;
  // Every applied entry must carry this same flag; it is ignored when applied is empty.
  bool suppressed = false;
  // When set, the scan must exit 1 with exactly this stderr and write no output; applied and
  // suppressed are then unused.
  std::string error;
};

}  // namespace

// Fails on its own when the validator module cannot be imported, so a schema failure elsewhere in
// the file is not read as a bad document.
TEST(Vex, CheckerIsInstalled) {
  // The schema check below must never pass for want of its validator.
  BashResult r = run_bash("/usr/bin/python3 -c 'from jsonschema import Draft202012Validator'");
  // r.out is streamed after the hint so the import error appears in the failure message.
  ASSERT_EQ(r.code, 0) << "python3-jsonschema is missing: run scripts/install-deps.sh\n" << r.out;
}

// Each case runs a fresh scan in its own project and checks the summary's vex.applied entries, the
// counts and the OpenVEX document the scan writes.
TEST(Vex, StatementsMatchSuppressOrAnnotate) {
  // A justification alone is enough for not_affected; the "without reason" case is refused because
  // it has neither a justification nor an impact_statement.
  const Json justified = {{"justification", "vulnerable_code_not_in_execute_path"}};
  // The subcomponent's purl carries a version and an arch qualifier, yet the case expects the
  // finding on package nss, which is what "qualifiers ignored" covers.
  const Json keycloak_nss = {
      {"products",
       Json::array({{{"@id", "pkg:oci/keycloak"},
                     {"subcomponents", Json::array({{{"@id", "pkg:rpm/rhel/nss@3.79.0-17.el9_1?arch=aarch64"}}})}}})},
      {"impact_statement", "nss is never loaded by the service"}};
  // not_affected and fixed suppress; affected and under_investigation apply but keep the finding
  // counted. A statement whose id or subcomponent matches nothing leaves no vex section at all.
  // The last three cases are refused, with statements numbered from 1.
  const std::vector<Case> cases = {
      {"not_affected by name",
       kImgs,
       statement("CVE-1999-0002", "not_affected", justified),
       {"CVE-1999-0002|package-2"},
       true},
      {"fixed", kImgs, statement("CVE-1999-0001", "fixed"), {"CVE-1999-0001|package-1"}, true},
      {"affected stays counted",
       kImgs,
       statement("CVE-1999-0002", "affected", {{"action_statement", "Upgrade package-2 to 2.2.3"}}),
       {"CVE-1999-0002|package-2"},
       false},
      {"under_investigation stays counted",
       kImgs,
       statement("CVE-1999-0002", "under_investigation"),
       {"CVE-1999-0002|package-2"},
       false},
      {"alias",
       kImgs,
       statement("GHSA-0000-1111-2222", "not_affected",
                 {{"vulnerability", {{"name", "GHSA-0000-1111-2222"}, {"aliases", {"CVE-1999-0002"}}}},
                  {"justification", "component_not_present"}}),
       {"CVE-1999-0002|package-2"},
       true},
      {"related id of a GHSA match",
       kGhsa,
       statement("CVE-2014-3577", "not_affected", justified),
       {"CVE-2014-3577|httpclient", "GHSA-cfh5-3ghh-wfjx|httpclient"},
       true},
      {"subcomponent, qualifiers ignored",
       kKeycloak,
       statement("CVE-2020-12413", "not_affected", keycloak_nss),
       {"CVE-2020-12413|nss"},
       true},
      {"subcomponent of another package",
       kImgs,
       statement("CVE-1999-0002", "not_affected",
                 {{"products", {{{"@id", "pkg:oci/shop"}, {"subcomponents", {{{"@id", "pkg:deb/package-9@2.2.2"}}}}}}},
                  {"justification", "component_not_present"}}),
       {},
       false},
      {"no match", kImgs, statement("CVE-2000-9999", "not_affected", justified), {}, false},
      {"not_affected without reason",
       kImgs,
       statement("CVE-1999-0002", "not_affected"),
       {},
       false,
       "Error: Invalid VEX document .talvor/vex/team.json: statement 1 (CVE-1999-0002) is not_affected without a "
       "justification or an impact_statement.\n"},
      {"unknown status",
       kImgs,
       statement("CVE-1999-0002", "wontfix"),
       {},
       false,
       "Error: Invalid VEX document .talvor/vex/team.json: statement 1 (CVE-1999-0002) has no status of "
       "not_affected, affected, fixed or under_investigation.\n"},
      {"affected without action",
       kImgs,
       statement("CVE-1999-0002", "affected"),
       {},
       false,
       "Error: Invalid VEX document .talvor/vex/team.json: statement 1 (CVE-1999-0002) is affected without an "
       "action_statement.\n"},
  };
  // One TempDir for all cases; each case gets its own p1, p2, ... project, so outputs never
  // collide.
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = dir / ("p" + std::to_string(++n)), out = project / "out";
    write_file(project / "app.py", "print('hi')\n");
    // This is the path named in the expected error lines.
    write_file(project / ".talvor/vex/team.json", vex_document(Json::array({c.statement})));
    // The output goes inside the project, so the exists check below shows that a refused run
    // created no out directory.
    RunResult r = run_talvor({"scan", project.string(), "-p", "Shop", "-v", "1", "-o", out.string()}, tools(c.report));
    if (!c.error.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_FALSE(fs::exists(out)) << "nothing is written before the VEX is read";
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    const Json summary = load(out / "security/vulnerability-summary.json");
    std::vector<std::string> applied;
    // value() with defaults turns a summary without a vex key into an empty list, so the no-match
    // cases still reach the comparison below.
    for (const auto& e : summary.value("vex", Json::object()).value("applied", Json::array())) {
      // Built as id|package to compare with Case::applied; the GHSA case expects two entries for
      // one statement, one under the CVE id and one under the GHSA id.
      applied.push_back(e["vulnerability_id"].get<std::string>() + "|" + e["package_name"].get<std::string>());
      EXPECT_EQ(e["suppressed"], c.suppressed);
      EXPECT_EQ(e["status"], c.statement["status"]);
      EXPECT_EQ(e["author"], "Shop Security <sec@shop.example>");
      EXPECT_EQ(e["timestamp"], "2026-11-02T10:00:00Z");
    }
    // Sorted because the order of entries in the summary is not asserted; the expected lists are
    // written in sorted order.
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, c.applied);
    // The findings stay as grype found them; only the counts under vex drop.
    const Json report = load(out / "security/vulnerability-report.json");
    // total_vulnerabilities keeps counting every grype match, whether suppressed or not.
    EXPECT_EQ(summary["total_vulnerabilities"], report["matches"].size());
    // With nothing applied, the summary has no vex key and no OpenVEX document is written.
    if (c.applied.empty()) {
      EXPECT_FALSE(summary.contains("vex"));
      EXPECT_FALSE(fs::exists(out / "security/vex.openvex.json"));
      continue;
    }
    // All applied entries share the case's flag, so the count is either every applied entry or
    // zero; the GHSA case, for example, gives 2.
    const long long suppressed = c.suppressed ? static_cast<long long>(c.applied.size()) : 0;
    EXPECT_EQ(summary["vex"]["suppressed_total"], suppressed);
    // The vex total is the grype total minus the suppressed count.
    EXPECT_EQ(summary["vex"]["total_vulnerabilities"], summary["total_vulnerabilities"].get<long long>() - suppressed);
    const fs::path vex = out / "security/vex.openvex.json";
    ASSERT_TRUE(fs::exists(vex));
    // "" means the validator exited 0 with no errors.
    EXPECT_EQ(schema_errors(vex), "");
    const Json doc = load(vex);
    // One statement in, one statement out, even when it applies to two findings, as in the GHSA
    // case.
    ASSERT_EQ(doc["statements"].size(), 1u);
    // The vulnerability object, aliases included, must come through exactly as written.
    EXPECT_EQ(doc["statements"][0]["vulnerability"], c.statement["vulnerability"]);
    EXPECT_EQ(doc["author"], "Shop Security <sec@shop.example>");
    // A scan document: covered by the checksums.
    EXPECT_TRUE(contains(read_file(out / "checksums.json"), "\"security/vex.openvex.json\""));
  }
}

// Each file is handed to pack through --vex: truncated JSON, an unknown statement key, a document
// of another format, and a path that does not exist; each error is one line naming the full path.
TEST(Vex, InvalidFilesAreOneLineErrorsBeforeAnythingIsWritten) {
  TempDir dir;
  write_file(dir / "app/app.py", "print('hi')\n");
  write_file(dir / "bad.json", "{\"@context\": \"https://openvex.dev/ns/v0.2.0\", \"statements\": [\n");
  // The rest of this document is valid, so the refusal comes only from the key "owner", which is
  // not among the statement keys the checker accepts.
  write_file(dir / "extra.json", vex_document(Json::array({statement("CVE-1", "fixed", {{"owner", "me"}})})));
  write_file(dir / "other.json", R"({"bomFormat": "CycloneDX"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad.json", "Error: Invalid VEX document " + (dir / "bad.json").string() + ": not valid JSON.\n"},
      {"extra.json", "Error: Invalid VEX document " + (dir / "extra.json").string() +
                         ": statement 1 (CVE-1) has an unknown key \"owner\".\n"},
      {"other.json", "Error: Invalid VEX document " + (dir / "other.json").string() +
                         ": the document has an unknown key \"bomFormat\".\n"},
      {"absent.json", "Error: Cannot read VEX document " + (dir / "absent.json").string() + ": not a file.\n"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    // An earlier pack survives a refused run untouched.
    RunResult r = run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string(),
                              "--vex", (dir / file).string()},
                             tools(kImgs));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, error);
    // No run creates the output directory, since each is refused while the VEX is read.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// Two findings of the images report are suppressed, one by a project statement and one by a --vex
// file, and the suppression is followed through the gate, summary, README, policy check, exports
// and diff.
TEST(Vex, TwoSuppressedFindingsEndToEnd) {
  TempDir dir;
  for (const char* p : {"plain", "accepted"}) write_file(dir / p / "app.py", "print('hi')\n");
  // One statement in the project, one handed over on the command line.
  write_file(dir / "accepted/.talvor/vex/team.json",
             vex_document(Json::array({statement("CVE-1999-0002", "not_affected",
                                                 {{"justification", "vulnerable_code_not_in_execute_path"},
                                                  {"impact_statement", "package-2 is only used by the installer"}})})));
  // The vendor statement carries its own timestamp, which the HTML and Markdown show in place of
  // the document's.
  write_file(dir / "vendor.json",
             vex_document(Json::array({statement("CVE-1999-0001", "fixed", {{"timestamp", "2026-11-20T08:00:00Z"}})}),
                          "Vendor PSIRT"));
  // Both packs go to dir with --fail-on low; the version gives the directory names
  // release-pack-shop-1 and -2 used below.
  auto pack = [&](const char* project, const char* version, std::vector<std::string> extra) {
    std::vector<std::string> args = {"pack", (dir / project).string(), "-p",        "Shop", "-v", version,
                                     "-o",   dir.path().string(),      "--fail-on", "low"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_talvor(args, tools(kImgs));
  };
  // The gate: without the statements the findings fail it, with them it passes.
  RunResult plain = pack("plain", "1", {});
  // Exit 2 is the threshold failure, apart from the 1 of a refused input elsewhere in this file.
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.err, "Policy threshold failed for --fail-on low: critical=1, low=1.\n");
  RunResult accepted = pack("accepted", "2", {"--vex", (dir / "vendor.json").string()});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_TRUE(contains(accepted.out, "\n  Vulnerabilities: critical=0 high=0 medium=0 low=0 (2 suppressed by VEX)\n"))
      << accepted.out;
  // a is the pack without statements, b the one with both.
  const fs::path a = dir / "release-pack-shop-1", b = dir / "release-pack-shop-2";

  // The report and summary keep what grype found; the counts under vex drop.
  const Json summary = load(b / "security/vulnerability-summary.json");
  EXPECT_EQ(summary["total_vulnerabilities"], 2);
  EXPECT_EQ(summary["vex"]["total_vulnerabilities"], 0);
  EXPECT_EQ(summary["vex"]["suppressed_total"], 2);
  const std::string readme = read_file(b / "README.md");
  EXPECT_TRUE(contains(readme, "\n- Vulnerabilities: 0 (2 suppressed by VEX)\n")) << readme;
  // In the README the author's "<" is escaped as &lt; while ">" is left as is, and Top Findings
  // lists none because both findings are suppressed.
  EXPECT_TRUE(contains(readme,
                       "### Top Findings\n\n- None.\n\n### VEX Statements\n\n"
                       "- critical `CVE-1999-0002` in `package-2` 2.2.2: suppressed (not_affected, "
                       "vulnerable_code_not_in_execute_path; impact: package-2 is only used by the installer; "
                       "stated by Shop Security &lt;sec@shop.example> on 2026-11-02T10:00:00Z)\n"))
      << readme;
  const Json vex = load(b / "security/vex.openvex.json");
  EXPECT_EQ(schema_errors(b / "security/vex.openvex.json"), "");
  EXPECT_EQ(vex["statements"].size(), 2u);
  // Authors are joined with ", " in order: the project document first, then the --vex file.
  EXPECT_EQ(vex["author"], "Shop Security <sec@shop.example>, Vendor PSIRT");

  // The policy scores without them.
  ASSERT_EQ(run_talvor({"policy-check", b.string(), "--fail-on-policy"}).code, 0);
  const Json policy = load(b / "policy-results.json");
  EXPECT_EQ(policy["blockers"], Json::array());

  // The documents show them apart, with their reasoning.
  ASSERT_EQ(run_talvor({"export", b.string(), "-f", "sarif"}).code, 0);
  const std::string html = read_file(b / "evidence-pack.html");
  EXPECT_TRUE(contains(html, "<div class=\"metric\">0</div><div class=\"label\">Vulnerabilities</div>"));
  EXPECT_TRUE(
      contains(html, "<p class=\"muted\">No top vulnerability findings reported.</p>\n<h3>VEX Statements</h3>"));
  EXPECT_TRUE(contains(html, "<td>fixed</td><td>Yes</td><td></td><td>Vendor PSIRT</td><td>2026-11-20T08:00:00Z</td>"));
  const std::string md = read_file(b / "evidence-pack.md");
  EXPECT_TRUE(contains(md, "## VEX Statements\n")) << md;
  EXPECT_TRUE(contains(md,
                       "- low CVE-1999-0001 in package-1 1.1.1: fixed, suppressed; stated by Vendor PSIRT on "
                       "2026-11-20T08:00:00Z\n"))
      << md;
  // Exactly two results may carry suppressions, each marked external and accepted.
  const Json results = load(b / "evidence-pack.sarif")["runs"][0]["results"];
  int suppressed = 0;
  for (const auto& result : results) {
    if (!result.contains("suppressions")) continue;
    ++suppressed;
    EXPECT_EQ(result["suppressions"][0]["kind"], "external");
    EXPECT_EQ(result["suppressions"][0]["status"], "accepted");
  }
  EXPECT_EQ(suppressed, 2);

  // The diff sees them resolved.
  RunResult d = run_talvor({"diff", a.string(), b.string()});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(contains(d.out, "\n  Vulnerability changes: new=0 resolved=2\n")) << d.out;
  EXPECT_EQ(load(b / "release-diff.json")["changed_vulnerabilities"]["resolved"].size(), 2u);
}

}  // namespace vex_test
