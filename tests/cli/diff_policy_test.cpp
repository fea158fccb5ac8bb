// `talvor diff` and `talvor policy-check` end to end, on packs that the tool
// makes itself from two versions of one project.
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "support/support.hpp"

namespace diff_policy_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

// Parses a whole file as JSON; a malformed file makes nlohmann's parse throw, which fails the
// calling test rather than returning a partial value.
Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// Every file below a directory with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, sorted by std::map, so two snapshots compare equal only when
  // the same set of files holds the same bytes; taking one before and one after a command shows it
  // created, changed or deleted nothing in that tree.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return files;
}

// The two versions share api/Dockerfile and app.py. Version 2 swaps worker/Dockerfile for
// web/Dockerfile, moves flask from 1.0 to 2.0, adds gunicorn and replaces old.py with new.py, so
// the diff expects one new service, one removed service, two file changes and three component
// changes.
void make_version(const fs::path& root, int version) {
  write_file(root / "api/Dockerfile", "FROM python:3.12\n");
  write_file(root / (version == 1 ? "worker/Dockerfile" : "web/Dockerfile"), "FROM node:20\n");
  write_file(root / "requirements.txt", version == 1 ? "flask==1.0\nrequests\n" : "flask==2.0\nrequests\ngunicorn\n");
  write_file(root / "app.py", "print('hello')\n");
  write_file(root / (version == 1 ? "old.py" : "new.py"), "pass\n");
}

// PATH names a directory that does not exist, so no scanner is found while packing; the tests
// built on this expect both vulnerability statuses to read "missing".
RunOptions without_tools(const fs::path& cwd) {
  return {.cwd = cwd, .env = {{"PATH", "/nonexistent"}}, .fakebin = false};
}

// Each pack run gets its own SBOM and vulnerability report from the corpus, so the two versions
// can differ in components and findings while their sources differ only as make_version writes
// them.
RunOptions with_tools(const fs::path& cwd, const std::string& sbom, const std::string& report) {
  return {.cwd = cwd,
          .env = {{"FAKE_SYFT_SBOM", (corpus_dir() / "cyclonedx" / sbom).string()},
                  {"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" / report).string()}},
          .isolate_path = true};
}

// Packs both versions into dir/packs; returns the two pack paths as typed.
std::pair<std::string, std::string> make_packs(const TempDir& dir, const RunOptions& v1, const RunOptions& v2) {
  // Both sources live under one TempDir and are packed into the shared "packs" directory, relative
  // to the cwd given in the options.
  make_version(dir / "v1", 1);
  make_version(dir / "v2", 2);
  // The returned names hardcode the product lowercased plus the version, so they must follow
  // whatever directory names pack writes for "-p Shop -v 1.0" and "-v 2.0".
  auto a = run_talvor({"pack", "v1", "-p", "Shop", "-v", "1.0", "-o", "packs"}, v1);
  auto b = run_talvor({"pack", "v2", "-p", "Shop", "-v", "2.0", "-o", "packs"}, v2);
  // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
  // void; a failed pack still shows up later as missing files.
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  return {"packs/release-pack-shop-1.0", "packs/release-pack-shop-2.0"};
}

// The summary begins with an empty line, then the report path, then the count lines passed in.
std::string summary(const std::string& report, const std::string& counts) {
  return "\nTalvor update diff created\n  Report: " + report + "\n" + counts;
}

}  // namespace

