// `talvor export -f sarif` and `-f junit` end to end: packs made by `talvor
// pack` with real grype reports, the SARIF checked by the SARIF SDK's own
// validator and the JUnit report by an XML parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.hpp"
#include "support/packs.hpp"
#include "support/support.hpp"

namespace ci_export_test {

using Json = nlohmann::ordered_json;
using namespace talvor::test;

namespace {

// Every path passed to run_bash in this file goes through this, so bash takes spaces and other
// shell characters in it literally.
std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Corpus grype reports sit side by side under corpus_dir()/grype, and callers name them by file
// name alone.
fs::path corpus_report(const std::string& name) { return corpus_dir() / "grype" / name; }

const char* kImageReport = "metalstormbass__cgvulnreport__grype.json";  // redis:3.0.7, 407 matches
// A directory scan whose matches name files below the scan root, as the DirectoryScans test spells
// out.
const char* kDirReport = "anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonDirsPresenter.golden";
// A report whose matches name no location at all, so export falls back to the project root ".".
const char* kNoLocations =
    "santuCG__llm-remediation-thesis-final__results__execution_evidence__AF-01__baseline-grype.json";

// `talvor pack` of a small project with grype printing `report`; the pack directory.
fs::path make_pack(const TempDir& dir, const fs::path& report) {
  write_file(dir / "proj/docker-compose.yml", "services:\n  web:\n    build: .\n    ports:\n      - \"8080:80\"\n");
  write_file(dir / "proj/package.json", "{\"name\": \"shop\", \"dependencies\": {\"left-pad\": \"1.3.0\"}}\n");
  RunOptions options;
  options.env["FAKE_GRYPE_REPORT"] = report.string();
  // pack_project returns the pack directory. No policy-check has run yet, so callers that need
  // policy results run it themselves.
  return pack_project(dir / "proj", dir / "out", "Shop", "1.0", options);
}

// The file is parsed whole; invalid JSON throws nlohmann's parse_error and fails the test at that
// point.
Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// The SARIF SDK's validator (scripts/install-deps.sh installs it); empty
// when it is not on PATH.
fs::path sarif_validator() {
  // `command -v` prints the path followed by a newline, and the loop strips it. An empty result
  // means the tool is absent, and callers then fail the test rather than skip it.
  std::string found = capture("command -v sarif-multitool");
  while (!found.empty() && found.back() == '\n') found.pop_back();
  return found;
}

// The validator's findings on a file, as "LEVEL RULE: message arguments"
// lines. It runs without a network (a namespace of its own): it would
// otherwise try to fetch the schema that the document names, and wait on
// DNS where there is none.
std::vector<std::string> validator_findings(const fs::path& tool, const fs::path& sarif, const std::string& level) {
  // The validator writes its own SARIF log beside the checked file. ForceOverwrite lets a second
  // call in the same pack replace that log.
  fs::path log = sarif.parent_path() / "validation.sarif";
  // --map-root-user gives an unprivileged process the user namespace it needs to create a network
  // namespace; inside it the validator has no network at all.
  auto [code, out] = run_bash("unshare --map-root-user --net " + shell_quoted(tool) + " validate " +
                              shell_quoted(sarif) + " -o " + shell_quoted(log) + " --log ForceOverwrite");
  // A non-zero exit is recorded but the log is still read, so its findings appear in the same
  // failure output.
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> found;
  Json result = load(log);
  for (const auto& r : result["runs"][0]["results"]) {
    // SARIF's default level is "warning", so a result with no level counts as a warning. The
    // message is dumped as JSON so that its arguments show too.
    if (r.value("level", "warning") == level)
      found.push_back(r["ruleId"].get<std::string>() + ": " + r["message"].dump());
  }
  return found;
}

// Maps a grype severity to the SARIF level the export is expected to give it. Critical and High
// become error, Medium becomes warning, and everything else becomes note, including a severity
// missing from the table.
std::string level_for(const std::string& severity) {
  static const std::map<std::string, std::string> levels = {{"Critical", "error"},  {"High", "error"},
                                                            {"Medium", "warning"},  {"Low", "note"},
                                                            {"Negligible", "note"}, {"Unknown", "note"}};
  auto it = levels.find(severity);
  return it == levels.end() ? "note" : it->second;
}

}  // namespace

TEST(SarifExport, OneResultPerMatchAndPerPolicyFindingValidByTheSdk) {
  TempDir dir;
  fs::path pack = make_pack(dir, corpus_report(kImageReport));
  // policy-check first writes policy-results.json; without it the export would carry no policy
  // results.
  ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  // The format is given as "SARIF" here and "sarif" below, and both must be accepted.
  auto r = run_talvor({"export", pack.string(), "-f", "SARIF"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported evidence pack: " + (pack / "evidence-pack.sarif").string() + "\n");
  EXPECT_EQ(r.err, "");

  Json sarif = load(pack / "evidence-pack.sarif");
  Json report = load(corpus_report(kImageReport));
  Json policy = load(pack / "policy-results.json");
  EXPECT_EQ(sarif["version"], "2.1.0");
  ASSERT_EQ(sarif["runs"].size(), 1u);
  const Json& run = sarif["runs"][0];
  EXPECT_EQ(run["tool"]["driver"]["name"], "talvor");
  EXPECT_EQ(run["tool"]["driver"]["version"], "0.1.0");

  const Json& results = run["results"];
  // Every blocker and every warning becomes one SARIF result.
  const std::size_t policy_findings = policy["blockers"].size() + policy["warnings"].size();
  ASSERT_EQ(policy_findings, 2u);  // critical blocker, high warning
  // One result per match plus one per policy finding, so here that is the report's match count
  // plus 2.
  ASSERT_EQ(results.size(), report["matches"].size() + policy_findings);

  // Policy results first, then the matches, most severe first.
  EXPECT_EQ(results[0]["ruleId"], "talvor-policy/critical_vulnerabilities");
  EXPECT_EQ(results[0]["level"], "error");
  EXPECT_EQ(results[0]["message"]["text"], policy["blockers"][0]);
  EXPECT_EQ(results[1]["ruleId"], "talvor-policy/high_vulnerabilities");
  EXPECT_EQ(results[1]["level"], "warning");

  // Every match once, with its level from the report's severity.
  std::multiset<std::string> expected, seen;
  std::set<std::string> ids;
  for (const auto& m : report["matches"]) {
    expected.insert(m["vulnerability"]["id"].get<std::string>() + " " + m["artifact"]["name"].get<std::string>() + " " +
                    level_for(m["vulnerability"]["severity"]));
    ids.insert(m["vulnerability"]["id"].get<std::string>());
  }
  const Json& rules = run["tool"]["driver"]["rules"];
  // Rank must never decrease along the results, so errors come before warnings and warnings before
  // notes. The start value of -1 lets the first result pass.
  int last_rank = -1;
  static const std::map<std::string, int> rank = {{"error", 0}, {"warning", 1}, {"note", 2}};
  for (std::size_t i = policy_findings; i < results.size(); ++i) {
    const Json& res = results[i];
    std::string text = res["message"]["text"];
    // The export's message text begins with the package name, which is compared with the artifact
    // name in `expected`.
    std::string package = text.substr(0, text.find(' '));
    seen.insert(res["ruleId"].get<std::string>() + " " + package + " " + res["level"].get<std::string>());
    // ruleIndex has to point at the rule whose id equals the result's ruleId.
    EXPECT_EQ(rules[res["ruleIndex"].get<std::size_t>()]["id"], res["ruleId"]);
    // An image scan is located at the image.
    EXPECT_EQ(res["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], "redis%3A3.0.7");
    EXPECT_EQ(res["partialFingerprints"]["talvorFinding/v1"].get<std::string>().size(), 32u);
    EXPECT_GE(rank.at(res["level"]), last_rank);
    last_rank = rank.at(res["level"]);
  }
  EXPECT_EQ(seen, expected);
  // One rule per vulnerability id, plus the two policy rules.
  EXPECT_EQ(rules.size(), ids.size() + 2);

  // Fingerprints are stable from one export to the next.
  ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "sarif"}).code, 0);
  Json again = load(pack / "evidence-pack.sarif");
  // The whole document is compared, not just the fingerprints, so anything nondeterministic in a
  // second export fails here.
  EXPECT_EQ(again, sarif);

  fs::path tool = sarif_validator();
  ASSERT_FALSE(tool.empty()) << "sarif-multitool is not installed: run scripts/install-deps.sh --test";
  // Only error-level validator findings fail the test; warnings and notes are allowed.
  EXPECT_EQ(validator_findings(tool, pack / "evidence-pack.sarif", "error"), std::vector<std::string>{});
}

TEST(SarifExport, DirectoryScansLocateTheManifestRelativeToTheProject) {
  struct Case {
    const char* report;
    std::set<std::string> uris;
  };
  // The directory report names /foo/bar/somefile-1.txt and -2.txt below the
  // scan root; the other names no location at all, so the project root
  // stands in.
  for (const Case& c :
       {Case{kDirReport, {"foo/bar/somefile-1.txt", "foo/bar/somefile-2.txt"}}, Case{kNoLocations, {"."}}}) {
    TempDir dir;
    fs::path pack = make_pack(dir, corpus_report(c.report));
    auto r = run_talvor({"export", pack.string(), "-f", "sarif"});
    ASSERT_EQ(r.code, 0) << r.err;
    Json sarif = load(pack / "evidence-pack.sarif");
    const Json& results = sarif["runs"][0]["results"];
    // No policy-check ran on this pack, so the results are exactly the matches.
    ASSERT_EQ(results.size(), load(corpus_report(c.report))["matches"].size()) << c.report;  // no policy results
    std::set<std::string> uris;
    for (const auto& res : results) {
      ASSERT_EQ(res["locations"].size(), 1u);
      const Json& loc = res["locations"][0]["physicalLocation"]["artifactLocation"];
      uris.insert(loc["uri"].get<std::string>());
      // Match results resolve against PROJECTROOT, while policy results use PACKROOT, as the
      // namespace test below checks.
      EXPECT_EQ(loc["uriBaseId"], "PROJECTROOT");
    }
    EXPECT_EQ(uris, c.uris);
    fs::path tool = sarif_validator();
    ASSERT_FALSE(tool.empty()) << "sarif-multitool is not installed: run scripts/install-deps.sh --test";
    EXPECT_EQ(validator_findings(tool, pack / "evidence-pack.sarif", "error"), std::vector<std::string>{}) << c.report;
  }
}

TEST(SarifExport, CutsAtTheCodeScanningLimitKeepingTheMostSevere) {
  TempDir dir;
  // 24,990 high and 20 low findings: the cut keeps every high and 10 low.
  std::string report = R"({"source": {"type": "directory", "target": "."}, "matches": [)";
  // Ids CVE-2024-0 to CVE-2024-25009 are all distinct, so each kept result brings a rule of its
  // own, which is why 25000 rules are expected. The first 20 matches (i < 20) are the Low ones.
  for (int i = 0; i < 25010; ++i) {
    if (i) report += ",";
    const char* severity = i < 20 ? "Low" : "High";
    report += R"({"vulnerability": {"id": "CVE-2024-)" + std::to_string(i) + R"(", "severity": ")" + severity +
              R"("}, "artifact": {"name": "pkg)" + std::to_string(i) +
              R"(", "version": "1.0", "type": "npm", "locations": [{"path": "/package-lock.json"}]}})";
  }
  report += "]}";
  write_file(dir / "report.json", report);
  fs::path pack = make_pack(dir, dir / "report.json");
  auto r = run_talvor({"export", pack.string(), "-f", "sarif"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json run = load(pack / "evidence-pack.sarif")["runs"][0];
  ASSERT_EQ(run["results"].size(), 25000u);
  // Rules are cut along with the results, keeping only the ids of kept results.
  EXPECT_EQ(run["tool"]["driver"]["rules"].size(), 25000u);
  std::size_t low = 0;
  // Low maps to note, so counting notes counts the Low matches that survived the cut: 25000 -
  // 24990 = 10.
  for (const auto& res : run["results"]) low += res["level"] == "note";
  EXPECT_EQ(low, 10u);
  // The run records that it was cut and the total before the cut, and it also warns through a tool
  // notification.
  EXPECT_EQ(run["properties"]["truncated"], true);
  EXPECT_EQ(run["properties"]["results_total"], 25010);
  const Json& note = run["invocations"][0]["toolExecutionNotifications"][0];
  EXPECT_EQ(note["level"], "warning");
  EXPECT_NE(note["message"]["text"].get<std::string>().find("first 25000 of 25010 results"), std::string::npos);
}

TEST(SarifExport, AScanThatDidNotRunIsToldNotShownAsClean) {
  TempDir dir;
  write_file(dir / "proj/app.py", "print(1)\n");
  RunOptions options;
  // Without fakebin and with only system directories on PATH, neither scanner exists, yet pack
  // must still succeed.
  options.fakebin = false;
  options.env["PATH"] = "/usr/bin:/bin";  // neither syft nor grype
  auto p =
      run_talvor({"pack", (dir / "proj").string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string()}, options);
  ASSERT_EQ(p.code, 0) << p.err;
  // The pack's directory name is not predicted here; the one entry under out is taken instead.
  fs::path pack = fs::canonical(fs::directory_iterator(dir / "out")->path());
  ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "sarif"}).code, 0);
  Json run = load(pack / "evidence-pack.sarif")["runs"][0];
  EXPECT_EQ(run["results"].size(), 0u);
  // An empty result list is marked as a missing scan, so a viewer cannot read it as a clean one.
  EXPECT_EQ(run["properties"]["vulnerability_scan_status"], "missing");
  EXPECT_EQ(run["invocations"][0]["toolExecutionNotifications"][0]["message"]["text"],
            "No vulnerability scan result is available (status: missing); the absence of findings shows nothing.");
}

