// `talvor pack` end to end: the pack directory, its README, the pack story,
// the threshold gate and what a rebuild removes.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/support.hpp"

namespace pack_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

// Parses the whole file with nlohmann's parser, which throws on malformed text, so a broken pack
// file fails the test instead of yielding an empty value.
Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// A small project: a Dockerfile service, two requirements, one text file and
// a default-excluded .env.
void make_project(const fs::path& root) {
  // The Dockerfile under api/ gives the single service `api` with build context `api` and no
  // image, which the README renders as image=`None`.
  write_file(root / "api/Dockerfile", "FROM python:3.12\n");
  // Two requirement lines give the two python components of the manifest-only summary, both with
  // an unknown licence.
  write_file(root / "requirements.txt", "flask==2.0\nrequests\n");
  write_file(root / "app.py", "print('hello')\n");
  // Matches the default sensitive exclude, so it is the one excluded file; app.py and
  // requirements.txt are the two text files scanned.
  write_file(root / ".env", "SECRET=1\n");
}

// PATH points at a directory that does not exist and fakebin is off, so neither scanner is found:
// the SBOM falls back to manifest_only and vulnerabilities are reported as missing.
RunOptions without_tools(const fs::path& cwd = {}) {
  return {.cwd = cwd, .env = {{"PATH", "/nonexistent"}}, .fakebin = false};
}

// The stand-in syft and grype fed with real reports of the corpus.
RunOptions with_tools(const std::string& sbom, const std::string& report) {
  // The two variables name the corpus files that become the SBOM and vulnerability report the pack
  // reads, giving 3 components and the critical and low findings below.
  return {.env = {{"FAKE_SYFT_SBOM", (corpus_dir() / "cyclonedx" / sbom).string()},
                  {"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" / report).string()}},
          .isolate_path = true};
}

constexpr const char* kSbomDir =
    "anchore__syft__syft__format__cyclonedxjson__testdata__snapshot__TestCycloneDxDirectoryEncoder.golden";
constexpr const char* kGrypeImgs =
    "anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonImgsPresenter.golden";

}  // namespace

// The pack directory name is built from product and version: "My App" and "1.0 beta" become
// release-pack-my-app-1.0-beta, lowercased with spaces turned to hyphens.
TEST(Pack, ManifestOnlyPackStoryAndReadme) {
  TempDir dir;
  make_project(dir / "app");
  // With no -o and a relative scan path, the pack is written inside the scanned project, resolved
  // against the temp directory given as cwd.
  auto r = run_talvor({"pack", "app", "-p", "My App", "-v", "1.0 beta"}, without_tools(dir.path()));
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path pack = dir / "app/release-pack-my-app-1.0-beta";
  EXPECT_EQ(r.out,
            "\nTalvor release evidence created locally\n"
            "  Pack: " +
                pack.string() +
                "\n"
                "  Services: 1 | Ports: 0 | Env vars: 0 | Endpoints: 0\n"
                "  Excluded files: 1\n"
                "  SBOM: manifest_only (2 components)\n"
                "  Vulnerabilities: not assessed (missing)\n"
                "  Note: Manifest-only dependency summary. Install Syft for a full CycloneDX SBOM.\n"
                "  Upload boundary: no source code is uploaded by this command.\n");
  EXPECT_EQ(r.err, "");
  // The README is compared byte for byte, so any change to its wording, order or blank lines must
  // be mirrored here.
  EXPECT_EQ(
      read_file(pack / "README.md"),
      "# Talvor Release Pack: My App 1.0 beta\n\n"
      "This release pack was generated locally. No source code or scan data was uploaded.\n\n"
      "## Scan Summary\n\n"
      "- Services: 1\n- Ports: 0\n- Environment variables: 0\n- Potential external endpoints: 0\n"
      "- Package files: 1\n- Excluded files: 1\n- SBOM components: 2\n- Vulnerabilities: not assessed (missing)\n\n"
      "## SBOM And Vulnerability Status\n\n"
      "- SBOM scan: `manifest_only` (Syft not installed).\n"
      "- Vulnerability scan: `missing` (Grype not installed).\n\n"
      "## SBOM Summary\n\n"
      "- Total components: 2\n- Ecosystems: {\"python\": 2}\n- Licences: {\"unknown\": 2}\n\n"
      "## Vulnerability Summary\n\n"
      "- Counts: not assessed (missing)\n\n"
      "### Top Findings\n\n- Not assessed.\n\n"
      "## Services\n\n- `api` image=`None` build=`api`\n\n"
      "## Ports\n\n- None detected.\n\n"
      "## Environment Variables\n\n- None detected.\n\n"
      "## Scanner Exclusions\n\n- `.env` via `default_sensitive_exclude` pattern `.env`\n\n"
      "## Potential External Endpoints\n\n- None detected.\n\n"
      "## Files Scanned\n\n- Compose files: 0\n- Dockerfiles: 1\n- Text files scanned: 2\n");

  // The second writing of the checksums covers README.md.
  Json checksums = load(pack / "checksums.json");
  // checksums.json never lists itself, and README.md must be present with category buyer-evidence;
  // readme_listed stays false if README.md is absent.
  bool readme_listed = false;
  for (const auto& entry : checksums["files"]) {
    EXPECT_NE(entry["path"], "checksums.json");
    if (entry["path"] == "README.md") readme_listed = entry["category"] == "buyer-evidence";
  }
  EXPECT_TRUE(readme_listed);
  // Exit 0 from --verify means every digest in checksums.json still matches the file on disk after
  // the README was written.
  auto verify = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 0) << verify.out;
}

