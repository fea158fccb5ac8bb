// A vulnerability scan that did not finish is never shown as zero findings:
// the console of scan and pack, the pack README, the HTML hero tile, the PDF
// cover (read back with pdftotext) and the release diff, for each way the
// scan can end, with the stand-in tools fed real reports of the corpus.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/poppler.hpp"
#include "support/support.hpp"

namespace not_assessed_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

constexpr const char* kSbomDir =
    "anchore__syft__syft__format__cyclonedxjson__testdata__snapshot__TestCycloneDxDirectoryEncoder.golden";
constexpr const char* kGrypeImgs =
    "anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonImgsPresenter.golden";

// A project with two services that name images.
void make_project(const fs::path& root) {
  write_file(root / "compose.yaml",
             "services:\n  web:\n    image: shop/web:1.0\n  worker:\n    image: shop/worker:1.0\n");
  write_file(root / "requirements.txt", "flask==3.0.0\n");
}

RunOptions tools(std::map<std::string, std::optional<std::string>> extra) {
  RunOptions options{.env = {{"FAKE_SYFT_SBOM", (corpus_dir() / "cyclonedx" / kSbomDir).string()},
                             {"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" / kGrypeImgs).string()}},
                     .isolate_path = true};
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

RunOptions no_tools() { return {.env = {{"PATH", "/nonexistent"}}, .fakebin = false}; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// 250 characters of error text with a credential in it.
const std::string kLongError = "db update failed: https://user:hunter2@db.example.com/v5 " + std::string(200, 'x');

struct Case {
  const char* name;
  RunOptions options;
  std::string status;                 // the vulnerability summary's status
  std::vector<std::string> warnings;  // pack's standard error, line by line
  std::vector<std::string> readme;    // lines the README holds
};

}  // namespace

