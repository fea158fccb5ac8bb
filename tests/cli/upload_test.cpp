// auth login/status/logout and upload against a real dashboard stand-in on
// loopback: every request is recorded and checked byte for byte.
#include "upload/upload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "support/bounded_run.hpp"
#include "support/dashboard.hpp"
#include "support/support.hpp"
#include "upload/api_client.hpp"

namespace upload_test {

using talvor::core::Json;
using namespace talvor::test;

namespace {

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The User-Agent every request carries: the tool's name and the version the
// binary reports, so it follows a version bump.
std::string user_agent() {
  RunResult r = run_talvor({"--version"});
  EXPECT_EQ(r.out.rfind("talvor ", 0), 0u) << r.out;
  return "talvor-cli/" + r.out.substr(7, r.out.find('\n') - 7);
}

const char* const kToken = "tv_ab-SECRET-token-0123";
const char* const kNotLoggedIn =
    "Not logged in. Run: talvor auth login --with-token --api-url URL (the token on standard input), or set "
    "TALVOR_TOKEN.";
const char* const kExcludedByDesign =
    "Excluded by design: source code, project files, files-scanned.json, raw SBOM, raw vulnerability report, "
    "changed file name lists and release ZIPs.";

// A machine with its own config directory and home.
struct Machine {
  TempDir dir;
  fs::path config_dir() const { return dir / "cfg"; }
  fs::path config() const { return config_dir() / "config.json"; }
  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt,
                std::map<std::string, std::optional<std::string>> env = {}) const {
    env.emplace("TALVOR_CONFIG_DIR", config_dir().string());
    env.emplace("HOME", (dir / "home").string());
    return run_talvor(args, {.cwd = dir.path(), .env = env, .stdin_text = stdin_text});
  }
  void login(Dashboard& dashboard) const {
    auto r = run({"auth", "login", "--token", kToken, "--api-url", dashboard.url()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// A release pack with every summary, a diff, and the files that must never
// leave the machine (file list, raw reports, local paths).
fs::path write_pack(const fs::path& root, bool with_diff = true) {
  fs::path pack = root / "release-pack-cafe-portal-1.2.0";
  write_file(pack / "release-manifest.json",
             R"({"product": "Café Portal", "version": "1.2.0", "generated_at": "2026-01-02T03:04:05+00:00", )"
             R"("scanner": "talvor", "scanner_version": "0.1.0", "source_path": "/home/alice/acme-src", )"
             R"("local_only": true, "source": "github_actions", "ci_metadata": {"run_id": "77", "repository": )"
             R"("acme/portal"}, "outputs": {"files": "files-scanned.json"}, "sbom": {"status": "generated", )"
             R"("tool": "syft", "path": "/home/alice/acme-src/sbom.json", "error": null}, "vulnerabilities": )"
             R"({"status": "failed", "tool": "grype", "error": "db \"stale\"\ttab"}})");
  write_file(pack / "scan-summary.json",
             R"({"product": "Café Portal", "version": "1.2.0", "service_count": 2, "score": 0.5})");
  write_file(pack / "sbom" / "sbom-summary.json",
             R"({"status": "generated", "component_count": 3, "by_type": {"library": 3}})");
  write_file(pack / "security" / "vulnerability-summary.json",
             R"({"status": "completed", "by_severity": {"critical": 0, "high": 1}, "total": 1})");
  write_file(pack / "external-endpoints.json",
             R"({"generated_at": "x", "external_endpoints": [{"type": "potential endpoint", "term": "stripe", )"
             R"("file": "billing/pay.py", "line": 9, "context": "STRIPE_URL=https://api.stripe.com/v1 ☃"}, "stray"]})");
  write_file(pack / "environment-variables.json",
             R"({"environment_variables": [{"name": "DB_HOST", "source": "compose", "file": "docker-compose.yml", )"
             R"("value_captured": false}]})");
  if (with_diff) {
    write_file(pack / "release-diff.json",
               R"({"pack_a": "/home/alice/packs/a", "pack_b": "/home/alice/packs/b", )"
               R"("generated_at": "2026-01-03T00:00:00+00:00", "new_services": ["worker"], "removed_services": [], )"
               R"("changed_ports": {"added": ["8080:80"], "removed": []}, "changed_env_vars": {"added": )"
               R"(["REDIS_URL"], "removed": []}, "changed_vulnerabilities": {"new": [], "resolved": ["CVE-2024-1"]}, )"
               R"("changed_files": {"added": ["src/private_keys.py", "src/b.py"], "removed": ["src/old.py"]}, )"
               R"("changed_components": {"added": ["lodash@4"], "removed": []}})");
  }
  write_file(pack / "files-scanned.json", R"({"files": ["src/private_keys.py", "FILE-LIST-MARKER"]})");
  write_file(pack / "sbom" / "sbom.cyclonedx.json", R"({"bomFormat": "CycloneDX", "marker": "RAW-SBOM-MARKER"})");
  write_file(pack / "security" / "vulnerability-report.json", R"({"matches": [], "marker": "RAW-REPORT-MARKER"})");
  write_file(pack / "security" / "vulnerability-summary.md", "RAW-MD-MARKER\n");
  return pack;
}

const std::string kExpectedPayload =
    R"({"product_name": "Caf\u00e9 Portal", "product_slug": "caf\u00e9-portal", "version": "1.2.0", "source": "github_actions", "ci_metadata": {"run_id": "77", "repository": "acme/portal"}, ")"
    R"(manifest": {"product": "Caf\u00e9 Portal", "version": "1.2.0", "generated_at": "2026-01-02T03:04:05+00:00", "scanner": "talvor", "scanner_version": "0.1.0", "local_only": true, "source": "github_actions", "ci_metadata": {"run_id": "77", "repository": "acme/portal"}, ")"
    R"(sbom": {"status": "generated", "tool": "syft", "error": null}, ")"
    R"(vulnerabilities": {"status": "failed", "tool": "grype", "error": "db \"stale\"\ttab"}}, ")"
    R"(scan_summary": {"product": "Caf\u00e9 Portal", "version": "1.2.0", "service_count": 2, "score": 0.5}, ")"
    R"(sbom_summary": {"status": "generated", "component_count": 3, "by_type": {"library": 3}}, ")"
    R"(vulnerability_summary": {"status": "completed", "by_severity": {"critical": 0, "high": 1}, ")"
    R"(total": 1}, ")"
    R"(endpoint_summary": {"external_endpoints": [{"type": "potential endpoint", "term": "stripe", "file": "billing/pay.py", "line": 9, "context": "STRIPE_URL=https://api.stripe.com/v1 \u2603"}]}, ")"
    R"(environment_summary": {"environment_variables": [{"name": "DB_HOST", "source": "compose", "file": "docker-compose.yml", "value_captured": false}]}, ")"
    R"(diff_summary": {"generated_at": "2026-01-03T00:00:00+00:00", "new_services": ["worker"], "removed_services": [], "changed_ports": {"added": ["8080:80"], "removed": []}, ")"
    R"(changed_env_vars": {"added": ["REDIS_URL"], "removed": []}, ")"
    R"(changed_vulnerabilities": {"new": [], "resolved": ["CVE-2024-1"]}, ")"
    R"(changed_files": {"added_count": 2, "removed_count": 1}, ")"
    R"(changed_components": {"added_count": 1, "removed_count": 0}}})";

std::string notice(bool with_diff, bool evidence) {
  std::string out =
      "Talvor will upload metadata summaries only.\nProduct: Café Portal\nVersion: 1.2.0\nIncluded pack files:\n"
      "  - release-manifest.json\n  - scan-summary.json\n  - sbom/sbom-summary.json\n"
      "  - security/vulnerability-summary.json\n  - external-endpoints.json\n  - environment-variables.json\n";
  if (with_diff) out += "  - release-diff.json\n";
  if (evidence) out += "  - evidence-pack.pdf (explicitly requested)\n";
  return out + kExcludedByDesign + "\n";
}

std::string sha256_of(const fs::path& path) {
  std::string out;
  FILE* p = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out.substr(0, 64);
}

std::string base64_decode(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return "<invalid base64>";
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

TEST(AuthLogin, VerifiesThenStoresAnOwnerOnlyConfig) {
  Dashboard dashboard;
  Machine m;
  fs::path nested = m.dir / "a" / "b";
  auto r = m.run({"auth", "login", "--token", kToken, "--api-url", dashboard.url() + "//"}, std::nullopt,
                 {{"TALVOR_CONFIG_DIR", nested.string()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + dashboard.url() +
                       "\nOrganisation: org_9\nToken prefix: tv_ab\nScopes: releases:write, artifacts:write\n"
                       "Config: " +
                       (nested / "config.json").string() + "\n");
  EXPECT_EQ(r.err, "");
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& q = requests[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path, "/cli/token/verify");
  EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(q.header("Accept"), "application/json");
  EXPECT_EQ(q.header("User-Agent"), user_agent());
  EXPECT_FALSE(q.has("Content-Type"));
  EXPECT_EQ(q.body, "");

  EXPECT_EQ(read_file(nested / "config.json"),
            "{\n  \"api_url\": \"" + dashboard.url() +
                "\",\n  \"organisation_id\": \"org_9\",\n  \"scopes\": [\n    \"releases:write\",\n"
                "    \"artifacts:write\"\n  ],\n  \"token\": \"" +
                kToken + "\",\n  \"token_prefix\": \"tv_ab\"\n}\n");
  EXPECT_EQ(mode_of(nested / "config.json"), 0600u);
  EXPECT_EQ(mode_of(m.dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  // A later login replaces a file that someone widened, and it is 0600 again.
  ::chmod((nested / "config.json").c_str(), 0644);
  r = m.run({"auth", "login", "--token", kToken, "--api-url", dashboard.url()}, std::nullopt,
            {{"TALVOR_CONFIG_DIR", nested.string()}});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(mode_of(nested / "config.json"), 0600u);
  for (const auto& entry : fs::directory_iterator(nested)) EXPECT_EQ(entry.path().filename(), "config.json");
}

TEST(AuthLogin, EmptyAnswerStoresNullsAndEmptyScopes) {
  Dashboard dashboard([](const Request&, Response& res) { res.status = 200; });
  Machine m;
  auto r = m.run({"auth", "login", "--token", "t", "--api-url", dashboard.url()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nOrganisation: None\nToken prefix: None\nScopes: \nConfig: "), std::string::npos) << r.out;
  Json config = Json::parse(read_file(m.config()));
  EXPECT_TRUE(config["organisation_id"].is_null());
  EXPECT_TRUE(config["token_prefix"].is_null());
  EXPECT_EQ(config["scopes"], Json::array());
}

TEST(AuthLogin, FailuresExitOneAndKeepTheEarlierConfig) {
  struct Case {
    int status;
    std::string body, message;
  };
  const Case cases[] = {
      {401, R"({"detail": "Invalid token"})",
       R"(API request failed (401) /cli/token/verify: {"detail": "Invalid token"})"},
      {401, "", "API request failed (401) /cli/token/verify: "},
      {500, "boom \xff!", "API request failed (500) /cli/token/verify: boom \xEF\xBF\xBD!"},
      {302, "", "API request failed (302) /cli/token/verify: "},  // redirects are not followed
      {200, "not json", ""},
      {200, "[1, 2]", "Invalid answer from API for /cli/token/verify: expected a JSON object."},
      // A server's text reaches the terminal escaped, and only its start.
      {500, "\x1b]52;c;SGVsbG8=\x07\r\xe2\x80\xae!",
       "API request failed (500) /cli/token/verify: \\x1b]52;c;SGVsbG8=\\x07\\x0d\\u202e!"},
      {502, std::string(299, 'e') + "\xc3\xa9tail",
       "API request failed (502) /cli/token/verify: " + std::string(299, 'e') + "\xc3\xa9... (cut)"},
  };
  Machine m;
  Dashboard good;
  m.login(good);
  const std::string before = read_file(m.config());
  for (const auto& c : cases) {
    Dashboard dashboard([&c](const Request&, Response& res) {
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "/elsewhere");
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    auto r = m.run({"auth", "login", "--token", "bad-token", "--api-url", dashboard.url()});
    EXPECT_EQ(r.code, 1) << c.body;
    EXPECT_EQ(r.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.err.rfind("Error: Invalid answer from API for /cli/token/verify: not valid JSON", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    }
    EXPECT_EQ(dashboard.requests().size(), 1u);
    EXPECT_EQ(read_file(m.config()), before);
  }
}

TEST(AuthLogin, UnreachableUnsafeOrSlowApisFailClearly) {
  Machine m;
  const int port = closed_port();
  auto r = m.run({"auth", "login", "--token", kToken, "--api-url", "http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err.rfind("Error: Could not reach API at http://127.0.0.1:" + std::to_string(port) + "/cli/token/verify: ", 0),
      0u)
      << r.err;

  // The token never travels over plain HTTP to another host; odd schemes are refused.
  const std::pair<std::string, std::string> refused[] = {
      {"http://example.com",
       "Error: Refusing to send the CLI token over plain HTTP to example.com: use an "
       "https:// API URL (plain HTTP is allowed only for localhost).\n"},
      {"http://10.0.0.1:9/api",
       "Error: Refusing to send the CLI token over plain HTTP to 10.0.0.1: use an "
       "https:// API URL (plain HTTP is allowed only for localhost).\n"},
      {"ftp://127.0.0.1",
       "Error: Unsupported API URL scheme in ftp://127.0.0.1/cli/token/verify: use an https:// URL.\n"},
      {"file:///etc", "Error: Unsupported API URL scheme in file:///etc/cli/token/verify: use an https:// URL.\n"},
  };
  for (const auto& [url, err] : refused) {
    r = m.run({"auth", "login", "--token", kToken, "--api-url", url});
    EXPECT_EQ(r.code, 1) << url;
    EXPECT_EQ(r.err, err);
  }
  r = m.run({"auth", "login", "--token", kToken, "--api-url", "localhost:8000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(m.config()));

  // A dashboard that answers after the time-out (shortened for the test).
  Dashboard slow([](const Request&, Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    res.set_content("{}", "application/json");
  });
  auto start = std::chrono::steady_clock::now();
  r = m.run({"auth", "login", "--token", kToken, "--api-url", slow.url()}, std::nullopt, {{"TALVOR_API_TIMEOUT", "1"}});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: Could not reach API at " + slow.url() + "/cli/token/verify: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_LT(seconds, 3.5);
  EXPECT_FALSE(fs::exists(m.config()));

  // A time-out outside 1 to 3,600 seconds would disable it or fail every
  // request: refused before anything is sent.
  Dashboard counted;
  for (const char* value : {"0.0004", "0", "-5", "3601", "1e300", "inf", "nan", "abc", "5s"}) {
    r = m.run({"auth", "login", "--token", kToken, "--api-url", counted.url()}, std::nullopt,
              {{"TALVOR_API_TIMEOUT", value}});
    EXPECT_EQ(r.code, 1) << value;
    EXPECT_EQ(r.err, std::string("Error: TALVOR_API_TIMEOUT must be a number of seconds from 1 to 3600, not '") +
                         value + "'.\n");
  }
  EXPECT_EQ(counted.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(m.config()));
}

TEST(AuthStatus, VerifiesAgainWithoutRewritingTheConfig) {
  Machine m;
  auto r = m.run({"auth", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, std::string("Not authenticated: ") + kNotLoggedIn + "\n");
  EXPECT_EQ(r.err, "");

  Dashboard dashboard;
  m.login(dashboard);
  const std::string before = read_file(m.config());
  const auto mtime = fs::last_write_time(m.config());
  r = m.run({"auth", "status"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "API URL: " + dashboard.url() +
                       "\nOrganisation: org_9\nToken prefix: tv_ab\nScopes: releases:write, artifacts:write\n");
  EXPECT_EQ(read_file(m.config()), before);
  EXPECT_EQ(fs::last_write_time(m.config()), mtime);
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/cli/token/verify");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.out.find(kToken), std::string::npos);

  // The stored API is gone: reported on standard output.
  Json config = Json::parse(before);
  const std::string gone = "http://127.0.0.1:" + std::to_string(closed_port());
  config["api_url"] = gone;
  write_file(m.config(), config.dump());
  r = m.run({"auth", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("Not authenticated: Could not reach API at " + gone + "/cli/token/verify: ", 0), 0u);
  EXPECT_EQ(r.err, "");

  for (const char* bad : {"{not json", R"({"api_url": "http://localhost:1"})", "[]"}) {
    write_file(m.config(), bad);
    r = m.run({"auth", "status"});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out.rfind("Not authenticated: Auth config " + m.config().string(), 0), 0u) << r.out;
  }
}

// A server that answers anything at all is no proof of a login: the
// verification must name the token.
TEST(AuthStatus, AnswersWithoutTheTokenRecordAreNotAuthenticated) {
  struct Case {
    const char* body;
    const char* problem;  // nullptr: verified
  };
  const Case cases[] = {
      {"{}", "organisation_id is missing"},
      {"", "organisation_id is missing"},
      {R"({"token_prefix": "tv_ab", "scopes": []})", "organisation_id is missing"},
      {R"({"organisation_id": "", "token_prefix": "tv_ab"})", "organisation_id is missing"},
      {R"({"organisation_id": null, "token_prefix": "tv_ab"})", "organisation_id is missing"},
      {R"({"organisation_id": ["org"], "token_prefix": "tv_ab"})", "organisation_id is missing"},
      {R"({"organisation_id": "org_9"})", "token_prefix is missing"},
      {R"({"organisation_id": "org_9", "token_prefix": 7})", "token_prefix is missing"},
      {R"({"organisation_id": "org_9", "token_prefix": "tv_ab", "scopes": "all"})", "scopes is not a list"},
      {R"({"organisation_id": "org_9", "token_prefix": "tv_ab", "scopes": ["a", 1]})",
       "scopes is not a list of strings"},
      {R"({"organisation_id": 12, "token_prefix": "tv_ab"})", nullptr},
      {R"({"organisation_id": "org_9", "token_prefix": "tv_ab", "scopes": null})", nullptr},
  };
  Machine m;
  Dashboard good;
  m.login(good);
  Json config = Json::parse(read_file(m.config()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Dashboard dashboard([&c](const Request&, Response& res) {
      res.status = 200;
      if (*c.body) res.set_content(c.body, "application/json");
    });
    config["api_url"] = dashboard.url();
    write_file(m.config(), config.dump());
    ::chmod(m.config().c_str(), 0600);
    auto r = m.run({"auth", "status"});
    if (c.problem) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out,
                std::string("Not authenticated: Invalid answer from API for /cli/token/verify: ") + c.problem + ".\n");
    } else {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(r.out.rfind("API URL: " + dashboard.url() + "\nOrganisation: ", 0), 0u) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dashboard.requests().size(), 1u);
  }
}

TEST(AuthLogout, DeletesOnceThenReportsNothingToDo) {
  Machine m;
  Dashboard dashboard;
  m.login(dashboard);
  auto r = m.run({"auth", "logout"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_FALSE(fs::exists(m.config()));
  EXPECT_TRUE(fs::is_directory(m.config_dir()));
  r = m.run({"auth", "logout"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No local CLI auth config found.\n");
}

TEST(AuthConfig, EmptyConfigDirMeansTheWorkingDirectory) {
  Machine m;
  Dashboard dashboard;
  auto r = m.run({"auth", "login", "--token", kToken, "--api-url", dashboard.url()}, std::nullopt,
                 {{"TALVOR_CONFIG_DIR", ""}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(m.dir / "config.json"));
  EXPECT_EQ(mode_of(m.dir / "config.json"), 0600u);
  // Without the variable: ~/.config/talvor.
  r = m.run({"auth", "login", "--token", kToken, "--api-url", dashboard.url()}, std::nullopt,
            {{"TALVOR_CONFIG_DIR", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Config: " + (m.dir / "home" / ".config" / "talvor" / "config.json").string()),
            std::string::npos);
  // A config directory that cannot be created: verified, but nothing is claimed.
  write_file(m.dir / "plain-file", "x");
  r = m.run({"auth", "login", "--token", kToken, "--api-url", dashboard.url()}, std::nullopt,
            {{"TALVOR_CONFIG_DIR", (m.dir / "plain-file").string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("Error: Cannot save auth config: Cannot create directory " + (m.dir / "plain-file").string(), 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
}

// An auth config that another user could have written, or could replace
// through its directory, may send the token and uploads anywhere: refused,
// as ssh refuses such files.
TEST(AuthConfig, RefusesFilesOthersCouldHaveWritten) {
  struct Case {
    const char* name;
    std::function<void(const Machine&)> spoil;
    bool directory;  // the message names the directory
    const char* problem;
  };
  const Case cases[] = {
      {"directory writable by others", [](const Machine& m) { ::chmod(m.config_dir().c_str(), 0777); }, true,
       "writable by group or others"},
      {"directory writable by its group", [](const Machine& m) { ::chmod(m.config_dir().c_str(), 0770); }, true,
       "writable by group or others"},
      {"directory of another user",
       [](const Machine& m) { ASSERT_EQ(::chown(m.config_dir().c_str(), 65534, 65534), 0); }, true,
       "owned by another user"},
      {"file writable by its group", [](const Machine& m) { ::chmod(m.config().c_str(), 0620); }, false,
       "readable or writable by group or others"},
      {"file readable by others", [](const Machine& m) { ::chmod(m.config().c_str(), 0604); }, false,
       "readable or writable by group or others"},
      {"file readable by its group", [](const Machine& m) { ::chmod(m.config().c_str(), 0640); }, false,
       "readable or writable by group or others"},
      {"file of another user", [](const Machine& m) { ASSERT_EQ(::chown(m.config().c_str(), 65534, 65534), 0); }, false,
       "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard dashboard;
    Machine m;
    fs::path pack = write_pack(m.dir.path());
    m.login(dashboard);
    c.spoil(m);
    const std::string message =
        c.directory ? "Refusing to use auth config directory " + m.config_dir().string() + ": it is " + c.problem + "."
                    : "Refusing to use auth config " + m.config().string() + ": it is " + c.problem +
                          ". Make it yours alone: chmod 600 " + m.config().string();
    auto r = m.run({"auth", "status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Not authenticated: " + message + "\n");
    r = m.run({"upload", pack.string(), "--ci"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "Error: " + message + "\n");
    EXPECT_EQ(dashboard.requests().size(), 1u) << "only the login's verification";
  }
}

// As an unprivileged user: a config that root left readable to all, or one
// of the user's own that others may read, holds a token others have seen.
TEST(AuthConfig, ConfigsOthersMayReadAreRefusedForAnUnprivilegedUser) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as two users";
  const uid_t nobody = 65534;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  const fs::path cfg = dir / "cfg";
  const fs::path file = cfg / "config.json";
  const std::string gone = "http://127.0.0.1:" + std::to_string(closed_port());
  write_file(file, R"({"api_url": ")" + gone + R"(", "token": "t"})");
  struct Case {
    const char* name;
    uid_t owner;
    unsigned mode;
    const char* problem;  // nullptr: used
  };
  const Case cases[] = {
      {"root's file readable by all", 0, 0644, "owned by another user"},
      {"own file readable by all", nobody, 0644, "readable or writable by group or others"},
      {"own file readable by the group", nobody, 0640, "readable or writable by group or others"},
      {"own private file", nobody, 0600, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(cfg.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(cfg.c_str(), 0755), 0);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    Bounded r =
        run_bounded({"auth", "status"}, {.env = {{"TALVOR_CONFIG_DIR", cfg.string()}, {"HOME", dir.path().string()}},
                                         .deadline_seconds = 30,
                                         .uid = nobody});
    EXPECT_EQ(r.code, 1) << r.describe();
    if (c.problem) {
      EXPECT_EQ(r.out, "Not authenticated: Refusing to use auth config " + file.string() + ": it is " + c.problem +
                           ". Make it yours alone: chmod 600 " + file.string() + "\n");
    } else {
      EXPECT_EQ(r.out.rfind("Not authenticated: Could not reach API at " + gone + "/cli/token/verify: ", 0), 0u)
          << r.out;
    }
  }
}

TEST(UploadDryRun, PrintsThePlanWithoutLoginOrNetwork) {
  Machine m;
  fs::path pack = write_pack(m.dir.path(), /*with_diff=*/false);
  const std::string head =
      "Talvor upload plan\n  Product: Café Portal\n  Version: 1.2.0\n  Source: github_actions\n\n"
      "Default metadata fields:\n  - product_name\n  - product_slug\n  - version\n  - source\n  - ci_metadata\n"
      "  - manifest\n  - scan_summary\n  - sbom_summary\n  - vulnerability_summary\n  - endpoint_summary\n"
      "  - environment_summary\n  - diff_summary\n\nDefault pack files read for metadata:\n"
      "  - release-manifest.json\n  - scan-summary.json\n  - sbom/sbom-summary.json\n"
      "  - security/vulnerability-summary.json\n  - external-endpoints.json\n  - environment-variables.json\n";
  const std::string tail =
      "\nExcluded by default:\n  - source code files\n  - project files\n  - local source paths\n"
      "  - files-scanned.json\n  - sbom/sbom.cyclonedx.json\n  - security/vulnerability-report.json\n"
      "  - security/vulnerability-summary.md\n  - changed file name lists\n  - release-pack.zip\n"
      "  - secret values\n\nNetwork action: none in --dry-run mode.\n";
  // A config pointing at an unsafe URL proves that it is never read.
  write_file(m.config(), "{not json");
  auto r = m.run({"upload", pack.string(), "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head + tail);
  EXPECT_EQ(r.err, "");

  r = m.run({"upload", pack.string(), "--dry-run", "--upload-evidence"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, head +
                       "\nOptional artifacts requested:\n"
                       "  - evidence-pack.pdf (evidence_pdf, missing, requires --upload-evidence)\n" +
                       tail);
  write_file(pack / "evidence-pack.pdf", "%PDF-1.4\n1234567");
  r = m.run({"upload", pack.string(), "--dry-run", "--upload-evidence"});
  EXPECT_NE(r.out.find("  - evidence-pack.pdf (evidence_pdf, present, 16 bytes, requires --upload-evidence)\n"),
            std::string::npos)
      << r.out;
}

TEST(Upload, RefusesNonPacksAndMissingLoginWithExitThree) {
  Machine m;
  Dashboard dashboard;
  write_file(m.dir / "project" / "app.py", "print(1)\n");
  const std::string resolved = fs::canonical(m.dir / "project").string();
  for (bool logged_in : {false, true}) {
    if (logged_in) m.login(dashboard);
    for (auto flags : std::vector<std::vector<std::string>>{{}, {"--dry-run"}, {"--ci"}}) {
      std::vector<std::string> args{"upload", "project/"};
      args.insert(args.end(), flags.begin(), flags.end());
      auto r = m.run(args);
      EXPECT_EQ(r.code, 3);
      EXPECT_EQ(r.err, "Error: Not a Talvor release pack: " + resolved + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // A path that does not exist is shown resolved, without the separator it was typed with.
  auto gone = m.run({"upload", "./packs/nope/", "--dry-run"});
  EXPECT_EQ(gone.code, 3);
  EXPECT_EQ(gone.err,
            "Error: Not a Talvor release pack: " + (fs::canonical(m.dir.path()) / "packs/nope").string() + "\n");
  write_file(m.dir / "nameless" / "release-manifest.json", R"({"version": "1"})");
  auto r = m.run({"upload", "nameless", "--ci"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Error: Pack is missing product or version metadata.\n");

  m.run({"auth", "logout"});
  fs::path pack = write_pack(m.dir.path());
  r = m.run({"upload", pack.string(), "--ci"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, std::string("Error: ") + kNotLoggedIn + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dashboard.requests().size(), 1u);  // the login's verification only
}

TEST(Upload, CiSendsTheSanitisedPayloadByteForByte) {
  Machine m;
  Dashboard dashboard;
  m.login(dashboard);
  fs::path pack = write_pack(m.dir.path());
  auto r = m.run({"upload", pack.string(), "--ci"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, notice(true, false) + "Metadata uploaded for release Café Portal 1.2.0.\n");
  EXPECT_EQ(r.err, "");
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Recorded& q = requests[1];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/cli/releases");
  EXPECT_EQ(q.body, kExpectedPayload);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(q.header("Accept"), "application/json");
  EXPECT_EQ(q.header("User-Agent"), user_agent());
  for (const char* never : {"/home/alice", "files-scanned", "FILE-LIST-MARKER", "private_keys", "src/old.py", "lodash",
                            "RAW-SBOM-MARKER", "RAW-REPORT-MARKER", "RAW-MD-MARKER", "stray", kToken}) {
    EXPECT_EQ(q.body.find(never), std::string::npos) << never;
  }
  EXPECT_EQ(r.out.find(kToken), std::string::npos);

  // --yes behaves the same; without a diff the file is not listed.
  fs::remove(pack / "release-diff.json");
  r = m.run({"upload", pack.string(), "-y"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, notice(false, false) + "Metadata uploaded for release Café Portal 1.2.0.\n");
  requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find(R"(, "diff_summary": null})"), std::string::npos);
}

TEST(Upload, EndpointContextsLeaveRedacted) {
  Machine m;
  Dashboard dashboard;
  m.login(dashboard);
  fs::path pack = write_pack(m.dir.path());
  write_file(pack / "external-endpoints.json",
             R"({"external_endpoints": [{"term": "https://", "file": "app.py", "line": 1, "context": )"
             R"("fetch('https://api.example.com/v1?access_token=abc123SECRET&page=2') password: hunter2"}]})");
  auto r = m.run({"upload", pack.string(), "--ci"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 2u);
  Json body = Json::parse(requests[1].body);
  EXPECT_EQ(body["endpoint_summary"]["external_endpoints"][0]["context"],
            "fetch('https://api.example.com/v1?access_token=[REDACTED]&page=2') password: [REDACTED]");
  EXPECT_EQ(requests[1].body.find("abc123SECRET"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("hunter2"), std::string::npos);
}

TEST(Upload, QuestionsAreAnsweredBeforeAnythingIsSent) {
  struct Case {
    std::optional<std::string> input;
    bool evidence;
    int code;
    std::string out_tail, err;
    size_t sent;  // requests after the login
  };
  const std::string q1 = "Upload these summaries to the dashboard? [y/N]: ";
  const std::string q2 = "Upload evidence-pack.pdf as an optional dashboard artifact? [y/N]: ";
  const std::string aborted = "Aborted: no answer. Nothing was uploaded.\n";
  const std::string uploaded = "Metadata uploaded for release Café Portal 1.2.0.\n";
  const Case cases[] = {
      {std::nullopt, false, 1, q1 + "\n", aborted, 0},
      {"", true, 1, q1 + "\n", aborted, 0},
      {"y\n", true, 1, q1 + q2 + "\n", aborted, 0},
      {"n\n", false, 0, q1 + "Upload cancelled.\n", "", 0},
      {"\n", true, 0, q1 + "Upload cancelled.\n", "", 0},
      {"y\nn\n", true, 0, q1 + q2 + "Evidence artifact upload cancelled. Metadata was not uploaded.\n", "", 0},
      {"maybe\nYES\n", false, 0, q1 + q1 + uploaded, "Error: invalid input; please answer y or n.\n", 1},
      {"Y\nyes\n", true, 0, q1 + q2 + uploaded + "Evidence artifact uploaded: evidence-pack.pdf (9 bytes).\n", "", 2},
  };
  for (const auto& c : cases) {
    Machine m;
    Dashboard dashboard;
    m.login(dashboard);
    fs::path pack = write_pack(m.dir.path());
    write_file(pack / "evidence-pack.pdf", "%PDF-tiny");
    std::vector<std::string> args{"upload", pack.string()};
    if (c.evidence) args.push_back("--upload-evidence");
    auto r = m.run(args, c.input);
    const std::string label = c.input.value_or("<closed>");
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, notice(true, c.evidence) + c.out_tail) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(dashboard.requests().size(), 1 + c.sent) << label;
  }
}

TEST(Upload, DashboardFailuresExitThree) {
  struct Case {
    std::string name;
    Handler handler;
    bool evidence;
    std::string out_tail, err;
  };
  auto fail_releases = [](int status, std::string body) {
    return [status, body](const Request& req, Response& res) {
      if (req.path == "/cli/releases") {
        res.status = status;
        if (!body.empty()) res.set_content(body, "text/plain");
        return;
      }
      healthy(req, res);
    };
  };
  const std::string uploaded = "Metadata uploaded for release Café Portal 1.2.0.\n";
  const Case cases[] = {
      {"500", fail_releases(500, "Internal error"), false, "",
       "Error: API request failed (500) /cli/releases: Internal error\n"},
      {"401 empty", fail_releases(401, ""), false, "", "Error: API request failed (401) /cli/releases: \n"},
      {"no release", fail_releases(200, R"({"product": {"name": "X"}})"), false, "",
       "Error: Invalid answer from API for /cli/releases: release is missing.\n"},
      {"artifact 413",
       [](const Request& req, Response& res) {
         if (req.path == "/cli/releases/42/artifacts") {
           res.status = 413;
           res.set_content(R"({"detail": "too large"})", "application/json");
           return;
         }
         healthy(req, res);
       },
       true, uploaded, "Error: API request failed (413) /cli/releases/42/artifacts: {\"detail\": \"too large\"}\n"},
  };
  for (const auto& c : cases) {
    Machine m;
    Dashboard good;
    m.login(good);
    fs::path pack = write_pack(m.dir.path());
    write_file(pack / "evidence-pack.pdf", "%PDF-tiny");
    Dashboard dashboard(c.handler);
    Json config = Json::parse(read_file(m.config()));
    config["api_url"] = dashboard.url();
    write_file(m.config(), config.dump());
    std::vector<std::string> args{"upload", pack.string(), "--ci"};
    if (c.evidence) args.push_back("--upload-evidence");
    auto r = m.run(args);
    EXPECT_EQ(r.code, 3) << c.name;
    EXPECT_EQ(r.out, notice(true, c.evidence) + c.out_tail) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  // Unreachable dashboard, and a PDF that is missing at upload time.
  Machine m;
  Dashboard dashboard;
  m.login(dashboard);
  fs::path pack = write_pack(m.dir.path());
  auto r = m.run({"upload", pack.string(), "--ci", "--upload-evidence"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, notice(true, true) + uploaded);
  EXPECT_EQ(r.err, "Error: Evidence PDF not found. Run: talvor export PACK_PATH --format pdf\n");
  EXPECT_EQ(dashboard.requests().size(), 2u);  // login and metadata; nothing for the artifact

  Json config = Json::parse(read_file(m.config()));
  const std::string gone = "http://127.0.0.1:" + std::to_string(closed_port());
  config["api_url"] = gone;
  write_file(m.config(), config.dump());
  r = m.run({"upload", pack.string(), "--ci"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("Error: Could not reach API at " + gone + "/cli/releases: ", 0), 0u) << r.err;
}

TEST(Upload, EvidencePdfTravelsAsBase64WithItsDigest) {
  for (const std::string& content : {std::string("%PDF-1.4\n\xe2\x82\xac\0\xff binary\n", 20), std::string()}) {
    Machine m;
    Dashboard dashboard([](const Request& req, Response& res) {
      if (req.path == "/cli/releases") {
        res.set_content(R"({"release": {"id": "rel_7", "version": "1.2.0"}, "product": {"name": "Café"}})",
                        "application/json");
      } else if (req.path == "/cli/releases/rel_7/artifacts") {
        res.set_content(R"({"filename": "evidence-pack.pdf", "size_bytes": 123})", "application/json");
      } else {
        healthy(req, res);
      }
    });
    m.login(dashboard);
    fs::path pack = write_pack(m.dir.path());
    write_file(pack / "evidence-pack.pdf", content);
    auto r = m.run({"upload", fs::relative(pack, m.dir.path()).string(), "--ci", "--upload-evidence"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, notice(true, true) +
                         "Metadata uploaded for release Café 1.2.0.\nEvidence artifact uploaded: evidence-pack.pdf "
                         "(123 bytes).\n");
    auto requests = dashboard.requests();
    ASSERT_EQ(requests.size(), 3u);
    const Recorded& q = requests[2];
    EXPECT_EQ(q.path, "/cli/releases/rel_7/artifacts");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    Json body = Json::parse(q.body);
    const std::string b64 = body["content_base64"];
    const std::string sha = body["checksum_sha256"];
    EXPECT_EQ(q.body, R"({"artifact_type": "evidence_pdf", "filename": "evidence-pack.pdf", )"
                      R"("content_type": "application/pdf", "content_base64": ")" +
                          b64 + R"(", "checksum_sha256": ")" + sha + R"(", "size_bytes": )" +
                          std::to_string(content.size()) + "}");
    EXPECT_EQ(base64_decode(b64), content);
    EXPECT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(sha, sha256_of(pack / "evidence-pack.pdf"));
  }
}

TEST(ApiRequest, JoinsUrlsAndSendsExactHeaders) {
  Dashboard dashboard([](const Request& req, Response& res) {
    if (req.path == "/api/v2/list") {
      res.set_content("[]", "application/json");
    } else {
      res.set_content(R"({"ok": true, "n": "\u00e9"})", "application/json");
    }
  });
  const talvor::upload::Credentials credentials{.api_url = dashboard.url() + "/api/v2///", .token = "abc"};
  Json body = Json::object();
  body["z"] = "é\"\n";
  body["a"] = Json::array({1, 2.5, nullptr});
  Json answer = talvor::upload::api_request(credentials, "POST", "/cli/x", body);
  EXPECT_EQ(answer, Json::parse(R"({"ok": true, "n": "é"})"));
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v2/cli/x");
  EXPECT_EQ(requests[0].body, R"({"z": "\u00e9\"\n", "a": [1, 2.5, null]})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has("Expect"));
  try {
    talvor::upload::api_request(credentials, "GET", "/list");
    ADD_FAILURE() << "a list answer was accepted";
  } catch (const talvor::upload::UploadError& e) {
    EXPECT_STREQ(e.what(), "Invalid answer from API for /list: expected a JSON object.");
  }
  // Header smuggling through the token is refused before anything is sent.
  const talvor::upload::Credentials smuggle{.api_url = dashboard.url(), .token = "abc\r\nX-Evil: 1"};
  EXPECT_THROW(talvor::upload::api_request(smuggle, "GET", "/cli/token/verify"), talvor::upload::UploadError);
  EXPECT_EQ(dashboard.requests().size(), 2u);
}

TEST(ApiRequest, VerifiesCertificatesOverHttps) {
  TempDir dir;
  const fs::path key = dir / "key.pem", cert = dir / "cert.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::atomic<int> hits = 0;
  Dashboard server(
      [&hits](const Request&, Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
      },
      Tls{cert, key});
  ASSERT_TRUE(server.valid());
  const std::string url = server.url();
  try {
    talvor::upload::verify_token({.api_url = url, .token = "abc"});
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const talvor::upload::UploadError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Could not reach API at " + url + "/cli/token/verify: ", 0), 0u) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  }
  EXPECT_EQ(hits, 0);
}

TEST(EndToEnd, PackExportAndUploadWithCi) {
  TempDir work;
  write_file(work / "shop" / "docker-compose.yml",
             "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n"
             "    environment:\n      - API_TOKEN=${API_TOKEN}\n");
  write_file(work / "shop" / "app.py",
             "# SOURCE-CODE-MARKER\nimport os\nURL = 'https://api.example.com/v1?token=s3cr3tvalue'\n");
  write_file(work / "shop" / ".env", "API_TOKEN=ENV-SECRET-MARKER\n");
  RunOptions options{.cwd = work.path(), .isolate_path = true};
  auto r =
      run_talvor({"pack", "shop", "--product", "Acme Portal", "--version", "1.2.0", "--output-root", "out"}, options);
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path pack = work / "out" / "release-pack-acme-portal-1.2.0";
  ASSERT_TRUE(fs::exists(pack / "release-manifest.json"));

  r = run_talvor({"export", pack.string(), "-f", "pdf"}, options);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string pdf = read_file(pack / "evidence-pack.pdf");
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);

  Dashboard dashboard;
  RunOptions env = options;
  env.env = {{"TALVOR_CONFIG_DIR", (work / "cfg").string()}};
  ASSERT_EQ(run_talvor({"auth", "login", "--token", kToken, "--api-url", dashboard.url()}, env).code, 0);
  r = run_talvor({"upload", pack.string(), "--ci", "--upload-evidence"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Metadata uploaded for release Acme Portal 1.2.0.\nEvidence artifact uploaded: "
                       "evidence-pack.pdf (" +
                       std::to_string(pdf.size()) + " bytes).\n"),
            std::string::npos)
      << r.out;
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/cli/releases");
  Json payload = Json::parse(requests[1].body);
  EXPECT_EQ(payload["product_name"], "Acme Portal");
  EXPECT_EQ(payload["product_slug"], "acme-portal");
  EXPECT_EQ(payload["version"], "1.2.0");
  EXPECT_EQ(payload["source"], "local");
  EXPECT_FALSE(payload["manifest"].contains("source_path"));
  EXPECT_EQ(payload.size(), 12u);
  for (const std::string& never :
       {work.path().string(), std::string("SOURCE-CODE-MARKER"), std::string("ENV-SECRET-MARKER"),
        std::string("s3cr3tvalue"), std::string("files-scanned"), std::string(kToken)}) {
    EXPECT_EQ(requests[1].body.find(never), std::string::npos) << never;
  }
  EXPECT_EQ(requests[2].path, "/cli/releases/42/artifacts");
  Json artifact = Json::parse(requests[2].body);
  EXPECT_EQ(base64_decode(artifact["content_base64"]), pdf);
  EXPECT_EQ(artifact["size_bytes"], pdf.size());
  EXPECT_EQ(artifact["checksum_sha256"], sha256_of(pack / "evidence-pack.pdf"));
}

// CI: the token and URL in the environment, no config file, nothing on argv.
TEST(TokenFromEnvironment, UploadAndStatusNeedNoConfig) {
  Machine m;
  Dashboard dashboard;
  fs::path pack = write_pack(m.dir.path());
  const std::map<std::string, std::optional<std::string>> env = {{"TALVOR_TOKEN", std::string(" ") + kToken + "\n"},
                                                                 {"TALVOR_API_URL", dashboard.url() + "/"}};
  auto r = m.run({"upload", pack.string(), "--ci"}, std::nullopt, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, notice(true, false) + "Metadata uploaded for release Café Portal 1.2.0.\n");
  EXPECT_EQ(r.err, "");
  r = m.run({"auth", "status"}, std::nullopt, env);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "API URL: " + dashboard.url() +
                       "/\nToken: from TALVOR_TOKEN\nOrganisation: org_9\nToken prefix: tv_ab\n"
                       "Scopes: releases:write, artifacts:write\n");
  auto requests = dashboard.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/cli/releases");
  EXPECT_EQ(requests[1].path, "/cli/token/verify");
  for (const auto& q : requests) EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(fs::exists(m.config_dir()));  // nothing written to the runner's disk
}

// A token from the environment with no URL anywhere is never sent to a
// guessed address, where any local user could be listening.
TEST(TokenFromEnvironment, NoApiUrlAnywhereIsRefused) {
  Machine m;
  fs::path pack = write_pack(m.dir.path());
  const std::string message =
      "TALVOR_TOKEN is set but no API URL is configured: set TALVOR_API_URL (or run talvor auth login --api-url URL).";
  const std::map<std::string, std::optional<std::string>> env = {{"TALVOR_TOKEN", kToken},
                                                                 {"TALVOR_API_URL", std::nullopt}};
  auto r = m.run({"upload", pack.string(), "--ci"}, std::nullopt, env);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  r = m.run({"auth", "status"}, std::nullopt, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Not authenticated: " + message + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(m.config_dir()));
}

TEST(TokenFromEnvironment, OptionThenEnvironmentThenConfig) {
  Machine m;
  Dashboard stored, from_env;
  m.login(stored);  // config: stored URL, kToken
  fs::path pack = write_pack(m.dir.path());
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    Dashboard* reached;
    std::string token;
  };
  const Case cases[] = {
      {"config only", {}, &stored, kToken},
      {"token from env, URL from config", {{"TALVOR_TOKEN", "env-token"}}, &stored, "env-token"},
      {"URL from env, token from config", {{"TALVOR_API_URL", from_env.url()}}, &from_env, kToken},
      {"both from env", {{"TALVOR_TOKEN", "env-token"}, {"TALVOR_API_URL", from_env.url()}}, &from_env, "env-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.reached->requests().size();
    auto r = m.run({"upload", pack.string(), "--ci"}, std::nullopt, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    auto requests = c.reached->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + c.token);
    EXPECT_EQ(r.out.find(c.token), std::string::npos);
  }
  // auth login: --api-url over TALVOR_API_URL over the default.
  auto r = m.run({"auth", "login", "--token", "t2"}, std::nullopt, {{"TALVOR_API_URL", from_env.url()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Logged in to " + from_env.url());
  r = m.run({"auth", "login", "--token", "t3", "--api-url", stored.url()}, std::nullopt,
            {{"TALVOR_API_URL", from_env.url()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Logged in to " + stored.url());
  EXPECT_EQ(stored.requests().back().header("Authorization"), "Bearer t3");
}

TEST(TokenFromEnvironment, EmptyOrBrokenValuesFailClearly) {
  Machine m;
  Dashboard dashboard;
  m.login(dashboard);
  fs::path pack = write_pack(m.dir.path());
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  const Case cases[] = {
      {{{"TALVOR_TOKEN", ""}}, "No token in TALVOR_TOKEN."},
      {{{"TALVOR_TOKEN", " \n\t"}}, "No token in TALVOR_TOKEN."},
      {{{"TALVOR_TOKEN", "a\nb"}}, "The token in TALVOR_TOKEN is not one line of text."},
      {{{"TALVOR_API_URL", ""}}, "TALVOR_API_URL is set but empty."},
  };
  const std::size_t before = dashboard.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = m.run({"upload", pack.string(), "--ci"}, std::nullopt, c.env);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    r = m.run({"auth", "status"}, std::nullopt, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Not authenticated: " + c.message + "\n");
  }
  EXPECT_EQ(dashboard.requests().size(), before);  // a config token is never used instead
}

TEST(AuthLogin, WithTokenReadsOneLineFromStandardInput) {
  Machine m;
  Dashboard dashboard;
  auto r = m.run({"auth", "login", "--with-token", "--api-url", dashboard.url()},
                 std::string("  ") + kToken + " \r\nsecond line\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(m.config()))["token"], kToken);
  EXPECT_EQ(dashboard.requests().back().header("Authorization"), std::string("Bearer ") + kToken);

  const std::string stored = read_file(m.config());
  for (const char* input : {"", "\n", "   \n"}) {
    r = m.run({"auth", "login", "--with-token", "--api-url", dashboard.url()}, std::string(input));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: No token in standard input.\n");
  }
  r = m.run({"auth", "login", "--with-token", "--api-url", dashboard.url()});  // closed input
  EXPECT_EQ(r.err, "Error: No token in standard input.\n");
  EXPECT_EQ(read_file(m.config()), stored);
  // Exactly one of the two forms.
  r = m.run({"auth", "login", "--with-token", "--token", "x", "--api-url", dashboard.url()}, std::string("y\n"));
  EXPECT_EQ(r.code, 2);
  r = m.run({"auth", "login", "--api-url", dashboard.url()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error: auth login needs a token: pass it on standard input with --with-token, or set TALVOR_TOKEN and "
            "skip the login.\n");
  EXPECT_EQ(read_file(m.config()), stored);
}

}  // namespace upload_test