namespace {

// policy-results.xml as python's XML parser reads it: the suite's counts and
// one object per test case with its failure and output.
Json parse_junit(const fs::path& xml) {
  // A Python helper reads the XML and prints JSON. The path is built once for all calls.
  static const fs::path script = source_dir() / "tests" / "support" / "junit_cases.py";
  auto [code, out] = run_bash("python3 " + shell_quoted(script) + " " + shell_quoted(xml));
  EXPECT_EQ(code, 0) << out;
  // On failure a null Json comes back, so the lookups that follow yield nulls and the expectations
  // fail instead of a parse throwing.
  return code == 0 ? Json::parse(out) : Json();
}

}  // namespace

// The image report's policy has five components, and each becomes one test case. Counts are
// compared as strings because they are XML attributes, and the root testsuites element carries the
// failure count as well.
TEST(JunitExport, OneCasePerRuleFailuresForBlockersWarningsAsOutput) {
  TempDir dir;
  fs::path pack = make_pack(dir, corpus_report(kImageReport));
  ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  auto r = run_talvor({"export", pack.string(), "-f", "junit"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported evidence pack: " + (pack / "policy-results.xml").string() + "\n");

  Json junit = parse_junit(pack / "policy-results.xml");
  Json policy = load(pack / "policy-results.json");
  EXPECT_EQ(junit["root"], "testsuites");
  EXPECT_EQ(junit["tests"], "5");
  EXPECT_EQ(junit["failures"], "1");
  EXPECT_EQ(junit["root_failures"], "1");
  EXPECT_EQ(junit["props"]["score"], std::to_string(policy["score"].get<int>()));
  EXPECT_EQ(junit["props"]["summary"], "Blocked by policy.");
  ASSERT_EQ(junit["cases"].size(), 5u);
  // Cases come out in the order of policy["components"].
  for (std::size_t i = 0; i < 5; ++i) {
    const Json& c = junit["cases"][i];
    const Json& component = policy["components"][i];
    EXPECT_EQ(c["name"], component["label"]);
    EXPECT_EQ(c["props"]["key"], component["key"]);
    EXPECT_EQ(c["props"]["status"], component["status"]);
    EXPECT_FALSE(c["skipped"].get<bool>());
    std::string status = component["status"];
    // A blocker fails its case, with the message both as the failure attribute and as its text.
    // Other statuses have no failure and put the message in the output, prefixed "WARNING: " only
    // for warnings.
    if (status == "blocker") {
      EXPECT_EQ(c["failure"], component["message"]);
      EXPECT_EQ(c["failure_text"], component["message"]);
    } else {
      EXPECT_TRUE(c["failure"].is_null()) << c;
      EXPECT_EQ(c["out"], (status == "warning" ? "WARNING: " : "") + component["message"].get<std::string>());
    }
  }
  // The first two components are the critical blocker and the high warning that the image report
  // produces.
  EXPECT_EQ(junit["cases"][0]["props"]["status"], "blocker");
  EXPECT_EQ(junit["cases"][1]["props"]["status"], "warning");
}

TEST(JunitExport, TextThatIsMarkupSurvivesTheRoundTrip) {
  TempDir dir;
  fs::path pack = make_pack(dir, corpus_report(kDirReport));
  ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  Json policy = load(pack / "policy-results.json");
  // policy-results.json is edited between policy-check and export. Component 1 is forced to
  // warning so that its message reaches the case output.
  policy["components"][1]["status"] = "warning";
  policy["components"][1]["message"] = "a <b> & \"c\" 'd' ]]> \x01 e\nf";
  policy["components"][2]["label"] = "<Endpoints & co>";
  write_file(pack / "policy-results.json", policy.dump());
  ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "junit"}).code, 0);
  Json junit = parse_junit(pack / "policy-results.xml");
  // The markup characters come back as written. \x01 sits between two spaces and is dropped, which
  // leaves "]]>  e" with two spaces.
  EXPECT_EQ(junit["cases"][1]["out"], "WARNING: a <b> & \"c\" 'd' ]]>  e\nf");
  EXPECT_EQ(junit["cases"][2]["name"], "<Endpoints & co>");
}