TEST(NotAssessed, FrontPageOfEveryScanOutcome) {
  const std::vector<Case> cases = {
      {"ok",
       tools({}),
       "ok",
       {},
       {"- Vulnerabilities: 2", "- SBOM scan: `ok` via Syft.", "- Vulnerability scan: `ok` via Grype.",
        "- critical `CVE-1999-0002` in `package-2` 2.2.2"}},
      {"tools missing",
       no_tools(),
       "missing",
       {},
       {"- Vulnerabilities: not assessed (missing)", "- SBOM scan: `manifest_only` (Syft not installed).",
        "- Vulnerability scan: `missing` (Grype not installed).", "- Counts: not assessed (missing)",
        "### Top Findings\n\n- Not assessed."}},
      {"grype fails, one image scan fails",
       tools({{"FAKE_GRYPE_EXIT", "1"}, {"FAKE_GRYPE_STDERR", kLongError}, {"FAKE_SYFT_FAIL_SOURCE", "shop/web:1.0"}}),
       "failed",
       {"Warning: 1 of 2 image SBOM scans failed",
        // Redacted, then cut to 200 characters.
        "Warning: vulnerability scan failed: " +
            std::string("db update failed: https://user:[REDACTED]@db.example.com/v5 " + std::string(200, 'x'))
                .substr(0, 200)},
       {"- Vulnerabilities: not assessed (failed)", "- SBOM scan: `ok` via Syft; 1 of 2 image SBOM scans failed.",
        "- Vulnerability scan: `failed` (Grype run failed)."}},
      {"syft fails, grype prints no report",
       tools({{"FAKE_SYFT_EXIT", "1"},
              {"FAKE_SYFT_STDERR", "syft: cannot read\nthe directory"},
              {"FAKE_GRYPE_OUTPUT_MODE", "garbage"}}),
       "failed",
       {"Warning: SBOM scan failed: syft: cannot read the directory", "Warning: 2 of 2 image SBOM scans failed",
        "Warning: vulnerability scan failed: Grype output is not a JSON report."},
       {"- Vulnerabilities: not assessed (failed)", "- SBOM scan: `failed` (Syft run failed).",
        "- Vulnerability scan: `failed` (Grype run failed)."}},
  };

  TempDir dir;
  make_project(dir / "app");
  // The pack every other is compared with: a finished scan with findings.
  const fs::path base = dir / "base" / "release-pack-shop-1.0";
  ASSERT_EQ(
      run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", "1.0", "-o", (dir / "base").string()}, tools({}))
          .code,
      0);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("out" + std::to_string(++n));
    const fs::path pack = out / "release-pack-shop-2.0";
    const bool ok = c.status == "ok";

    RunResult r =
        run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", "2.0", "-o", out.string()}, c.options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(load(pack / "security/vulnerability-summary.json")["status"], c.status);
    std::string warnings;
    for (const auto& w : c.warnings) warnings += w + "\n";
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(contains(r.out, "\n  Vulnerabilities: not assessed (" + c.status + ")\n"), !ok) << r.out;
    EXPECT_EQ(contains(r.out, "\n  Vulnerabilities: critical="), ok) << r.out;

    // scan prints the same line below its counts, only when not assessed.
    RunResult s = run_talvor({"scan", (dir / "app").string(), "-p", "Shop", "-v", "2.0", "-o", (out / "scan").string()},
                             c.options);
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.err, warnings);
    EXPECT_EQ(contains(s.out, "  Excluded files=0\n  Vulnerabilities: not assessed (" + c.status +
                                  ")\n  Source upload: none."),
              !ok)
        << s.out;
    EXPECT_EQ(contains(s.out, "Vulnerabilities"), !ok) << s.out;

    const std::string readme = read_file(pack / "README.md");
    for (const auto& line : c.readme) EXPECT_TRUE(contains(readme, "\n" + line + "\n")) << line << "\n" << readme;
    EXPECT_EQ(contains(readme, "- Vulnerabilities: 0\n"), false);

    ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "pdf"}).code, 0);
    const std::string html = read_file(pack / "evidence-pack.html");
    const std::string hero = "<div class=\"metric\">" + std::string(ok ? "2" : "Not assessed") +
                             "</div><div class=\"label\">Vulnerabilities</div>";
    EXPECT_TRUE(contains(html, hero)) << hero;
    // No severity card of an unfinished scan reads 0 either.
    for (const char* label : {"Critical findings", "High findings", "Critical", "High", "Medium", "Low"}) {
      const std::string card = "</div><div class=\"label\">" + std::string(label) + "</div>";
      EXPECT_EQ(contains(html, "<div class=\"metric\">Not assessed" + card), !ok) << label;
      if (!ok) {
        EXPECT_FALSE(contains(html, "<div class=\"metric\">0" + card)) << label;
      }
    }
    auto cover = pdf_text(pack / "evidence-pack.pdf", 1);
    ASSERT_EQ(cover.code, 0) << cover.err;
    EXPECT_TRUE(contains(cover.out, "Services Ports SBOM Components Vulnerabilities")) << cover.out;
    EXPECT_TRUE(contains(cover.out, ok ? " 3 2\n" : " Not assessed\n")) << cover.out;

    // The diff lists vulnerability changes only between two finished scans.
    RunResult d = run_talvor({"diff", base.string(), pack.string()});
    ASSERT_EQ(d.code, 0) << d.err;
    const std::string md = read_file(pack / "release-diff.md");
    const Json diff = load(pack / "release-diff.json");
    const std::string note = "Vulnerability changes: not comparable (later pack: " + c.status + ")";
    EXPECT_EQ(contains(md, "\n" + note + "\n"), !ok) << md;
    EXPECT_EQ(contains(d.out, "\n  " + note + "\n"), !ok) << d.out;
    EXPECT_EQ(contains(md, "## New vulnerabilities\n"), ok) << md;
    EXPECT_EQ(diff.contains("changed_vulnerabilities"), ok);
    if (!ok) {
      EXPECT_EQ(diff["vulnerabilities"],
                (Json{{"comparable", false}, {"pack_a_status", "ok"}, {"pack_b_status", c.status}}));
    }
    // Everything else of the diff stays: the component lists are compared.
    EXPECT_TRUE(contains(md, "## New components\n")) << md;
    EXPECT_TRUE(diff.contains("changed_components"));
  }
}

TEST(NotAssessed, DiffNamesEachPackWithoutAFinishedScan) {
  TempDir dir;
  make_project(dir / "app");
  for (const char* v : {"1", "2"}) {
    ASSERT_EQ(
        run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", v, "-o", dir.path().string()}, no_tools()).code,
        0);
  }
  // The earlier pack's summary is gone altogether: that counts as missing too.
  const fs::path a = dir / "release-pack-shop-1", b = dir / "release-pack-shop-2";
  fs::remove(a / "security/vulnerability-summary.json");
  RunResult d = run_talvor({"diff", a.string(), b.string(), "-o", (dir / "d.md").string()});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(contains(read_file(dir / "d.md"),
                       "\nVulnerability changes: not comparable (earlier pack: missing; later pack: missing)\n"));
  RunResult e = run_talvor({"export", b.string(), "-f", "md"});
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(contains(read_file(b / "evidence-pack.md"), "\n- Vulnerabilities: Not assessed\n"));
}

}  // namespace not_assessed_test
