// Fault tests of scans over a project written by someone else: what it holds
// must not leak into the pack, hang the scan, balloon its memory, make the
// evidence lie, or run anything of its own. Every run has a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/bounded_run.hpp"
#include "support/support.hpp"

namespace untrusted_project_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

std::vector<std::string> scan_args(const fs::path& project, const fs::path& out) {
  return {"scan", project.string(), "-p", "P", "-v", "1", "-o", out.string()};
}

void make_executable(const fs::path& p, const std::string& text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

// Every file below dir, concatenated: what a pack would carry away.
std::string everything_in(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += read_file(e.path());
  }
  return all;
}

}  // namespace

// Compose `image:` values reach syft as its first argument: only references
// of the image syntax pass, names that syft would read as a source scheme
// are qualified, an image named by many services is scanned once, and every
// service gets its own document.
TEST(UntrustedProject, ImageReferencesAreCheckedAndScannedOnce) {
  TempDir dir;
  std::string compose = "services:\n";
  const char* refused[] = {"dir:/root",
                           "--config=evil.yaml",
                           "registry:attacker.example.net:5000/x",
                           "file:/etc/shadow",
                           "'nginx latest'",
                           "/root",
                           "../../../../home",
                           "~/.ssh",
                           "./backup.tar",
                           "Nginx:1"};
  const int n_refused = static_cast<int>(std::size(refused));
  for (int i = 0; i < n_refused; ++i) compose += "  bad" + std::to_string(i) + ":\n    image: " + refused[i] + "\n";
  const std::pair<const char*, const char*> qualified[] = {{"registry:2", "docker.io/library/registry:2"},
                                                           {"docker:dind", "docker.io/library/docker:dind"},
                                                           {"containerd:x", "docker.io/library/containerd:x"}};
  for (const auto& [image, source] : qualified)
    compose += "  q-" + std::string(image).substr(0, 4) + ":\n    image: " + image + "\n";
  for (int i = 0; i < 2000; ++i) compose += "  web" + std::to_string(i) + ":\n    image: nginx:1.25\n";
  write_file(dir / "proj/compose.yml", compose);
  Bounded r = run_bounded(scan_args(dir / "proj", dir / "out"),
                          {.env = {{"FAKE_SYFT_LOG", (dir / "syft.log").string()}}, .deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << r.describe();

  std::vector<std::string> sources;
  std::ifstream log(dir / "syft.log");
  for (std::string line; std::getline(log, line);) {
    auto first = line.find('\t');
    sources.push_back(line.substr(first + 1, line.find('\t', first + 1) - first - 1));
  }
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_TRUE(sources[0].starts_with("dir:" + fs::canonical(dir / "proj").string())) << sources[0];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sources[1 + i], qualified[i].second);
  EXPECT_EQ(sources[4], "nginx:1.25");

  Json images = load(dir / "out/sbom/sbom-summary.json")["image_summaries"];
  ASSERT_EQ(images.size(), 2000u + n_refused + 3);
  for (int i = 0; i < n_refused; ++i) {
    EXPECT_EQ(images[i]["status"], "failed") << refused[i];
    EXPECT_TRUE(images[i]["error"].get<std::string>().starts_with("Image reference not scanned: ")) << refused[i];
    EXPECT_EQ(images[i]["error"].get<std::string>().find('\n'), std::string::npos) << refused[i];
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(images[n_refused + i]["image"], qualified[i].first);  // the documents keep what the project wrote
    EXPECT_EQ(images[n_refused + i]["status"], "ok");
  }
  const Json& web0 = images[n_refused + 3];
  const Json& last = images[images.size() - 1];
  EXPECT_EQ(web0["service"], "web0");
  EXPECT_EQ(last["service"], "web1999");
  EXPECT_EQ(last["status"], "ok");
  EXPECT_EQ(last["total_components"], web0["total_components"]);
  EXPECT_EQ(last["sbom_file"], "sbom/images/web1999-nginx-1.25.cyclonedx.json");
  EXPECT_EQ(read_file(dir / "out" / last["sbom_file"].get<std::string>()),
            read_file(dir / "out" / web0["sbom_file"].get<std::string>()));
}

// syft, grype and docker get the environment without the run's secrets:
// the token, the signing key and anything named like a credential, except
// the tools' own settings. The stand-ins write what they were given.
TEST(UntrustedProject, ToolsNeverSeeTheRunsSecrets) {
  struct Variable {
    const char* name;
    bool reaches_tools;
  };
  const Variable variables[] = {
      {"TALVOR_TOKEN", false},
      {"TALVOR_SIGNING_KEY", false},
      {"TALVOR_SIGNING_KEY_FILE", false},
      {"GITHUB_TOKEN", false},
      {"GH_TOKEN", false},
      {"AWS_SECRET_ACCESS_KEY", false},
      {"DB_PASSWORD", false},
      {"app_secret", false},
      {"Npm_Token", false},
      {"SYFT_REGISTRY_AUTH_PASSWORD", true},
      {"GRYPE_DB_AUTH_TOKEN", true},
      {"HTTPS_PROXY", true},
      {"no_proxy", true},
      {"DOCKER_CONFIG", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"TOKEN_COUNT", true},
      {"KEYBOARD", true},
  };
  TempDir dir;
  write_file(dir / "proj/compose.yml", "services:\n  web:\n    image: nginx:1.25\n");
  Bounds bounds{.deadline_seconds = 60};
  for (const auto& v : variables) bounds.env[v.name] = std::string("value-of-") + v.name;
  for (const char* tool : {"SYFT", "GRYPE", "DOCKER"}) {
    bounds.env[std::string("FAKE_") + tool + "_ENV_LOG"] = (dir / (std::string(tool) + ".env")).string();
  }
  Bounded scan = run_bounded(scan_args(dir / "proj", dir / "out"), bounds);
  ASSERT_EQ(scan.code, 0) << scan.describe();
  Bounded doctor = run_bounded({"doctor"}, bounds);
  ASSERT_TRUE(doctor.code == 0 || doctor.code == 1) << doctor.describe();

  for (const char* tool : {"SYFT", "GRYPE", "DOCKER"}) {
    const std::string env = read_file(dir / (std::string(tool) + ".env"));
    ASSERT_NE(env.find("export PATH="), std::string::npos) << tool << " left no environment";
    for (const auto& v : variables) {
      const bool seen = env.find(std::string("export ") + v.name + "='value-of-" + v.name + "'") != std::string::npos;
      EXPECT_EQ(seen, v.reaches_tools) << tool << " " << v.name;
    }
  }
  // syft ran three times (the project, the image, doctor's version probe);
  // each run got the same filtered environment.
  const std::string syft_env = read_file(dir / "SYFT.env");
  std::size_t runs = 0;
  for (auto at = syft_env.find("export PATH="); at != std::string::npos; at = syft_env.find("export PATH=", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u);
}

// A .talvorignore of 10,000 patterns over 10,000 files: compiled once, the
// common shapes looked up together, so the scan stays quick; each excluded
// file still names the first pattern, in file order, that matches it.
TEST(UntrustedProject, TenThousandIgnorePatternsOverTenThousandFiles) {
  TempDir dir;
  const fs::path project = dir / "proj";
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/d%02d/f%05d.py", i % 100, i);
    write_file(project / name, "x = 1\n");
  }
  write_file(project / "docs/guide.md", "guide\n");
  // Four shapes that match nothing (literal, suffix, prefix, other), with
  // matching patterns at known places.
  std::map<int, std::string> matching = {
      {100, "*f00042.py"}, {5000, "src/d07"}, {6000, "*.md"}, {7000, "src/d1?/f*.py"}, {8000, "src/d0*"}};
  std::string ignore;
  for (int i = 0; i < 10000; ++i) {
    if (auto it = matching.find(i); it != matching.end()) {
      ignore += it->second + "\n";
      continue;
    }
    const std::string n = std::to_string(i);
    const std::string shapes[] = {"nomatch-" + n, "*.x" + n, "gen-" + n + "/**", "d" + n + "/?" + n + "*.zz"};
    ignore += shapes[i % 4] + "\n";
  }
  write_file(project / ".talvorignore", ignore);
  Bounded r = run_bounded(scan_args(project, dir / "out"),
                          {.env = {{"PATH", "/usr/bin:/bin"}}, .deadline_seconds = 120, .memory_limit = 1ull << 30});
  ASSERT_EQ(r.code, 0) << r.describe();

  std::map<std::string, int> by_pattern;
  const Json excluded = load(dir / "out/excluded-files.json");
  for (const auto& e : excluded["excluded_files"]) {
    ++by_pattern[e["pattern"].get<std::string>()];
  }
  // f00042 lies in d42; d07 goes to the earlier literal, the rest of d0x to the prefix.
  EXPECT_EQ(by_pattern,
            (std::map<std::string, int>{
                {"*f00042.py", 1}, {"src/d07", 100}, {"*.md", 1}, {"src/d1?/f*.py", 1000}, {"src/d0*", 900}}));
}

// Credentials in endpoint lines and in tool error texts never reach the
// pack's documents or README.
TEST(UntrustedProject, CredentialsAreRedactedInThePack) {
  TempDir dir;
  const std::string gh = "ghp_" + std::string(36, 'Q');
  write_file(dir / "proj/app.js",
             "fetch('https://api.shop.example/v1', {headers: {Authorization: 'Bearer sk_live_SECRETsecret42'}})\n"
             "const db = 'https://admin:hunter2@db.internal:5432/app'\n"
             "run(\"printf 'machine github.com login ci password " +
                 gh + "' > ~/.netrc; curl https://github.com\")\n");
  const std::string syft_error = "pull https://bob:pw12345@registry.example.net denied, token " + gh;
  Bounded r = run_bounded({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()},
                          {.env = {{"FAKE_SYFT_EXIT", "1"}, {"FAKE_SYFT_STDERR", syft_error}}, .deadline_seconds = 60});
  ASSERT_EQ(r.code, 0) << r.describe();
  const fs::path pack = dir / "release-pack-p-1";
  std::string all = everything_in(pack);
  for (const std::string leak : {"sk_live_SECRET", "hunter2", "pw12345", gh.c_str()}) {
    EXPECT_EQ(all.find(leak), std::string::npos) << leak;
  }
  std::string readme = read_file(pack / "README.md");
  EXPECT_NE(readme.find("Authorization: 'Bearer [REDACTED]'"), std::string::npos) << readme;
  EXPECT_NE(readme.find("https://admin:[REDACTED]@db.internal"), std::string::npos) << readme;
  EXPECT_EQ(load(pack / "release-manifest.json")["sbom"]["error"],
            "pull https://bob:[REDACTED]@registry.example.net denied, token [REDACTED]\n");
}

// One megabyte of compose text whose aliases repeat a long string: the
// expansion is refused by its size in bytes, not built.
TEST(UntrustedProject, ComposeAliasesCannotBalloon) {
  TempDir dir;
  std::string compose = "x-big: &big \"" + std::string(900 * 1024, 'a') + "\"\nservices:\n";
  for (int i = 0; i < 4000; ++i) {
    compose += "  s" + std::to_string(i) + ":\n    image: *big\n";
  }
  write_file(dir / "proj/compose.yml", compose);
  write_file(dir / "proj/ok/compose.yml", "services:\n  web:\n    image: nginx\n    ports: [\"80:80\"]\n");
  Bounded r = run_bounded(scan_args(dir / "proj", dir / "out"),
                          {.env = {{"PATH", "/usr/bin:/bin"}}, .deadline_seconds = 60, .memory_limit = 2ull << 30});
  ASSERT_EQ(r.code, 0) << r.describe();
  EXPECT_LT(r.peak_kib, 256 * 1024) << r.describe();
  EXPECT_LT(fs::file_size(dir / "out/services.json"), 64u * 1024);
  Json services = load(dir / "out/services.json")["services"];
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["source"], "ok/compose.yml");
}