// The critical finding breaches --fail-on HIGH, yet the pack is still written and summarised; only
// the exit code 2 and the stderr line report the failure.
TEST(Pack, ToolsThresholdAndTopFindings) {
  TempDir dir;
  make_project(dir / "app");
  RunOptions options = with_tools(kSbomDir, kGrypeImgs);
  fs::path root = dir / "out/releases";
  auto r = run_talvor(
      {"pack", (dir / "app").string(), "-p", "Shop", "-v", "2.0", "-o", root.string(), "--fail-on", "HIGH"}, options);
  fs::path pack = root / "release-pack-shop-2.0";
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out,
            "\nTalvor release evidence created locally\n"
            "  Pack: " +
                pack.string() +
                "\n"
                "  Services: 1 | Ports: 0 | Env vars: 0 | Endpoints: 0\n"
                "  Excluded files: 1\n"
                "  SBOM: ok (3 components)\n"
                "  Vulnerabilities: critical=1 high=0 medium=0 low=1\n"
                "  Upload boundary: no source code is uploaded by this command.\n");
  // The threshold is echoed in lower case, and the message names critical=1 as the breaching
  // count.
  EXPECT_EQ(r.err, "Policy threshold failed for --fail-on high: critical=1.\n");
  std::string readme = read_file(pack / "README.md");
  // Each fragment carries its surrounding newlines, so it must match whole lines; the last one
  // also fixes the order critical before low and that Services follows the findings.
  for (const char* line : {"\n- SBOM scan: `ok` via Syft.\n", "\n- Vulnerability scan: `ok` via Grype.\n",
                           "\n- Ecosystems: {\"deb\": 1, \"library\": 1, \"operating-system\": 1}\n",
                           "\n- Licences: {\"MIT\": 1, \"unknown\": 2}\n", "\n- Vulnerabilities: 2\n",
                           "### Top Findings\n\n- critical `CVE-1999-0002` in `package-2` 2.2.2\n"
                           "- low `CVE-1999-0001` in `package-1` 1.1.1\n\n## Services\n"}) {
    EXPECT_NE(readme.find(line), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(dir / "app/release-pack-shop-2.0"));

  // Without --fail-on the same pack passes; an unknown word fails before the
  // pack is touched: the one made before stays as it was.
  EXPECT_EQ(run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", "2.0", "-o", root.string()}, options).code,
            0);
  // A marker in the existing pack: if the failing run below rebuilt the pack, the marker would be
  // removed along with the rest.
  write_file(pack / "kept.txt", "from the run before");
  auto bad = run_talvor(
      {"pack", (dir / "app").string(), "-p", "Shop", "-v", "2.0", "-o", root.string(), "--fail-on", "urgent"}, options);
  // An unknown threshold is rejected with exit 1 and empty stdout, unlike the policy failure's
  // exit 2.
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: Unsupported severity threshold 'urgent'. Use one of: critical, high, medium, low.\n");
  EXPECT_EQ(read_file(pack / "kept.txt"), "from the run before");
  EXPECT_TRUE(fs::exists(pack / "README.md"));
}