TEST(DiffCommand, TwoVersionsWithoutTools) {
  TempDir dir;
  auto [a, b] = make_packs(dir, without_tools(dir.path()), without_tools(dir.path()));
  // Pack A is snapshotted before the diff so the test can prove the command never writes into it.
  auto before = snapshot(dir / a);
  // With no -o the report goes into pack B as release-diff.md, with release-diff.json beside it.
  auto r = run_talvor({"diff", a, b}, {.cwd = dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary(b + "/release-diff.md",
                           "  New services: 1 | Removed services: 1\n"
                           "  Port changes: +0 / -0\n"
                           "  Env var changes: +0 / -0\n"
                           "  Endpoint changes: +0 / -0\n"
                           "  Vulnerability changes: not comparable (earlier pack: missing; later pack: missing)\n"));
  Json diff = load(dir / b / "release-diff.json");
  EXPECT_EQ(diff["pack_a"], a);
  EXPECT_EQ(diff["pack_b"], b);
  EXPECT_EQ(diff["new_services"], Json({"web"}));
  EXPECT_EQ(diff["removed_services"], Json({"worker"}));
  EXPECT_EQ(diff["changed_files"], Json({{"added", {"new.py"}}, {"removed", {"old.py"}}}));
  // Components are compared as whole "name | version | type" strings, so flask's upgrade is one
  // removal plus one addition, and unpinned gunicorn has an empty version field with two spaces
  // between the bars.
  EXPECT_EQ(diff["changed_components"],
            Json({{"added", {"flask | 2.0 | python", "gunicorn |  | python"}}, {"removed", {"flask | 1.0 | python"}}}));
  // Without vulnerability scans there is nothing to compare: said so, no empty lists.
  EXPECT_FALSE(diff.contains("changed_vulnerabilities"));
  // The vulnerabilities object replaces the change lists and keeps each pack's scan status.
  EXPECT_EQ(diff["vulnerabilities"],
            Json({{"comparable", false}, {"pack_a_status", "missing"}, {"pack_b_status", "missing"}}));
  std::string md = read_file(dir / b / "release-diff.md");
  // The Markdown names both packs exactly as they were given on the command line.
  EXPECT_NE(md.find("\n- Pack A: `" + a + "`\n- Pack B: `" + b + "`\n"), std::string::npos);
  EXPECT_NE(md.find("## New components\n\n- flask | 2.0 | python\n- gunicorn |  | python\n\n"), std::string::npos);
  // Removed components is the last section, and only the vulnerability line follows it.
  EXPECT_TRUE(
      md.ends_with("\n\n## Removed components\n\n- flask | 1.0 | python\n\n"
                   "Vulnerability changes: not comparable (earlier pack: missing; later pack: missing)\n"))
      << md;

  // Pack B's checksums now cover the diff; pack A is byte for byte unchanged.
  auto verify = run_talvor({"checksums", b, "--verify"}, {.cwd = dir.path()});
  // On failure verify's stdout is printed, since that is where its report goes.
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_TRUE(snapshot(dir / a) == before);

  // Policy: without a vulnerability scan the pack is blocked, never ready.
  auto policy = run_talvor({"policy-check", b, "--fail-on-policy"}, {.cwd = dir.path()});
  // With --fail-on-policy a blocked pack exits 2, apart from the exit code 1 that BadInput expects
  // for errors.
  EXPECT_EQ(policy.code, 2);
  // 55% is 100 minus the 45 for a missing vulnerability scan; ports, variables and endpoints did
  // not change, so nothing more is taken off.
  EXPECT_EQ(policy.out,
            "Policy check: 55% readiness - Blocked by policy.\nBlockers: 1; warnings: 0.\n"
            "Policy JSON: " +
                b + "/policy-results.json\nPolicy Markdown: " + b + "/policy-results.md\n");
}

TEST(DiffCommand, ComponentsAndFindingsThroughTheTools) {
  TempDir dir;
  // Each version gets a different SBOM and Grype report, so the diff has component and finding
  // changes to compare.
  auto [a, b] = make_packs(
      dir,
      with_tools(dir.path(),
                 "anchore__syft__internal__formats__cyclonedx12json__test-fixtures__snapshot__"
                 "TestCycloneDxDirectoryPresenter.golden",
                 "anchore__grype__grype__presenter__json__test-fixtures__snapshot__TestJsonImgsPresenter.golden"),
      with_tools(dir.path(),
                 "anchore__syft__syft__format__cyclonedxjson__testdata__snapshot__TestCycloneDxDirectoryEncoder.golden",
                 "anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonDirsPresenter.golden"));
  // Pack B is snapshotted because -o moves the report elsewhere, and the pack must then stay
  // untouched.
  auto before_b = snapshot(dir / b);
  // Pack A is given with "./" and a trailing slash; the summary and pack_a below show the path is
  // used and recorded as typed.
  auto r = run_talvor({"diff", "./" + a + "/", b, "-o", "out/report.md"}, {.cwd = dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("out/report.md",
                           "  New services: 1 | Removed services: 1\n"
                           "  Port changes: +0 / -0\n"
                           "  Env var changes: +0 / -0\n"
                           "  Endpoint changes: +0 / -0\n"
                           "  Vulnerability changes: new=1 resolved=2\n"));
  // The JSON report is written next to the Markdown path given with -o, with the same stem.
  Json diff = load(dir / "out/report.json");
  EXPECT_EQ(diff["pack_a"], "./" + a + "/");
  // package-2 2.0.1 as "deb" and as "library" are different strings, so the same name and version
  // still count as one addition and one removal.
  EXPECT_EQ(diff["changed_components"],
            Json({{"added", {"debian | 1.2.3 | operating-system", "package-2 | 2.0.1 | deb"}},
                  {"removed", {"package-2 | 2.0.1 | library"}}}));
  // A severity change is one new and one resolved finding.
  EXPECT_EQ(diff["changed_vulnerabilities"],
            Json({{"new", {"package-2 | 2.2.2 | CVE-1999-0002 | critical"}},
                  {"resolved",
                   {"package-1 | 1.1.1 | CVE-1999-0002 | critical", "package-1 | 1.1.1 | CVE-1999-0003 | high"}}}));
  EXPECT_TRUE(fs::exists(dir / "out/report.md"));
  EXPECT_TRUE(snapshot(dir / b) == before_b);  // an output path leaves pack B alone

  // Policy gate: one critical finding blocks, warnings alone never do.
  auto blocked = run_talvor({"policy-check", b, "--fail-on-policy"}, {.cwd = dir.path()});
  EXPECT_EQ(blocked.code, 2);
  EXPECT_EQ(blocked.out,
            "Policy check: 80% readiness - Blocked by policy.\nBlockers: 1; warnings: 0.\n"
            "Policy JSON: " +
                b + "/policy-results.json\nPolicy Markdown: " + b + "/policy-results.md\n");
  // A blocked policy is a result, not an error, so stderr stays empty.
  EXPECT_EQ(blocked.err, "");
  // --ci prints the same report as --fail-on-policy but exits 0 although the pack is blocked.
  auto ci = run_talvor({"policy-check", b, "--ci"}, {.cwd = dir.path()});
  EXPECT_EQ(ci.code, 0);
  EXPECT_EQ(ci.out, blocked.out);
  Json results = load(dir / b / "policy-results.json");
  EXPECT_EQ(results["blockers"],
            Json({"1 critical vulnerability finding(s) require remediation or explicit release rejection."}));
  // Pack A is checked without a gating flag, and only its first output line is compared.
  auto older = run_talvor({"policy-check", a}, {.cwd = dir.path()});
  EXPECT_EQ(older.out.substr(0, older.out.find('\n')), "Policy check: 72% readiness - Blocked by policy.");

  // policy-check does not refresh the checksums: its files show as extra.
  auto verify = run_talvor({"checksums", b, "--verify"}, {.cwd = dir.path()});
  // Exit code 1 comes from the two policy files that pack B's checksum list does not include.
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.out.find("  Extra: 2\n  extra: policy-results.json\n  extra: policy-results.md\n"),
            std::string::npos)
      << verify.out;
}

TEST(DiffCommand, WarningsOnlyNeverFailTheGate) {
  TempDir dir;
  // A pack made by hand: an empty manifest is enough for policy-check to accept the directory,
  // whereas BadInput expects "empty", which has no manifest, to be rejected.
  write_file(dir / "pack/release-manifest.json", "{}");
  // No critical findings means no blocker; the high and medium counts can only add warnings.
  write_file(dir / "pack/security/vulnerability-summary.json",
             R"({"status": "ok", "vulnerability_counts": {"critical": 0, "high": 3, "medium": 4}})");
  // A null "removed" list and an endpoint object with only an empty "added" list must be read as
  // no change rather than rejected.
  write_file(dir / "pack/release-diff.json",
             R"({"changed_ports": {"added": ["web | 80"], "removed": null}, "changed_endpoints": {"added": []}})");
  auto r = run_talvor({"policy-check", "pack", "--fail-on-policy"}, {.cwd = dir.path()});
  // Zero blockers, so --fail-on-policy still exits 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("Policy JSON")),
            "Policy check: 72% readiness - Review recommended.\nBlockers: 0; warnings: 2.\n");
  EXPECT_TRUE(read_file(dir / "pack/policy-results.md")
                  .starts_with("# Talvor Policy Check\n\n- Readiness score: 72%\n- Summary: Review recommended.\n"));
}