// The endpoint search holds about one block besides the text: a file of
// newlines must not cost an entry per line.
TEST(UntrustedProject, EndpointSearchMemoryStaysNearTheFileSize) {
  TempDir dir;
  const std::size_t size = 96u << 20;
  fs::create_directories(dir / "proj");
  {
    std::ofstream f(dir / "proj/lines.js", std::ios::binary);
    std::string block(1 << 20, '\n');
    for (std::size_t i = 0; i < size / block.size(); ++i) f << block;
    f << "const url = 'https://last.example';\n";
  }
  Bounded r = run_bounded(scan_args(dir / "proj", dir / "out"),
                          {.env = {{"PATH", "/usr/bin:/bin"}}, .deadline_seconds = 120, .memory_limit = 4ull << 30});
  ASSERT_EQ(r.code, 0) << r.describe();
  EXPECT_LT(r.peak_kib, static_cast<long>(2 * size / 1024)) << r.describe();
  Json endpoints = load(dir / "out/external-endpoints.json")["external_endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0]["line"], size + 1);
}

// A compose file using compose's own !reset keeps its other services: a
// published SSH port must not vanish from the evidence.
TEST(UntrustedProject, ComposeResetTagKeepsTheFile) {
  TempDir dir;
  write_file(dir / "proj/compose.yml",
             "x-base: &base\n  image: app:1\n  ports: [\"8080:80\"]\n"
             "services:\n"
             "  ssh:\n    image: sshd:9\n    ports: [\"0.0.0.0:22:22\"]\n"
             "  app:\n    <<: *base\n    ports: !reset []\n    develop: !reset null\n"
             "  admin:\n    <<: *base\n    ports: !override [\"9443:443\"]\n");
  Bounded r = run_bounded(scan_args(dir / "proj", dir / "out"), {.env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(r.code, 0) << r.describe();
  std::vector<std::string> ports;
  const Json records = load(dir / "out/ports.json")["ports"];
  for (const auto& p : records) {
    ports.push_back(p["service"].get<std::string>() + " " + p["mapping"].get<std::string>());
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"ssh 0.0.0.0:22:22", "admin 9443:443"}));
  EXPECT_EQ(load(dir / "out/scan-summary.json")["counts"]["services"], 3);
}

// Nothing of the project runs: a ./syft in the working directory (an empty
// PATH entry) is never started.
TEST(UntrustedProject, EmptyPathEntriesDoNotRunTheProjectsPrograms) {
  TempDir dir;
  write_file(dir / "proj/app.js", "x = 1\n");
  for (const char* tool : {"syft", "grype"}) {
    make_executable(dir / "proj" / tool, "#!/bin/sh\ntouch \"" + (dir / "ran").string() + "\"\n");
  }
  for (const char* search : {":/usr/bin:/bin", "/usr/bin:/bin:", "/usr/bin::/bin", ".:/usr/bin:/bin"}) {
    Bounded r = run_bounded(scan_args(dir / "proj", dir / "out"),
                            {.env = {{"PATH", search}}, .cwd = dir / "proj", .deadline_seconds = 60});
    ASSERT_EQ(r.code, 0) << search << r.describe();
    EXPECT_FALSE(fs::exists(dir / "ran")) << search;
    EXPECT_EQ(load(dir / "out/release-manifest.json")["sbom"]["status"], "manifest_only") << search;
  }
}

// A syft that leaves a helper holding its output pipes has still finished:
// its run is not a time-out, and the helper does not outlive the scan.
TEST(UntrustedProject, DetachedHelperNeitherHoldsTheScanNorSurvivesIt) {
  TempDir dir, bin;
  write_file(dir / "proj/app.js", "x = 1\n");
  const fs::path pid_file = dir / "helper.pid";
  make_executable(
      bin / "syft",
      "#!/bin/sh\n"
      "sleep 300 &\n"
      "echo $! > '" +
          pid_file.string() +
          "'\n"
          "for a in \"$@\"; do case $a in cyclonedx-json=*) echo '{\"components\": []}' > \"${a#*=}\";; esac; done\n"
          "exit 0\n");
  Bounded r =
      run_bounded(scan_args(dir / "proj", dir / "out"),
                  {.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"TALVOR_TOOL_TIMEOUT_SECONDS", "60"}},
                   .deadline_seconds = 50});
  ASSERT_EQ(r.code, 0) << r.describe();
  EXPECT_LT(r.seconds, 30) << r.describe();
  Json manifest = load(dir / "out/release-manifest.json");
  EXPECT_EQ(manifest["sbom"]["status"], "ok");
  EXPECT_EQ(manifest["sbom"]["error"], nullptr);
  pid_t helper = std::stoi(read_file(pid_file));
  // Gone, or a zombie waiting for its reaper.
  auto dead = [helper] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead();
    if (!gone) ::usleep(20000);
  }
  if (!gone) ::kill(helper, SIGKILL);
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the scan";
}