TEST(JunitExport, APackWithoutPolicyResultsAsksForPolicyCheckFirst) {
  TempDir dir;
  fs::path pack = make_pack(dir, corpus_report(kDirReport));
  auto r = run_talvor({"export", pack.string(), "-f", "junit"});
  // Export fails with code 1, writes nothing to stdout and leaves no XML behind.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No policy results in " + pack.string() + "; run 'talvor policy-check " + pack.string() +
                       "' first.\n");
  EXPECT_FALSE(fs::exists(pack / "policy-results.xml"));

  // A file that exists but has no components is reported as invalid rather than missing.
  write_file(pack / "policy-results.json", "{\"score\": 100}\n");
  r = run_talvor({"export", pack.string(), "-f", "junit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Invalid policy results in " + (pack / "policy-results.json").string() +
                       ": no score components; run 'talvor policy-check " + pack.string() + "' again.\n");
}

// A report from someone else's pack cannot point a code-scanning viewer
// outside the project, nor make a finding pass for a policy rule.
TEST(SarifExport, LocationsStayInTheProjectAndRuleIdsInTheirOwnNamespaces) {
  struct Case {
    const char* path;
    const char* uri;  // nullptr: the location is dropped
  };
  // Paths that climb out of the root, Windows forms, paths beside the root and the root itself are
  // all dropped. Paths inside the root become relative, an absolute path outside it loses its
  // leading slash, "." segments vanish, and space and colon are percent-encoded.
  const Case cases[] = {
      {"../../../../etc/passwd", nullptr},
      {"a/../../b.json", nullptr},
      {"..\\..\\boot.ini", nullptr},
      {"C:\\Windows\\win.ini", nullptr},
      {"/home/other/.ssh/id_rsa", nullptr},  // beside the scan root /home/me/shop
      {"/home/me/shop", nullptr},            // the root itself names no file
      {"/home/me/shop/app/package.json", "app/package.json"},
      {"/srv/app/requirements.txt", "srv/app/requirements.txt"},  // grype's root-relative form
      {"./web/./package-lock.json", "web/package-lock.json"},
      {"web/a b:c.json", "web/a%20b%3Ac.json"},
  };
  Json report = {{"source", {{"type", "directory"}, {"target", "/home/me/shop"}}}, {"matches", Json::array()}};
  // Each case gets id CVE-2024-(1000+n) in order, so the check below can map a result back to its
  // case.
  int n = 0;
  for (const Case& c : cases) {
    report["matches"].push_back(
        {{"vulnerability", {{"id", "CVE-2024-" + std::to_string(1000 + n++)}, {"severity", "High"}}},
         {"artifact", {{"name", "pkg"}, {"version", "1.0"}, {"type", "npm"}, {"locations", {{{"path", c.path}}}}}}});
  }
  // Ids that read as policy rules, or as the escape for them.
  for (const char* id : {"talvor-policy/critical_vulnerabilities", "vulnerability/talvor-policy/x"}) {
    // These two ids come back with "vulnerability/" in front, as checked further down, so neither
    // can pose as a policy rule. CVE ids stay as they are.
    report["matches"].push_back(
        {{"vulnerability", {{"id", id}, {"severity", "Critical"}}},
         {"artifact", {{"name", "evil"}, {"version", "1"}, {"locations", {{{"path", "/x.json"}}}}}}});
  }
  TempDir dir;
  write_file(dir / "report.json", report.dump());
  fs::path pack = make_pack(dir, dir / "report.json");
  // policy-check runs over this report, and the Critical matches give it a real
  // critical_vulnerabilities policy finding.
  ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  auto r = run_talvor({"export", pack.string(), "-f", "sarif"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json run = load(pack / "evidence-pack.sarif")["runs"][0];

  std::map<std::string, std::string> uri_of;  // rule id -> the one location's URI
  std::set<std::string> policy_rules, rule_ids;
  for (const auto& rule : run["tool"]["driver"]["rules"]) {
    // insert fails on a repeat, so every rule id must be unique.
    EXPECT_TRUE(rule_ids.insert(rule["id"].get<std::string>()).second) << rule["id"];
  }
  for (const auto& res : run["results"]) {
    const std::string id = res["ruleId"];
    ASSERT_EQ(res["locations"].size(), 1u) << id;
    const Json& loc = res["locations"][0]["physicalLocation"]["artifactLocation"];
    EXPECT_EQ(run["tool"]["driver"]["rules"][res["ruleIndex"].get<std::size_t>()]["id"], id);
    // Policy results are told apart by properties.policy_status and are located in the pack, not
    // the project.
    if (res["properties"].contains("policy_status")) {
      policy_rules.insert(id);
      EXPECT_EQ(loc["uriBaseId"], "PACKROOT");
    } else {
      // Each match id occurs once here, so keeping the last URI per id loses nothing.
      uri_of[id] = loc["uri"];
      EXPECT_EQ(loc["uriBaseId"], "PROJECTROOT");
    }
  }
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A dropped location leaves the result at the project root.
    EXPECT_EQ(uri_of.at("CVE-2024-" + std::to_string(1000 + n++)), c.uri ? c.uri : ".");
  }
  EXPECT_EQ(policy_rules.count("talvor-policy/critical_vulnerabilities"), 1u);
  EXPECT_EQ(uri_of.count("vulnerability/talvor-policy/critical_vulnerabilities"), 1u);
  EXPECT_EQ(uri_of.count("vulnerability/vulnerability/talvor-policy/x"), 1u);
  // No match result may carry the real policy rule's id.
  EXPECT_EQ(uri_of.count("talvor-policy/critical_vulnerabilities"), 0u);

  fs::path tool = sarif_validator();
  ASSERT_FALSE(tool.empty()) << "sarif-multitool is not installed: run scripts/install-deps.sh --test";
  EXPECT_EQ(validator_findings(tool, pack / "evidence-pack.sarif", "error"), std::vector<std::string>{});
}

// Every character XML 1.0 forbids is left out of the JUnit report, so a
// strict parser (xmllint) and python's read it; the rest survives.
TEST(JunitExport, CharactersXmlCannotCarryAreDropped) {
  TempDir dir;
  fs::path pack = make_pack(dir, corpus_report(kDirReport));
  ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  // U+FFFE, U+FFFF and C0 controls but tab, line feed and carriage return.
  const std::string hostile =
      "a\xef\xbf\xbe"
      "b\xef\xbf\xbf"
      "c\x01\x0b\x0c\x1f\x7f"
      "d\tg\xf0\x9f\x98\x80h\xee\x80\x80\xef\xbf\xbd";
  Json policy = load(pack / "policy-results.json");
  policy["components"][1]["status"] = "warning";
  policy["components"][1]["message"] = hostile;
  policy["components"][2]["label"] = hostile;
  write_file(pack / "policy-results.json", policy.dump());
  auto r = run_talvor({"export", pack.string(), "-f", "junit"});
  ASSERT_EQ(r.code, 0) << r.err;
  // xmllint --noout prints nothing and exits zero only when the file parses.
  auto [code, out] = run_bash("xmllint --noout " + shell_quoted(pack / "policy-results.xml") + " 2>&1");
  EXPECT_EQ(code, 0) << out;
  // XML 1.0 permits DEL and tab, so they stay; only the noncharacters and C0 controls named above
  // are removed.
  const std::string kept =
      "abc\x7f"
      "d\tg\xf0\x9f\x98\x80h\xee\x80\x80\xef\xbf\xbd";
  Json junit = parse_junit(pack / "policy-results.xml");
  EXPECT_EQ(junit["cases"][1]["out"], "WARNING: " + kept);
  EXPECT_EQ(junit["cases"][2]["name"], kept);
}

}  // namespace ci_export_test
