// Scans through the stand-in syft and grype: statuses, errors, files and
// the --fail-on gate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/json.hpp"
#include "support/support.hpp"

namespace talvor {
namespace {

using core::Json;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// PATH holding only the chosen stand-ins (plus /usr/bin and /bin for bash).
class ToolPath {
 public:
  explicit ToolPath(std::initializer_list<const char*> tools) {
    for (const char* t : tools) fs::create_symlink(test::fakebin_dir() / t, dir_ / t);
  }
  // The script is made executable (0755) so that a PATH lookup finds it like any installed tool,
  // whatever its contents.
  void add_script(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    ::chmod((dir_ / name).c_str(), 0755);
  }
  std::string path() const { return dir_.path().string() + ":/usr/bin:/bin"; }

 private:
  // The PATH from path() points into this directory, so a ToolPath must outlive every run that
  // uses it.
  TempDir dir_;
};

fs::path corpus(const std::string& rel) { return test::corpus_dir() / rel; }

const std::string JUICE_SHOP_BOM = "cyclonedx/CycloneDX__bom-examples__SBOM__juice-shop__via_npm__bare__bom.1.4.json";
const std::string TEJAS_REPORT = "grype/Tejas-project__multi-scanner-project__grype-results.json";

// Groups a scan's input project, its output directory and the run's result; each loader parses one
// output file by its path relative to the output directory.
struct Scan {
  TempDir project, output;
  RunResult run;
  Json load(const std::string& rel) const { return Json::parse(test::read_file(output / rel)); }
  Json manifest() const { return load("release-manifest.json"); }
  Json summary() const { return load("scan-summary.json"); }
  Json sbom() const { return load("sbom/sbom-summary.json"); }
  Json vulns() const { return load("security/vulnerability-summary.json"); }
};

// Three manifest dependencies: flask and requests (python) and left-pad (npm). The manifest-only
// summary therefore counts 3 components, split 2 python and 1 npm.
void make_project(const fs::path& root) {
  write_file(root / "requirements.txt", "flask==3.0.0\nrequests\n");
  write_file(root / "web" / "package.json", R"({"dependencies": {"left-pad": "^1.3.0"}})");
  write_file(root / "app.py", "print('hi')\n");
}

// Runs `talvor scan` over a small project with the given tools on PATH.
void run_scan(Scan& scan, const ToolPath& tools, std::map<std::string, std::optional<std::string>> env,
              std::vector<std::string> extra = {}) {
  // env is taken by value, so replacing PATH here never changes the caller's map; the caller's
  // extra arguments are appended after --output-dir.
  make_project(scan.project.path());
  env["PATH"] = tools.path();
  std::vector<std::string> args = {"scan",         scan.project.path().string(), "-p", "Shop", "-v", "1.0",
                                   "--output-dir", scan.output.path().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  scan.run = test::run_talvor(args, RunOptions{.env = env, .fakebin = false});
}

std::vector<std::vector<std::string>> read_log(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::string text = test::read_file(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    std::vector<std::string> args;
    std::size_t p = 0;
    // The last field is pushed before the break, so a line with no tab gives one argument, and two
    // adjacent tabs give an empty one.
    while (true) {
      std::size_t tab = line.find('\t', p);
      args.push_back(line.substr(p, tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    calls.push_back(args);
    start = nl + 1;
  }
  return calls;
}

// The exclusions passed ahead of any user --exclude whenever a tool scans the project directory.
// Later tests expect them in exactly this order, for syft and for grype alone.
const std::vector<std::string> DEFAULT_EXCLUDE_ARGS = {
    "--exclude",           "**/.env",   "--exclude",          "**/.env.local", "--exclude",
    "**/.env.development", "--exclude", "**/.env.production", "--exclude",     "**/.env.test",
    "--exclude",           "**/*.pem",  "--exclude",          "**/*.key",      "--exclude",
    "./secrets/**"};

// With both tools present, syft scans the directory and grype scans the SBOM that syft wrote, not
// the directory.
TEST(ToolScan, BothToolsWithRealDocuments) {
  ToolPath tools{"syft", "grype"};
  Scan scan;
  TempDir logs;
  run_scan(scan, tools,
           {{"FAKE_SYFT_SBOM", corpus(JUICE_SHOP_BOM).string()},
            {"FAKE_GRYPE_REPORT", corpus(TEJAS_REPORT).string()},
            {"FAKE_SYFT_LOG", (logs / "syft.log").string()},
            {"FAKE_GRYPE_LOG", (logs / "grype.log").string()}},
           {"--exclude", ".github/workflows/*"});
  ASSERT_EQ(scan.run.code, 0) << scan.run.err;

  // The logged target uses the canonical project path, so the expectation resolves any symlinks in
  // the temporary path in the same way.
  const std::string root = fs::canonical(scan.project.path()).string();
  const std::string out = scan.output.path().string();
  std::vector<std::string> syft = {"syft", "dir:" + root};
  syft.insert(syft.end(), DEFAULT_EXCLUDE_ARGS.begin(), DEFAULT_EXCLUDE_ARGS.end());
  syft.insert(syft.end(),
              {"--exclude", "./.github/workflows/*", "-o", "cyclonedx-json=" + out + "/sbom/sbom.cyclonedx.json"});
  // Comparing the whole log also proves that each tool ran exactly once.
  EXPECT_EQ(read_log(logs / "syft.log"), (std::vector<std::vector<std::string>>{syft}));
  EXPECT_EQ(
      read_log(logs / "grype.log"),
      (std::vector<std::vector<std::string>>{{"grype", "sbom:" + out + "/sbom/sbom.cyclonedx.json", "-o", "json"}}));

  Json manifest = scan.manifest();
  EXPECT_EQ(manifest["sbom"]["status"], "ok");
  EXPECT_EQ(manifest["sbom"]["error"], nullptr);
  EXPECT_EQ(manifest["vulnerabilities"]["status"], "ok");
  EXPECT_EQ(manifest["vulnerabilities"]["error"], nullptr);
  Json summary = scan.summary();
  EXPECT_EQ(summary["sbom_status"], "ok");
  EXPECT_EQ(summary["sbom_components"], 837);
  EXPECT_EQ(summary["vulnerability_status"], "ok");
  // The counts sum to 5+27+47+11+66+4 = 160, the total that the Markdown summary reports.
  EXPECT_EQ(summary["vulnerabilities"],
            Json::parse(R"({"critical": 5, "high": 27, "low": 11, "medium": 47, "negligible": 66, "unknown": 4})"));
  // Tool documents are kept byte for byte.
  EXPECT_EQ(test::read_file(scan.output / "sbom/sbom.cyclonedx.json"), test::read_file(corpus(JUICE_SHOP_BOM)));
  EXPECT_EQ(test::read_file(scan.output / "security/vulnerability-report.json"), test::read_file(corpus(TEJAS_REPORT)));
  // The images directory is created even when no images are scanned.
  EXPECT_TRUE(fs::is_directory(scan.output / "sbom/images"));
  EXPECT_TRUE(fs::is_empty(scan.output / "sbom/images"));
  std::string md = test::read_file(scan.output / "security/vulnerability-summary.md");
  // 117 is the exact length of the expected text, so only the lines up to Low are compared; the
  // Negligible and Unknown lines that follow are not.
  EXPECT_EQ(md.substr(0, 117),
            "# Vulnerability Summary\n\n- Status: `ok`\n- Total vulnerabilities: 160\n- Critical: 5\n- High: 27\n"
            "- Medium: 47\n- Low: 11\n");
}

// The gate per scan status: with findings it fails on their counts; without
// a finished scan (grype absent or failed) a requested gate fails closed.
TEST(ToolScan, FailOnGate) {
  ToolPath tools{"syft", "grype"};
  // Without grype on PATH, the vulnerability scan ends with status "missing".
  ToolPath no_grype{"syft"};
  const std::string unsupported =
      "Error: Unsupported severity threshold 'urgent'. Use one of: critical, high, medium, low.\n";
  // One row per vulnerability-scan status: the tools and environment that produce it, and the gate
  // message expected for each threshold.
  struct Status {
    const char* name;
    const ToolPath* tools;
    std::map<std::string, std::optional<std::string>> env;
    std::string critical_err, high_err;  // for --fail-on critical and --fail-on HIGH
  } statuses[] = {
      {"ok",
       &tools,
       {{"FAKE_GRYPE_REPORT", corpus(TEJAS_REPORT).string()}},
       "Policy threshold failed for --fail-on critical: critical=5.\n",
       "Policy threshold failed for --fail-on high: critical=5, high=27.\n"},
      {"missing",
       &no_grype,
       {},
       "Policy threshold failed for --fail-on critical: vulnerability scan missing.\n",
       "Policy threshold failed for --fail-on high: vulnerability scan missing.\n"},
      {"failed",
       &tools,
       {{"FAKE_GRYPE_EXIT", "1"}, {"FAKE_GRYPE_STDERR", "no database"}},
       "Policy threshold failed for --fail-on critical: vulnerability scan failed.\n",
       "Policy threshold failed for --fail-on high: vulnerability scan failed.\n"},
  };
  // Every status is run with every case, 3 × 5 = 15 scans. The high message lists both critical
  // and high counts, so the gate counts every severity at or above the threshold.
  for (const auto& st : statuses) {
    struct Case {
      std::vector<std::string> args;
      int code;
      std::string err;
    } cases[] = {
        {{}, 0, ""},
        {{"--fail-on", ""}, 0, ""},
        {{"--fail-on", "critical"}, 2, st.critical_err},
        {{"--fail-on", "HIGH"}, 2, st.high_err},
        {{"--fail-on", "urgent"}, 1, unsupported},
    };
    for (const auto& c : cases) {
      // A fresh Scan per case, so no output from an earlier run can satisfy the file checks.
      Scan scan;
      run_scan(scan, *st.tools, st.env, c.args);
      EXPECT_EQ(scan.run.code, c.code) << st.name << " " << c.err;
      // Exit code 1 appears only for the unsupported word. An empty threshold behaves like no
      // --fail-on at all and exits 0.
      if (c.code == 1) {
        // An unsupported word is refused before the scan writes anything.
        EXPECT_EQ(scan.run.err, c.err) << st.name;
        EXPECT_EQ(scan.run.out, "");
        EXPECT_TRUE(fs::is_empty(scan.output.path()));
        continue;
      }
      // A failed run is told first, on its own line.
      const std::string warning =
          st.name == std::string("failed") ? "Warning: vulnerability scan failed: no database\n" : "";
      // For the failed status the grype warning comes before the gate message. For an ok run with
      // no gate, both are empty, so stderr must be empty.
      EXPECT_EQ(scan.run.err, warning + c.err) << st.name;
      EXPECT_TRUE(scan.run.out.starts_with("Scan complete: ")) << scan.run.out;
      // The vulnerability summary's status is the row's name: ok, missing or failed.
      EXPECT_EQ(scan.vulns()["status"], st.name);
      // Every file is written before the gate is applied.
      EXPECT_TRUE(fs::exists(scan.output / "checksums.json"));
      EXPECT_TRUE(fs::exists(scan.output / "security/vulnerability-summary.md"));
    }
  }
  // Only negligible findings never fail, whatever the threshold.
  TempDir report;
  // A single Negligible finding: below even the lowest threshold, so --fail-on low still exits 0.
  write_file(report / "r.json", R"({"matches": [{"vulnerability": {"id": "X", "severity": "Negligible"}}]})");
  Scan scan;
  run_scan(scan, tools, {{"FAKE_GRYPE_REPORT", (report / "r.json").string()}}, {"--fail-on", "low"});
  EXPECT_EQ(scan.run.code, 0) << scan.run.err;
}

// With an empty ToolPath neither tool is found. The scan still writes its placeholders and fails
// only at the gate, with exit code 2.
TEST(ToolScan, NeitherToolInstalled) {
  ToolPath tools{};
  Scan scan;
  run_scan(scan, tools, {}, {"--fail-on", "low"});
  ASSERT_EQ(scan.run.code, 2) << scan.run.err;
  EXPECT_EQ(scan.run.err, "Policy threshold failed for --fail-on low: vulnerability scan missing.\n");
  EXPECT_EQ(scan.load("sbom/sbom.cyclonedx.json"),
            Json::parse(R"({"error": "Syft is not installed.", "status": "missing"})"));
  // Compared byte for byte: keys sorted, two-space indentation and a trailing newline.
  EXPECT_EQ(test::read_file(scan.output / "security/vulnerability-report.json"),
            "{\n  \"error\": \"Grype is not installed.\",\n  \"matches\": [],\n  \"status\": \"missing\"\n}\n");
  Json manifest = scan.manifest();
  // The SBOM status is "manifest_only" rather than "missing", because a fallback summary is built
  // from the project's manifest files.
  EXPECT_EQ(manifest["sbom"]["status"], "manifest_only");
  EXPECT_EQ(manifest["sbom"]["error"], "Syft is not installed.");
  EXPECT_EQ(manifest["vulnerabilities"]["status"], "missing");
  EXPECT_EQ(manifest["vulnerabilities"]["error"], "Grype is not installed.");
  Json sbom = scan.sbom();
  // The 3 components are the ones declared by make_project.
  EXPECT_EQ(sbom["total_components"], 3);
  EXPECT_EQ(sbom["ecosystem_counts"], Json::parse(R"({"npm": 1, "python": 2})"));
  EXPECT_EQ(sbom["note"], "Manifest-only dependency summary. Install Syft for a full CycloneDX SBOM.");
  EXPECT_EQ(scan.summary()["sbom_components"], 3);
  EXPECT_EQ(scan.vulns()["total_vulnerabilities"], 0);
  EXPECT_TRUE(fs::is_directory(scan.output / "sbom/images"));
}

// Without syft there is no SBOM, so grype scans the directory itself with the same default
// exclusions.
TEST(ToolScan, GrypeAloneScansTheDirectoryWithExclusions) {
  ToolPath tools{"grype"};
  Scan scan;
  TempDir logs;
  run_scan(scan, tools, {{"FAKE_GRYPE_LOG", (logs / "grype.log").string()}});
  ASSERT_EQ(scan.run.code, 0) << scan.run.err;
  std::vector<std::string> grype = {"grype", "dir:" + fs::canonical(scan.project.path()).string()};
  grype.insert(grype.end(), DEFAULT_EXCLUDE_ARGS.begin(), DEFAULT_EXCLUDE_ARGS.end());
  grype.insert(grype.end(), {"-o", "json"});
  EXPECT_EQ(read_log(logs / "grype.log"), (std::vector<std::vector<std::string>>{grype}));
  EXPECT_EQ(scan.manifest()["vulnerabilities"]["status"], "ok");
}

// Broken syft runs: the scan completes, the manifest keeps the run's status
// and the summary says what was wrong with the output.
TEST(ToolScan, SyftFailures) {
  // run_status and run_error describe the syft process as the manifest records it. summary_status
  // and summary_error describe what was found in its output file. grype_source is the scheme of
  // grype's target.
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string run_status;
    Json run_error;
    std::string summary_status;
    Json summary_error;
    std::string grype_source;  // "sbom" or "dir"
  } cases[] = {
      {"exit 2 with stderr",
       {{"FAKE_SYFT_EXIT", "2"}, {"FAKE_SYFT_STDERR", "boom"}, {"FAKE_SYFT_OUTPUT_MODE", "none"}},
       "failed",
       "boom\n",
       "failed",
       "boom\n",
       "dir"},
      {"crash",
       {{"FAKE_SYFT_SIGNAL", "SEGV"}, {"FAKE_SYFT_OUTPUT_MODE", "none"}},
       "failed",
       "Syft failed.",
       "failed",
       "Syft failed.",
       "dir"},
      {"hang",
       {{"FAKE_SYFT_SLEEP", "30"}, {"TALVOR_TOOL_TIMEOUT_SECONDS", "1"}},
       "failed",
       "Command timed out after 1 seconds.",
       "failed",
       "Command timed out after 1 seconds.",
       "dir"},
      {"no file",
       {{"FAKE_SYFT_OUTPUT_MODE", "none"}},
       "ok",
       nullptr,
       "ok",
       "CycloneDX output was missing or empty.",
       "dir"},
      {"empty file",
       {{"FAKE_SYFT_OUTPUT_MODE", "empty"}},
       "ok",
       nullptr,
       "ok",
       "CycloneDX output was missing or empty.",
       "sbom"},
      {"garbage",
       {{"FAKE_SYFT_OUTPUT_MODE", "garbage"}},
       "ok",
       nullptr,
       "failed",
       "CycloneDX output could not be parsed.",
       "sbom"},
      {"huge output", {{"FAKE_SYFT_HUGE_MB", "20"}}, "ok", nullptr, "ok", nullptr, "sbom"},
  };
  // The trend shown by the cases: grype falls back to "dir:" only when no SBOM file was written.
  // An empty or unparsable file is still passed to grype as "sbom:".
  ToolPath tools{"syft", "grype"};
  for (auto& c : cases) {
    Scan scan;
    TempDir logs;
    // cases is iterated by non-const reference, so each case's environment gains its own log path.
    c.env["FAKE_GRYPE_LOG"] = (logs / "grype.log").string();
    // The hang case sleeps 30 s under a 1 s timeout. Finishing within 20 s shows the tool was
    // stopped instead of waited for, and the same bound covers the 20 MB output.
    auto start = std::chrono::steady_clock::now();
    run_scan(scan, tools, c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    // No --fail-on is given, so every syft failure still exits 0.
    ASSERT_EQ(scan.run.code, 0) << c.name << scan.run.err;
    Json manifest = scan.manifest();
    EXPECT_EQ(manifest["sbom"]["status"], c.run_status) << c.name;
    EXPECT_EQ(manifest["sbom"]["error"], c.run_error) << c.name;
    EXPECT_EQ(scan.summary()["sbom_status"], c.run_status) << c.name;
    Json sbom = scan.sbom();
    EXPECT_EQ(sbom["status"], c.summary_status) << c.name;
    EXPECT_EQ(sbom["error"], c.summary_error) << c.name;
    auto calls = read_log(logs / "grype.log");
    // Grype runs exactly once whatever syft did; element 1 is its target, right after the program
    // name.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_TRUE(calls[0][1].starts_with(c.grype_source + ":")) << c.name << " " << calls[0][1];
    for (const char* f : {"scan-summary.json", "checksums.json", "security/vulnerability-summary.md"}) {
      EXPECT_TRUE(fs::exists(scan.output / f)) << c.name << " " << f;
    }
  }
}

TEST(ToolScan, GrypeFailures) {
  ToolPath tools{"syft", "grype"};
  ToolPath vanishing{"syft"};
  // Found on PATH, but its interpreter is gone: the start fails as if the
  // program had vanished between lookup and start.
  vanishing.add_script("grype", "#!/nonexistent/interpreter\n");
  TempDir reports;
  // Valid JSON, but a list rather than an object, so it is no report.
  const fs::path list_report = reports / "list.json";
  write_file(list_report, R"([{"matches": []}])");
  struct Case {
    const char* name;
    const ToolPath* tools;
    std::map<std::string, std::optional<std::string>> env;
    std::string status;
    Json error;
    bool placeholder;
  } cases[] = {
      {"exit 1 with stderr",
       &tools,
       {{"FAKE_GRYPE_EXIT", "1"}, {"FAKE_GRYPE_STDERR", "db update failed"}},
       "failed",
       "db update failed\n",
       true},
      {"exit 1 with only stdout",
       &tools,
       {{"FAKE_GRYPE_EXIT", "1"}, {"FAKE_GRYPE_OUTPUT_MODE", "garbage"}},
       "failed",
       "panic: not a report\n",
       true},
      {"silent exit 1",
       &tools,
       {{"FAKE_GRYPE_EXIT", "1"}, {"FAKE_GRYPE_OUTPUT_MODE", "none"}},
       "failed",
       "Grype failed.",
       true},
      {"hang",
       &tools,
       {{"FAKE_GRYPE_SLEEP", "30"}, {"TALVOR_TOOL_TIMEOUT_SECONDS", "1"}},
       "failed",
       "Command timed out after 1 seconds.",
       true},
      {"vanished", &vanishing, {}, "missing", "grype is not installed.", true},
      // Exit 0 without a JSON object report is no scan either.
      {"no output", &tools, {{"FAKE_GRYPE_OUTPUT_MODE", "none"}}, "failed", "Grype output is not a JSON report.", true},
      {"table under a .json name",
       &tools,
       {{"FAKE_GRYPE_OUTPUT_MODE", "garbage"}},
       "failed",
       "Grype output is not a JSON report.",
       true},
      {"JSON list",
       &tools,
       {{"FAKE_GRYPE_REPORT", list_report.string()}},
       "failed",
       "Grype output is not a JSON report.",
       true},
  };
  for (const auto& c : cases) {
    Scan scan;
    // --fail-on low makes every failed or missing grype run exit 2.
    run_scan(scan, *c.tools, c.env, {"--fail-on", "low"});
    ASSERT_EQ(scan.run.code, 2) << c.name << scan.run.err;
    // A failed run is also told on its own line, its error on one line.
    std::string warning;
    if (c.status == "failed") {
      std::string error = c.error.get<std::string>();
      // The error is trimmed of trailing newlines for the one-line warning. For example, "db
      // update failed\n" gives "Warning: vulnerability scan failed: db update failed\n".
      warning = "Warning: vulnerability scan failed: " + error.substr(0, error.find_last_not_of('\n') + 1) + "\n";
    }
    // The gate message names the status, so the vanished case reads "vulnerability scan missing".
    EXPECT_EQ(scan.run.err,
              warning + "Policy threshold failed for --fail-on low: vulnerability scan " + c.status + ".\n");
    Json manifest = scan.manifest();
    EXPECT_EQ(manifest["vulnerabilities"]["status"], c.status) << c.name;
    EXPECT_EQ(manifest["vulnerabilities"]["error"], c.error) << c.name;
    Json vulns = scan.vulns();
    EXPECT_EQ(vulns["status"], c.status) << c.name;
    EXPECT_EQ(vulns["error"], c.error) << c.name;
    EXPECT_EQ(vulns["total_vulnerabilities"], 0) << c.name;
    // All six severity keys are present even when every count is zero.
    EXPECT_EQ(vulns["vulnerability_counts"].size(), 6u) << c.name;
    if (c.placeholder) {
      // The report file holds a placeholder with the same error and no matches in place of
      // whatever grype printed.
      EXPECT_EQ(scan.load("security/vulnerability-report.json"),
                (Json{{"error", c.error}, {"matches", Json::array()}, {"status", "failed"}}))
          << c.name;
    }
  }
}

// 100 MiB of output that is no report: turned down at its first byte, the
// placeholder kept instead.
TEST(ToolScan, HugeGrypeReport) {
  ToolPath tools{"syft", "grype"};
  Scan scan;
  // Output mode "none" with 100 MB of padding: the output is rejected as no report. Without
  // --fail-on the run still exits 0 with a failed status.
  run_scan(scan, tools, {{"FAKE_GRYPE_OUTPUT_MODE", "none"}, {"FAKE_GRYPE_HUGE_MB", "100"}});
  ASSERT_EQ(scan.run.code, 0) << scan.run.err;
  EXPECT_EQ(scan.load("security/vulnerability-report.json"),
            (Json{{"error", "Grype output is not a JSON report."}, {"matches", Json::array()}, {"status", "failed"}}));
  EXPECT_EQ(scan.vulns()["status"], "failed");
  EXPECT_EQ(scan.vulns()["total_vulnerabilities"], 0);
}

}  // namespace
}  // namespace talvor