// Files added to a pack after it was written, nested ones included, are all gone after a rebuild
// with the same product and version.
TEST(Pack, RebuildReplacesTheWholePack) {
  TempDir dir;
  make_project(dir / "app");
  auto first = run_talvor({"pack", "app", "-p", "Shop", "-v", "1", "-o", "packs"}, without_tools(dir.path()));
  ASSERT_EQ(first.code, 0) << first.err;
  fs::path pack = dir / "packs/release-pack-shop-1";
  for (const char* extra : {"release-diff.md", "policy-results.json", "evidence-pack.html", "release-pack.zip",
                            "sbom/images/old.cyclonedx.json"}) {
    write_file(pack / extra, "old");
  }
  auto second = run_talvor({"pack", "app", "-p", "Shop", "-v", "1", "-o", "packs"}, without_tools(dir.path()));
  ASSERT_EQ(second.code, 0) << second.err;
  // The second run reports the same pack path as the first.
  EXPECT_NE(second.out.find("  Pack: " + pack.string() + "\n"), std::string::npos);
  for (const char* extra : {"release-diff.md", "policy-results.json", "evidence-pack.html", "release-pack.zip",
                            "sbom/images/old.cyclonedx.json"}) {
    EXPECT_FALSE(fs::exists(pack / extra)) << extra;
  }
  EXPECT_TRUE(fs::exists(pack / "README.md"));
  // The pack inside the project is not scanned by the next pack.
  auto inside = run_talvor({"pack", "app", "-p", "Shop", "-v", "1"}, without_tools(dir.path()));
  ASSERT_EQ(inside.code, 0) << inside.err;
  auto again = run_talvor({"pack", "app", "-p", "Shop", "-v", "2"}, without_tools(dir.path()));
  ASSERT_EQ(again.code, 0) << again.err;
  // Only the project's two text files are listed, so the earlier pack's JSON and README were not
  // scanned.
  EXPECT_EQ(load(dir / "app/release-pack-shop-2/files-scanned.json")["text_files_scanned"],
            Json({"app.py", "requirements.txt"}));
}

// Both a missing path and a regular file are refused with exit 1 and empty stdout, and the message
// quotes the path resolved against cwd.
TEST(Pack, BadInputTouchesNothing) {
  TempDir dir;
  make_project(dir / "app");
  write_file(dir / "file.txt", "x");
  for (std::string path : {"nope", "file.txt"}) {
    auto r = run_talvor({"pack", path, "-p", "Shop", "-v", "1", "-o", "out"}, without_tools(dir.path()));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Scan path must be an existing directory: " + (dir / path).string() + "\n");
  }
  // The -o directory is not created when the scan path is rejected.
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A project that is itself named like the pack would be removed by the rebuild.
  make_project(dir / "release-pack-shop-1");
  // With -o ".", the pack path resolves to the scanned project itself, so the command refuses with
  // exit 1 instead of clearing the project.
  auto r = run_talvor({"pack", "release-pack-shop-1", "-p", "Shop", "-v", "1", "-o", "."}, without_tools(dir.path()));
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 only tests the prefix, leaving the rest of the message free.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  // The project keeps its Dockerfile and gains no README, so nothing was removed or written.
  EXPECT_TRUE(fs::exists(dir / "release-pack-shop-1/api/Dockerfile"));
  EXPECT_FALSE(fs::exists(dir / "release-pack-shop-1/README.md"));

  // Missing --product exits 2 before anything is written.
  EXPECT_EQ(run_talvor({"pack", "app", "-v", "1"}, without_tools(dir.path())).code, 2);
  EXPECT_FALSE(fs::exists(dir / "app/release-pack-release-1"));
}

}  // namespace pack_test
