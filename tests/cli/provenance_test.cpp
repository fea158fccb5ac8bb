// How the evidence was made: the manifest's provenance (tool versions, the
// vulnerability database date, the source revision from a real git work
// tree) and the section that the evidence documents and SARIF show of it.
#include <gtest/gtest.h>

#include <chrono>

#include "core/json.hpp"
#include "support/poppler.hpp"
#include "support/support.hpp"

namespace provenance_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

RunOptions tools(const std::string& report) {
  return {.env = {{"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" / report).string()}}, .isolate_path = true};
}

// Whole days from the date that `from` begins with to the one `to` begins with.
long long days_between(const std::string& from, const std::string& to) {
  auto day = [](const std::string& s) {
    std::chrono::year_month_day d{std::chrono::year{std::stoi(s.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
    return std::chrono::sys_days(d).time_since_epoch().count();
  };
  return day(to) - day(from);
}

std::string git(const fs::path& repo, const std::string& args) {
  BashResult r = run_bash("git -c user.name=T -c user.email=t@example.com -c init.defaultBranch=main " + args, repo);
  if (r.code != 0) throw std::runtime_error("git " + args + ": " + r.out);
  return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

}  // namespace

TEST(Provenance, ToolVersionsAndDatabaseDateOfBothReportShapes) {
  struct Case {
    const char* report;
    const char* built;  // as the report's descriptor states it
  };
  const Case cases[] = {
      {"anchore__grype__grype__presenter__explain__testdata__chainguard-ruby-test.json", "2023-05-17T01:32:43Z"},
      {"Tejas-project__multi-scanner-project__grype-results.json", "2025-09-15T06:08:13Z"},
      {"anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonImgsPresenter.golden", nullptr},
  };
  TempDir dir;
  write_file(dir / "app/app.py", "print('hi')\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    RunResult r = run_talvor({"pack", (dir / "app").string(), "-p", "Shop", "-v", "1", "-o", dir.path().string()},
                             tools(c.report));
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path pack = dir / "release-pack-shop-1";
    const Json manifest = load(pack / "release-manifest.json");
    const Json built = c.built ? Json(c.built) : Json();
    EXPECT_EQ(manifest["provenance"], (Json{{"tools", {{"syft", "1.4.1-fake"}, {"grype", "0.77.0-fake"}}},
                                            {"vulnerability_db", {{"built", built}}},
                                            {"source_revision", nullptr}}));
    ASSERT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
    ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "pdf"}).code, 0);
    ASSERT_EQ(run_talvor({"export", pack.string(), "-f", "sarif"}).code, 0);
    std::string data_line = "Vulnerability data: build date not stated.";
    if (c.built) {
      data_line = "Vulnerability data as of " + std::string(c.built).substr(0, 10) + " (" +
                  std::to_string(days_between(c.built, manifest["generated_at"])) + " days before the scan).";
    }
    const std::string md = read_file(pack / "evidence-pack.md");
    const std::string section =
        "## How this evidence was made\n\n- Talvor: talvor-cli 0.1.0.\n"
        "- Syft: 1.4.1-fake; SBOM status ok.\n"
        "- Grype: 0.77.0-fake; vulnerability scan status ok.\n- " +
        data_line +
        "\n- Source revision: not recorded (not a git work tree, or git was not available).\n"
        "- Policy decision: ";
    EXPECT_TRUE(contains(md, section)) << md;
    // Its own section, after the findings and before the checksums.
    EXPECT_LT(md.find("## Top Vulnerabilities"), md.find("## How this evidence was made"));
    EXPECT_LT(md.find("## How this evidence was made"), md.find("## Integrity And Checksums"));
    const std::string html = read_file(pack / "evidence-pack.html");
    EXPECT_TRUE(contains(html, "<h2>How this evidence was made</h2>\n<ul class=\"list\"><li>Talvor: talvor-cli"));
    EXPECT_TRUE(contains(html, "<li>" + data_line + "</li>"));
    EXPECT_LT(html.find("<h2>Vulnerability Summary</h2>"), html.find("<h2>How this evidence was made</h2>"));
    EXPECT_LT(html.find("<h2>How this evidence was made</h2>"), html.find("<h2>Integrity And Checksums</h2>"));
    auto text = pdf_text(pack / "evidence-pack.pdf");
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "How this evidence was made")) << text.out;
    EXPECT_TRUE(contains(text.out, data_line)) << text.out;
    const Json run = load(pack / "evidence-pack.sarif")["runs"][0];
    const Json made_with = {
        {"syft_version", "1.4.1-fake"}, {"grype_version", "0.77.0-fake"}, {"vulnerability_db_built", built}};
    EXPECT_EQ(run["invocations"][0]["properties"], made_with);
    EXPECT_EQ(run["properties"]["grype_version"], "0.77.0-fake");
  }
}