TEST(DiffCommand, BadInput) {
  TempDir dir;
  auto [a, b] = make_packs(dir, without_tools(dir.path()), without_tools(dir.path()));
  fs::create_directories(dir / "empty");
  auto before_a = snapshot(dir / a);
  auto before_b = snapshot(dir / b);
  // One rejected command line and the stderr it must print.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when it ends with "*"
  };
  // "./nope//" is reported as "nope", so error messages use the normalised path. "diff a a" would
  // write its default report into pack B, which here is pack A, so it is refused; an -o path under
  // A is refused too, with only the message prefix pinned.
  const std::vector<Case> cases = {
      {{"diff", "empty", b}, "Error: No Talvor scan files found in empty\n"},
      {{"diff", a, "./nope//"}, "Error: No Talvor scan files found in nope\n"},
      {{"diff", a, a}, "Error: The release diff must not be written into pack A: " + a + "/release-diff.md\n"},
      {{"diff", a, b, "-o", a + "/sub/d.md"}, "Error: The release diff must not be written into pack A: *"},
      {{"policy-check", "nope"}, "Error: Release pack not found: nope\n"},
      {{"policy-check", "empty"}, "Error: Not a Talvor release pack: empty\n"},
  };
  // Every case must exit 1 and print nothing on stdout; args[1] labels a failure with the first
  // operand.
  for (const auto& c : cases) {
    auto r = run_talvor(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    if (c.err.ends_with("*")) {
      // rfind(prefix, 0) == 0 is a starts-with test: it can only match at position 0.
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }

  // Invalid JSON in pack B (accepted by its owner): an error and nothing written anywhere.
  write_file(dir / b / "services.json", "{\"services\": [");
  ASSERT_EQ(run_talvor({"checksums", b}, {.cwd = dir.path()}).code, 0);
  // The pack is snapshotted again because the checksum run just rewrote a file in it.
  before_b = snapshot(dir / b);
  auto r = run_talvor({"diff", a, b}, {.cwd = dir.path()});
  EXPECT_EQ(r.code, 1);
  // Only the prefix is checked, since the parser's own message follows the colon.
  EXPECT_EQ(r.err.rfind("Error: Invalid JSON in " + b + "/services.json: ", 0), 0u) << r.err;
  EXPECT_TRUE(snapshot(dir / a) == before_a);
  EXPECT_TRUE(snapshot(dir / b) == before_b);
  // The earlier failed diff with "empty" as pack A left that directory empty.
  EXPECT_TRUE(fs::is_empty(dir / "empty"));

  // A vulnerability summary that is not UTF-8 stops the policy check.
  write_file(dir / a / "security/vulnerability-summary.json", "{\"status\": \"caf\xe9\"}");
  auto p = run_talvor({"policy-check", a}, {.cwd = dir.path()});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "Error: Invalid UTF-8 in " + a + "/security/vulnerability-summary.json\n");
  // The check stops before writing any results file.
  EXPECT_FALSE(fs::exists(dir / a / "policy-results.json"));
}

