// `talvor scan` end to end: the scan documents, exclusions, release source
// and the console lines, on small fixture projects.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/support.hpp"

namespace scan_test {

using Json = nlohmann::json;  // order-insensitive comparisons
using namespace talvor::test;

namespace {

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// Runs a scan of `project` into `out` with the stand-in tools absent.
RunResult scan(const fs::path& project, const fs::path& out, std::vector<std::string> extra = {},
               RunOptions options = {}) {
  std::vector<std::string> args = {"scan", project.string(), "-p", "Shop", "-v", "1.2.0", "-o", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // Extra arguments follow the fixed ones. A caller that sets PATH keeps its own PATH and fakebin;
  // otherwise the tools are made unreachable.
  if (options.env.find("PATH") == options.env.end()) {
    options.fakebin = false;
    options.env["PATH"] = "/nonexistent";
  }
  return run_talvor(args, options);
}

}  // namespace

TEST(Scan, EmptyProjectWritesEveryDocument) {
  TempDir dir;
  fs::create_directory(dir / "proj");
  auto r = scan(dir / "proj", dir / "out");
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole console output is fixed: all counts zero, vulnerabilities not assessed because no
  // tool was reachable, and no upload.
  EXPECT_EQ(r.out, "Scan complete: " + (dir / "out").string() +
                       "\n  Services=0 ports=0 env_vars=0 endpoints=0\n  Excluded files=0\n"
                       "  Vulnerabilities: not assessed (missing)\n"
                       "  Source upload: none. Results were written locally.\n");
  // Eleven documents are written even when the project holds no files.
  for (const char* f : {"release-manifest.json", "environment-variables.json", "external-endpoints.json",
                        "files-scanned.json", "excluded-files.json", "excluded-files.md", "services.json", "ports.json",
                        "scan-summary.json", "checksums.json", "checksums.md"}) {
    EXPECT_TRUE(fs::exists(dir / "out" / f)) << f;
  }
  Json summary = load(dir / "out/scan-summary.json");
  // Every count in the summary, whatever its key, is zero.
  for (auto& [k, v] : summary["counts"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(summary["compose_env_files"], Json::array());
  Json manifest = load(dir / "out/release-manifest.json");
  // source_path is the canonical absolute path, not the path as it was passed.
  EXPECT_EQ(manifest["source_path"], fs::canonical(dir / "proj").string());
  // The manifest lists 16 outputs, more than the eleven files checked above.
  EXPECT_EQ(manifest["outputs"].size(), 16u);
  EXPECT_EQ(manifest["source"], "local");
  EXPECT_EQ(manifest["ci_metadata"], Json::object());
  EXPECT_EQ(manifest["scanner_version"], "0.1.0");
  std::string md = read_file(dir / "out/excluded-files.md");
  EXPECT_NE(md.find("- `secrets/**`\n\n## Excluded Paths\n\n- None detected.\n"), std::string::npos);
  // Timestamps are taken in document order and never run backwards.
  std::string t1 = load(dir / "out/files-scanned.json")["generated_at"], t2 = manifest["generated_at"],
              t3 = load(dir / "out/excluded-files.json")["generated_at"], t4 = summary["generated_at"];
  // The timestamps are compared as strings, which follows time order only for a fixed-width
  // format.
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, t3);
  EXPECT_LE(t3, t4);
}

TEST(Scan, ExclusionsSkipsAndClasses) {
  TempDir dir;
  fs::path p = dir / "proj";
  // Each file holds "x\n". Some match default sensitive patterns, some match .talvorignore lines,
  // some sit in skipped directories, and the rest test how files are classed.
  for (const char* f : {".env",
                        "config/.env",
                        "certs/server.pem",
                        "a/b/c.key",
                        "secrets/db/password.txt",
                        "app/secrets/token.txt",
                        "docs/guide.md",
                        "docs/api/index.md",
                        "generated/x.ts",
                        "logs/app.txt",
                        "x.log # old",
                        "node_modules/m/index.js",
                        "src/build",
                        "src/data",
                        "release-pack-old.txt",
                        "dist/app.js",
                        "Dockerfile",
                        "api/Dockerfile",
                        "api/Dockerfile.prod",
                        "docs2/Install.MD",
                        "readme.md",
                        "src/App/App.csproj",
                        "Requirements.txt",
                        "web/package.json"}) {
    write_file(p / f, "x\n");
  }
  // Only the whole-line comment and the blank line are dropped: the trailing " # old" stays part
  // of its pattern, and ".env" repeats a default.
  write_file(p / ".talvorignore", "  # note\ndocs\n/generated/\n.env\n*.log # old\n\n");
  // *.pem repeats a default, " logs" keeps its leading space, and the blank and empty values are
  // dropped.
  auto r = scan(p, dir / "out", {"--exclude", "*.pem", "--exclude", " logs", "--exclude", " ", "--exclude="});
  ASSERT_EQ(r.code, 0) << r.err;
  Json ex = load(dir / "out/excluded-files.json");
  // Defaults first, then .talvorignore, then command-line patterns, each kept once, at the place
  // where it first appears.
  EXPECT_EQ(ex["exclusion_patterns"],
            Json::parse(R"([".env", ".env.local", ".env.development", ".env.production", ".env.test", "*.pem",
                             "*.key", "secrets/**", "docs", "/generated/", "*.log # old", " logs"])"));
  Json expected = Json::parse(R"([
    {"path": ".env", "pattern": ".env", "source": "default_sensitive_exclude"},
    {"path": "a/b/c.key", "pattern": "*.key", "source": "default_sensitive_exclude"},
    {"path": "certs/server.pem", "pattern": "*.pem", "source": "default_sensitive_exclude"},
    {"path": "docs/api/index.md", "pattern": "docs", "source": ".talvorignore"},
    {"path": "docs/guide.md", "pattern": "docs", "source": ".talvorignore"},
    {"path": "generated/x.ts", "pattern": "/generated/", "source": ".talvorignore"},
    {"path": "secrets/db/password.txt", "pattern": "secrets/**", "source": "default_sensitive_exclude"},
    {"path": "x.log # old", "pattern": "*.log # old", "source": ".talvorignore"}])");
  EXPECT_EQ(load(dir / "out/excluded-files.json")["excluded_files"], expected);
  // 4 defaults plus 4 from .talvorignore; cli_excludes is 0 because *.pem is credited to the
  // defaults and " logs" matches nothing.
  EXPECT_EQ(ex["counts"], Json::parse(R"({"excluded_files": 8, "default_sensitive_excludes": 4,
                                           "talvorignore_excludes": 4, "cli_excludes": 0})"));
  Json files = load(dir / "out/files-scanned.json");
  // Dockerfiles are found by name, including the suffixed one.
  EXPECT_EQ(files["dockerfiles"], Json::parse(R"(["Dockerfile", "api/Dockerfile", "api/Dockerfile.prod"])"));
  // Install.MD is taken as an install document despite its upper-case extension; docs/ itself was
  // excluded.
  EXPECT_EQ(files["readme_install_docs"], Json::parse(R"(["docs2/Install.MD"])"));
  // The first package file is the csproj, with its kind, its path and the digest of its content.
  ASSERT_EQ(files["package_files"].size(), 2u);
  EXPECT_EQ(files["package_files"][0]["kind"], ".csproj");
  EXPECT_EQ(files["package_files"][0]["path"], "src/App/App.csproj");
  EXPECT_EQ(files["package_files"][0]["sha256"], "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac");
  // Excluded files and those under node_modules, dist and generated are absent. logs/app.txt stays
  // because the " logs" pattern, with its leading space, matched nothing.
  EXPECT_EQ(files["text_files_scanned"],
            Json::parse(R"(["Requirements.txt", "app/secrets/token.txt", "logs/app.txt", "readme.md",
                             "src/App/App.csproj", "web/package.json"])"));
  Json services = load(dir / "out/services.json")["services"];
  ASSERT_EQ(services.size(), 3u);
  // A service built from a bare Dockerfile has no image and empty lists; the root one is named
  // dockerfile with context ".".
  EXPECT_EQ(services[0], Json::parse(R"({"name": "dockerfile", "source": "Dockerfile", "image": null,
      "build_context": ".", "ports": [], "volumes": [], "env_files": []})"));
  EXPECT_EQ(services[1]["name"], "api");
  EXPECT_EQ(services[1]["build_context"], "api");
  EXPECT_EQ(services[2]["source"], "api/Dockerfile.prod");
}

TEST(Scan, ManyExclusionsListAllInJsonAndFiveHundredInMarkdown) {
  TempDir dir;
  // 1000.key to 1599.key all have four digits, so text order and numeric order agree.
  for (int i = 0; i < 600; ++i) write_file(dir / ("proj/k/" + std::to_string(1000 + i) + ".key"), "");
  ASSERT_EQ(scan(dir / "proj", dir / "out").code, 0);
  EXPECT_EQ(load(dir / "out/excluded-files.json")["excluded_files"].size(), 600u);
  std::string md = read_file(dir / "out/excluded-files.md");
  // The 500 listed paths, plus fixed lines: 8 for the default patterns and 9 others.
  EXPECT_EQ(std::count(md.begin(), md.end(), '\n'), 6 + 8 + 3 + 500);
  // Entries 1000 to 1499 are the first 500 in sorted order, so 1499 is the last one shown and 1500
  // is cut.
  EXPECT_NE(md.find("- `k/1499.key` via `default_sensitive_exclude` pattern `*.key`\n"), std::string::npos);
  EXPECT_EQ(md.find("k/1500.key"), std::string::npos);
}

TEST(Scan, DefaultOutputDirectoryIsNeverScannedItself) {
  TempDir dir;
  write_file(dir / "proj/app.py", "x = 1\n");
  // With no -o, the output goes to .talvor/evidence/ inside the project, with product and version
  // lower-cased and spaces turned into hyphens: "My Product" and "1.0 beta" give
  // my-product-1.0-beta.
  auto r = run_talvor({"scan", ".", "-p", "My Product", "-v", "1.0 beta"},
                      {.cwd = dir / "proj", .env = {{"PATH", "/nonexistent"}}, .fakebin = false});
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path out = fs::canonical(dir / "proj") / ".talvor/evidence/my-product-1.0-beta";
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Scan complete: " + out.string());
  // The second run finds the first run's documents inside the project and must still scan only
  // app.py.
  r = run_talvor({"scan", ".", "-p", "My Product", "-v", "1.0 beta"},
                 {.cwd = dir / "proj", .env = {{"PATH", "/nonexistent"}}, .fakebin = false});
  EXPECT_EQ(load(out / "files-scanned.json")["text_files_scanned"], Json::parse(R"(["app.py"])"));
}

TEST(Scan, BadPathsFailBeforeAnythingIsWritten) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  // A missing path with trailing slashes and a regular file are both refused; the slashes are
  // trimmed in the message.
  for (std::string path : {"nope//", "file.txt"}) {
    auto r = run_talvor({"scan", path, "-p", "P", "-v", "1"}, {.cwd = dir.path()});
    EXPECT_EQ(r.code, 1);
    std::string shown = path == "nope//" ? "nope" : path;
    EXPECT_EQ(r.err, "Error: Scan path must be an existing directory: " + shown + "\n");
    EXPECT_EQ(r.out, "");
  }
  // No default output directory was made in the working directory.
  EXPECT_FALSE(fs::exists(dir / ".talvor"));
}

TEST(Scan, ReleaseSourceCombinations) {
  TempDir dir;
  fs::create_directory(dir / "proj");
  // GitHub Actions variables with an empty GITHUB_REF_NAME, and GitLab variables next to them.
  const std::map<std::string, std::optional<std::string>> github = {
      {"GITHUB_ACTIONS", "true"}, {"GITHUB_REPOSITORY", "acme/shop"},
      {"GITHUB_REF_NAME", ""},    {"GITHUB_REF", "refs/heads/main"},
      {"GITHUB_SHA", "abc"},      {"GITHUB_RUN_ID", std::nullopt},
      {"GITLAB_CI", "true"},      {"CI_PROJECT_PATH", "acme/shop"}};
  // GITHUB_ACTIONS spelled True, TF_BUILD set to true, and GitLab variables with an empty commit
  // SHA.
  const std::map<std::string, std::optional<std::string>> gitlab = {{"GITHUB_ACTIONS", "True"},
                                                                    {"TF_BUILD", "true"},
                                                                    {"GITLAB_CI", "true"},
                                                                    {"CI_PROJECT_PATH", "acme/shop"},
                                                                    {"CI_COMMIT_SHA", ""}};
  // Nothing here is recognised as CI: True is not true, and TF_BUILD alone is not picked up.
  const std::map<std::string, std::optional<std::string>> none = {
      {"GITHUB_ACTIONS", "True"}, {"TF_BUILD", "true"}, {"GITLAB_CI", std::nullopt}};
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    const char* source;
    const char* meta;
  } cases[] = {
      {{}, github, "local", "{}"},
      {{"--source", "local"}, github, "local", "{}"},
      {{"--source", "gitlab"}, github, "gitlab", R"({"provider": "GitLab"})"},
      {{"--ci"},
       github,
       "github_actions",
       R"({"provider": "GitHub Actions", "repository": "acme/shop", "ref": "refs/heads/main", "sha": "abc"})"},
      {{"--ci"}, none, "local", "{}"},
      {{"--ci", "--source", "local"}, gitlab, "gitlab", R"({"provider": "GitLab CI", "project": "acme/shop"})"},
      {{"--ci", "--source", "gitlab"}, gitlab, "gitlab", R"({"provider": "GitLab CI", "project": "acme/shop"})"},
      {{"--ci", "--source", "azure_devops"}, github, "azure_devops", R"({"provider": "Azure DevOps"})"},
      {{"--ci", "--source="}, none, "local", "{}"},
  };
  // Without --ci the environment is ignored, so the first case stays local despite the GitHub
  // variables. With --ci, GitHub wins over GitLab in the same environment, and ref falls back to
  // GITHUB_REF when GITHUB_REF_NAME is empty. An explicit non-local --source overrides detection,
  // while --source local still lets the detected GitLab through. Empty values such as
  // CI_COMMIT_SHA are left out of the metadata.
  for (auto& c : cases) {
    RunOptions o;
    o.env = c.env;
    // PATH is set after the case's variables, so scan() keeps these options as they are.
    o.env["PATH"] = "/nonexistent";
    o.fakebin = false;
    auto r = scan(dir / "proj", dir / "out", c.flags, o);
    ASSERT_EQ(r.code, 0) << r.err;
    Json m = load(dir / "out/release-manifest.json");
    EXPECT_EQ(m["source"], c.source);
    EXPECT_EQ(m["ci_metadata"], Json::parse(c.meta)) << c.source;
  }
}

TEST(Scan, UnsupportedSourceFailsBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directory(dir / "proj");
  // Names are matched exactly: a different case or a leading space makes a source unsupported.
  for (const char* bad : {"jenkins", "GitLab", " local"}) {
    auto r = scan(dir / "proj", dir / "out", {"--source", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("Error: Unsupported release source '") + bad +
                         "'. Use one of: azure_devops, github_actions, gitlab, local.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // Nor does the default output directory inside the project appear.
  auto r = run_talvor({"scan", (dir / "proj").string(), "-p", "Shop", "-v", "1", "--source", "jenkins"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::is_empty(dir / "proj"));
}

TEST(Scan, UnreadableAndOddFilesArePassedOver) {
  TempDir dir;
  fs::path p = dir / "proj";
  write_file(p / "ok.js", "const a = 1;\n");
  write_file(p / "locked/x.js", "x");
  // A name with a byte that is not valid UTF-8.
  write_file(p / std::string("bad-\xff-name.js"), "y");
  // A newline inside a file name.
  write_file(p / "new\nline.ts", "z");
  // A link back to the project root; following it would recurse without end.
  fs::create_directory_symlink(p, p / "loop");
  // The permissions are restored right after the scan so the temporary directory can be removed.
  fs::permissions(p / "locked", fs::perms::none);
  auto r = scan(p, dir / "out");
  fs::permissions(p / "locked", fs::perms::owner_all);
  ASSERT_EQ(r.code, 0) << r.err;
  Json files = load(dir / "out/files-scanned.json");
  // Root can still list the locked directory; the scan must not stop either way.
  EXPECT_GE(files["text_files_scanned"].size(), 3u);
  std::string raw = read_file(dir / "out/files-scanned.json");
  // The JSON escapes the newline in the name, and the invalid byte becomes the replacement
  // character U+FFFD.
  EXPECT_NE(raw.find("new\\nline.ts"), std::string::npos);
  EXPECT_NE(raw.find("bad-\\ufffd-name.js"), std::string::npos);
}

}  // namespace scan_test