// A scan whose output directory lies inside the project never reads its own
// earlier output: five runs give the same inventory.
TEST(UntrustedProject, RepeatedScansIntoTheProjectDoNotReadTheirOwnOutput) {
  TempDir dir;
  write_file(dir / "proj/app.js", "fetch('https://api.shop.example/v1?token=abc')\nconst u = '${API_URL}'\n");
  write_file(dir / "proj/compose.yml", "services:\n  web:\n    image: nginx\n    ports: [\"80:80\"]\n");
  for (const fs::path& out : {dir / "proj/evidence", dir / "proj"}) {
    fs::remove_all(dir / "proj/evidence");
    fs::remove(dir / "syft.log");
    for (int run = 0; run < 3; ++run) {
      Bounded r = run_bounded(scan_args(dir / "proj", out), {.env = {{"FAKE_SYFT_LOG", (dir / "syft.log").string()}}});
      ASSERT_EQ(r.code, 0) << r.describe();
      Json counts = load(out / "scan-summary.json")["counts"];
      SCOPED_TRACE(out.string() + " run " + std::to_string(run));
      EXPECT_EQ(counts["external_endpoints"], 1);
      EXPECT_EQ(counts["environment_variables"], 1);
      EXPECT_EQ(counts["services"], 1);
      EXPECT_EQ(load(out / "files-scanned.json")["text_files_scanned"], Json::array({"app.js", "compose.yml"}));
    }
    // The tools walk the project themselves and are told to leave it out.
    bool excluded = read_file(dir / "syft.log").find("\t--exclude\t./evidence/**\t") != std::string::npos;
    EXPECT_EQ(excluded, out == dir / "proj/evidence");
  }
}