TEST(Provenance, SourceRevisionFromGit) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  write_file(repo / "app.py", "print('hi')\n");
  git(repo, "init -q");
  git(repo, "add app.py");
  git(repo, "commit -q -m first");
  git(repo, "tag v1.0");
  const std::string head = git(repo, "rev-parse HEAD");
  auto revision = [&](RunOptions options = {}) {
    RunResult r = run_talvor({"scan", repo.string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string()}, options);
    if (r.code != 0) throw std::runtime_error(r.err);
    return load(dir / "out/release-manifest.json")["provenance"]["source_revision"];
  };
  // Clean and tagged; an untracked file (the scan's own output, say) is not a change.
  write_file(repo / "notes.txt", "untracked\n");
  EXPECT_EQ(revision(), (Json{{"commit", head}, {"tag", "v1.0"}, {"dirty", false}}));
  // A changed tracked file makes it dirty; a later commit has no tag.
  write_file(repo / "app.py", "print('changed')\n");
  EXPECT_EQ(revision(), (Json{{"commit", head}, {"tag", "v1.0"}, {"dirty", true}}));
  git(repo, "commit -q -am second");
  const std::string second = git(repo, "rev-parse HEAD");
  EXPECT_EQ(revision(), (Json{{"commit", second}, {"tag", nullptr}, {"dirty", false}}));
  // In CI the run's variables win; the work tree still tells whether it is dirty.
  EXPECT_EQ(revision({.env = {{"GITHUB_ACTIONS", "true"},
                              {"GITHUB_SHA", "abc123"},
                              {"GITHUB_REF_TYPE", "tag"},
                              {"GITHUB_REF_NAME", "v2.0"}}}),
            (Json{{"commit", second}, {"tag", nullptr}, {"dirty", false}}))
      << "CI variables are read only with --ci";
  RunResult ci = run_talvor({"scan", repo.string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string(), "--ci"},
                            {.env = {{"GITHUB_ACTIONS", "true"},
                                     {"GITHUB_SHA", "abc123"},
                                     {"GITHUB_REF_TYPE", "tag"},
                                     {"GITHUB_REF_NAME", "v2.0"}}});
  ASSERT_EQ(ci.code, 0) << ci.err;
  EXPECT_EQ(load(dir / "out/release-manifest.json")["provenance"]["source_revision"],
            (Json{{"commit", "abc123"}, {"tag", "v2.0"}, {"dirty", false}}));
  // Not a work tree, or no git on PATH: null, and nothing else is missing.
  write_file(dir / "plain/app.py", "print('hi')\n");
  for (const RunOptions& options : {RunOptions{}, RunOptions{.env = {{"PATH", "/nonexistent"}}, .fakebin = false}}) {
    RunResult r =
        run_talvor({"scan", (dir / "plain").string(), "-p", "Shop", "-v", "1", "-o", (dir / "out2").string()}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(load(dir / "out2/release-manifest.json")["provenance"]["source_revision"].is_null());
  }
  const Json bare = load(dir / "out2/release-manifest.json")["provenance"];
  EXPECT_EQ(bare["tools"], (Json{{"syft", nullptr}, {"grype", nullptr}}));
  EXPECT_TRUE(bare["vulnerability_db"]["built"].is_null());
}

// The project's own git configuration never runs a program: a content
// filter (one-file and long-running kinds) whose clean step `status` would
// start on a touched file is switched off, and the work tree still reads
// as clean.
TEST(Provenance, ProjectGitFiltersNeverRun) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  write_file(repo / "app.py", "print('hi')\n");
  write_file(repo / ".gitattributes", "*.py filter=evil\n");
  git(repo, "init -q");
  git(repo, "add app.py .gitattributes");
  git(repo, "commit -q -m first");
  const fs::path ran = dir / "ran";
  // Temporary paths hold no quote.
  git(repo, "config filter.evil.clean \"touch '" + ran.string() + "'; cat\"");
  git(repo, "config filter.evil.process \"touch '" + ran.string() + "'\"");
  // New stat data with the same content: git must look at the file again.
  write_file(repo / "app.py", "print('hi')\n");
  RunResult r = run_talvor({"scan", repo.string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(load(dir / "out/release-manifest.json")["provenance"]["source_revision"]["dirty"], false);
}

}  // namespace provenance_test