// web is renamed frontend and db is kept; the nginx and postgres tag changes do not appear in any
// of the counts asserted below.
TEST(DiffCommand, ServicesPortsVariablesAndEndpointsOfRealScans) {
  TempDir dir;
  write_file(
      dir / "v1/docker-compose.yml",
      "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n    environment:\n"
      "      - API_KEY\n      - LOG_LEVEL=info\n  db:\n    image: postgres:15\n    ports:\n      - \"5432:5432\"\n");
  write_file(
      dir / "v2/docker-compose.yml",
      "services:\n  frontend:\n    image: nginx:1.27\n    ports:\n      - \"8443:443\"\n    environment:\n"
      "      - API_KEY\n      - FEATURE_FLAG=on\n  db:\n    image: postgres:16\n    ports:\n      - \"5432:5432\"\n");
  // REDIS_URL is dropped from .env.example; together with LOG_LEVEL leaving compose, this gives
  // two removed variables.
  write_file(dir / "v1/.env.example", "DATABASE_URL=\nREDIS_URL=redis://cache\n");
  write_file(dir / "v2/.env.example", "DATABASE_URL=\n");
  // The first endpoint only moves down a line; the second is new.
  write_file(dir / "v1/app.py", "url = \"https://api.stripe.com/v1/charges\"\n");
  write_file(dir / "v2/app.py",
             "\nurl = \"https://api.stripe.com/v1/charges\"\nbucket = \"https://s3.amazonaws.com/assets\"\n");
  // Versions named "v1" and "v2" give the pack names used below.
  for (const char* v : {"v1", "v2"}) {
    auto r = run_talvor({"pack", v, "-p", "Shop", "-v", v, "-o", "packs"}, without_tools(dir.path()));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string a = "packs/release-pack-shop-v1", b = "packs/release-pack-shop-v2";
  auto r = run_talvor({"diff", a, b}, {.cwd = dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary(b + "/release-diff.md",
                           "  New services: 1 | Removed services: 1\n"
                           "  Port changes: +1 / -1\n"
                           "  Env var changes: +1 / -2\n"
                           "  Endpoint changes: +1 / -0\n"
                           "  Vulnerability changes: not comparable (earlier pack: missing; later pack: missing)\n"));
  Json diff = load(dir / b / "release-diff.json");
  EXPECT_EQ(diff["new_services"], Json({"frontend"}));
  EXPECT_EQ(diff["removed_services"], Json({"web"}));
  EXPECT_EQ(diff["changed_ports"], Json({{"added", {"frontend | 8443:443"}}, {"removed", {"web | 8080:80"}}}));
  EXPECT_EQ(diff["changed_env_vars"], Json({{"added", {"FEATURE_FLAG"}}, {"removed", {"LOG_LEVEL", "REDIS_URL"}}}));
  ASSERT_EQ(diff["changed_endpoints"]["added"].size(), 1u);
  // Only the part from " | app.py" on is pinned, so the field in front of it may vary.
  EXPECT_NE(diff["changed_endpoints"]["added"][0].get<std::string>().find(
                " | app.py | bucket = \"https://s3.amazonaws.com/assets\""),
            std::string::npos);
  // An empty array, not a missing key: the stripe endpoint only moved down a line, so nothing
  // counts as removed.
  EXPECT_EQ(diff["changed_endpoints"]["removed"], Json::array());

  // 100 - 45 (no vulnerability scan) - 4 (one endpoint) - 12 (three variables) - 8 (two ports).
  auto policy = run_talvor({"policy-check", b, "--fail-on-policy"}, {.cwd = dir.path()});
  EXPECT_EQ(policy.code, 2);
  EXPECT_TRUE(policy.out.starts_with("Policy check: 31% readiness - Blocked by policy.\nBlockers: 1; warnings: 3.\n"))
      << policy.out;
  // Warnings come in the order endpoints, environment variables, ports, each with its own number
  // of changes.
  EXPECT_EQ(load(dir / b / "policy-results.json")["warnings"],
            Json({"External endpoints changed and require review. (1 change(s)).",
                  "Environment variables changed and require approval. (3 change(s)).",
                  "Exposed ports changed and require approval. (2 change(s))."}));
}

}  // namespace diff_policy_test