// Exclusion patterns match in O(path x pattern) at worst, never
// exponentially; patterns longer than a path cost next to nothing on it.
TEST(UntrustedProject, PathologicalIgnorePatternsStayCheap) {
  TempDir dir;
  std::string ignore;
  std::string many_stars, few_stars;
  for (int k = 0; k < 1000; ++k) many_stars += "*a";
  for (int k = 0; k < 12; ++k) few_stars += "*a";
  for (int i = 0; i < 20; ++i) {
    ignore += "*" + std::string(4000, 'a') + "b\n";  // longer than any path
    ignore += many_stars + "*b\n";
    ignore += few_stars + "*b*\n";  // backtracks over every run of a's: exponential if done naively
  }
  write_file(dir / "proj/.talvorignore", ignore);
  for (int i = 0; i < 3000; ++i) {
    write_file(dir / "proj" / ("d" + std::to_string(i % 30)) / (std::string(120, 'a') + std::to_string(i) + ".js"),
               "x\n");
  }
  Bounded r =
      run_bounded(scan_args(dir / "proj", dir / "out"), {.env = {{"PATH", "/usr/bin:/bin"}}, .deadline_seconds = 60});
  ASSERT_EQ(r.code, 0) << r.describe();
  EXPECT_EQ(load(dir / "out/files-scanned.json")["text_files_scanned"].size(), 3000u);
}

}  // namespace untrusted_project_test
