#include "scanner/sbom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/json.hpp"
#include "scanner/collect.hpp"
#include "support/support.hpp"

namespace talvor {
namespace {

using core::Json;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(Sbom, PurlEcosystem) {
  struct Case {
    const char* component;
    const char* ecosystem;
  } cases[] = {
      {R"({"purl": "pkg:pypi/flask@2.0", "type": "library"})", "pypi"},
      {R"({"purl": "pkg:golang", "type": "library"})", "golang"},
      {R"({"purl": "pkg:/x", "type": "library"})", "unknown"},
      {R"({"purl": "https://x/y", "type": "file"})", "file"},
      {R"({"purl": 5, "type": "operating-system"})", "operating-system"},
      {R"({"purl": null})", "unknown"},
      {R"({"type": ""})", "unknown"},
      {R"({})", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::purl_ecosystem(Json::parse(c.component)), c.ecosystem) << c.component;
}

TEST(Sbom, LicenseNames) {
  Json component = Json::parse(R"({"licenses": [
      {"license": {"id": "MIT", "name": "ignored"}},
      {"license": {"id": "", "name": "Custom"}},
      {"license": {"name": 42}},
      {"license": {}},
      {"expression": "Apache-2.0 OR MIT"},
      {"license": "not-an-object", "expression": "BSD-3-Clause"},
      "not-an-object",
      {"license": {"id": "MIT"}}]})");
  EXPECT_EQ(scanner::license_names(component),
            (std::vector<std::string>{"MIT", "Custom", "42", "Apache-2.0 OR MIT", "BSD-3-Clause", "MIT"}));
  EXPECT_TRUE(scanner::license_names(Json::parse(R"({"licenses": {"id": "MIT"}})")).empty());
}

TEST(Sbom, SummaryCountsEcosystemsAndLicences) {
  TempDir dir;
  write_file(dir / "bom.json", R"({"components": [
      {"name": "a", "version": "1", "type": "library", "purl": "pkg:npm/a@1"},
      {"name": "b", "type": "library", "purl": "pkg:npm/b@2", "licenses": [{"license": {"id": "MIT"}}, {"expression": "ISC"}]},
      {"version": "3"},
      "skipped",
      {"name": "c", "type": "file", "licenses": [{"license": {"name": "MIT"}}]}],
    "metadata": {"component": {"name": "not read"}}})");
  Json s = scanner::summarize_cyclonedx(dir / "bom.json", "ok");
  EXPECT_EQ(
      core::json_compact(s),
      R"({"components": [)"
      R"({"ecosystem": "npm", "licences": [], "name": "a", "purl": "pkg:npm/a@1", "type": "library", "version": "1"}, )"
      R"({"ecosystem": "npm", "licences": ["MIT", "ISC"], "name": "b", "purl": "pkg:npm/b@2", "type": "library", "version": null}, )"
      R"({"ecosystem": "unknown", "licences": [], "name": null, "purl": null, "type": null, "version": "3"}, )"
      R"({"ecosystem": "file", "licences": ["MIT"], "name": "c", "purl": null, "type": "file", "version": null}], )"
      R"("ecosystem_counts": {"file": 1, "npm": 2, "unknown": 1}, "error": null, "image_summaries": [], )"
      R"("licence_counts": {"ISC": 1, "MIT": 2, "unknown": 2}, "status": "ok", "total_components": 4})");
}

TEST(Sbom, SummaryOfMissingEmptyAndUnparsableOutput) {
  TempDir dir;
  write_file(dir / "empty.json", "");
  write_file(dir / "garbage.json", "not json {");
  write_file(dir / "empty-object.json", "{}");
  write_file(dir / "empty-array.json", "[]");
  write_file(dir / "array.json", "[1, 2]");
  write_file(dir / "number.json", "7");
  write_file(dir / "no-components.json", R"({"bomFormat": "CycloneDX", "components": {"a": 1}})");
  const std::string missing = "CycloneDX output was missing or empty.";
  const std::string unparsable = "CycloneDX output could not be parsed.";
  struct Case {
    const char* file;
    const char* status_in;
    std::optional<std::string> error_in;
    const char* status;
    Json error;
  } cases[] = {
      {"absent.json", "ok", std::nullopt, "ok", missing},
      {"absent.json", "failed", "boom\n", "failed", "boom\n"},
      {"empty.json", "ok", "", "ok", missing},
      {"garbage.json", "ok", std::nullopt, "failed", unparsable},
      {"garbage.json", "failed", "syft crashed", "failed", "syft crashed"},
      {"empty-object.json", "ok", std::nullopt, "failed", unparsable},
      {"empty-array.json", "ok", std::nullopt, "failed", unparsable},
      {"array.json", "ok", std::nullopt, "failed", unparsable},
      {"number.json", "ok", std::nullopt, "failed", unparsable},
      {"no-components.json", "ok", std::nullopt, "ok", nullptr},
  };
  Json images = Json::array({Json{{"service", "web"}}});
  for (const auto& c : cases) {
    Json s = scanner::summarize_cyclonedx(dir / c.file, c.status_in, c.error_in, images);
    EXPECT_EQ(s["status"], c.status) << c.file;
    EXPECT_EQ(s["error"], c.error) << c.file;
    EXPECT_EQ(s["total_components"], 0) << c.file;
    EXPECT_EQ(s["ecosystem_counts"], Json::object()) << c.file;
    EXPECT_EQ(s["licence_counts"], Json::object()) << c.file;
    EXPECT_EQ(s["image_summaries"], images) << c.file;
  }
}

// Every real document summarises without error; expected numbers were
// worked out separately with a short python3 script over the same files.
TEST(Sbom, CorpusDocuments) {
  const fs::path corpus = test::corpus_dir() / "cyclonedx";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  std::size_t documents = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    Json s = scanner::summarize_cyclonedx(entry.path(), "ok");
    long long ecosystems = 0;
    for (const auto& [k, v] : s["ecosystem_counts"].items()) ecosystems += v.get<long long>();
    EXPECT_EQ(ecosystems, s["total_components"].get<long long>()) << entry.path();
    EXPECT_EQ(s["components"].size(), s["total_components"].get<std::size_t>()) << entry.path();
    ++documents;
  }
  EXPECT_EQ(documents, 21u);

  struct Expected {
    const char* file;
    long long total;
    std::map<std::string, long long> ecosystems;
    long long licence_sum, unknown_licences, mit;
  } expected[] = {
      {"CycloneDX__bom-examples__SBOM__juice-shop__via_npm__bare__bom.1.4.json", 837, {{"npm", 837}}, 843, 9, 704},
      {"CycloneDX__bom-examples__SBOM__keycloak-10.0.2__bom.json", 903, {{"maven", 903}}, 1028, 30, 9},
      {"krol3__vuln-python-sample__syft-sbom.json",
       3463,
       {{"application", 12}, {"deb", 120}, {"file", 3317}, {"generic", 1}, {"operating-system", 1}, {"pypi", 12}},
       4140,
       3332,
       17},
      {"ortelius__ms-sbom-export__sbom.cyclonedx.json",
       326,
       {{"operating-system", 1}, {"pypi", 184}, {"rpm", 141}},
       332,
       1,
       118},
      {"CycloneDX__bom-examples__VEX__CISA-Use-Cases__Case-2__vex.json", 0, {}, 0, 0, 0},
  };
  for (const auto& e : expected) {
    Json s = scanner::summarize_cyclonedx(corpus / e.file, "ok");
    EXPECT_EQ(s["status"], "ok") << e.file;
    EXPECT_EQ(s["total_components"], e.total) << e.file;
    std::map<std::string, long long> ecosystems;
    for (const auto& [k, v] : s["ecosystem_counts"].items()) ecosystems[k] = v.get<long long>();
    EXPECT_EQ(ecosystems, e.ecosystems) << e.file;
    long long sum = 0;
    for (const auto& [k, v] : s["licence_counts"].items()) sum += v.get<long long>();
    EXPECT_EQ(sum, e.licence_sum) << e.file;
    EXPECT_EQ(s["licence_counts"].value("unknown", 0LL), e.unknown_licences) << e.file;
    EXPECT_EQ(s["licence_counts"].value("MIT", 0LL), e.mit) << e.file;
  }
  // A historical document that is not valid JSON.
  Json broken =
      scanner::summarize_cyclonedx(corpus / "devops-kung-fu__hookz@ab6514ce__sbom__hookz.cyclonedx.json", "ok");
  EXPECT_EQ(broken["status"], "failed");
  EXPECT_EQ(broken["error"], "CycloneDX output could not be parsed.");
}

Json component_pairs(const Json& components) {
  Json out = Json::array();
  for (const auto& c : components) out.push_back(Json::array({c["source"], c["name"], c["version"], c["purl"]}));
  return out;
}

TEST(Sbom, ManifestComponentsFromRequirements) {
  TempDir dir;
  const fs::path manifests = test::corpus_dir() / "manifests";
  write_file(
      dir / "requirements.txt",
      test::read_file(manifests / "anchore__syft__syft__pkg__cataloger__python__testdata__requires__requirements.txt"));
  // The fixture's odd lines, as the line rule reads them.
  const std::vector<std::pair<std::string, std::string>> expected = {{"flask", "4.0.0"},
                                                                     {"urllib3", "=1.26.20"},
                                                                     {"sqlalchemy", "1.0.0,"},
                                                                     {"foo", "1.0.0"},
                                                                     {"bar", "1.0.0,"},
                                                                     {"SomeProject", "5.4"},
                                                                     {"dots-._allowed", "1.0.0"},
                                                                     {"coverage", "!="},
                                                                     {"numpyNew", ""},
                                                                     {"numpy", "3.4.1"},
                                                                     {"Mopidy-Dirble", "1.1"},
                                                                     {"argh", "0.26.2"},
                                                                     {"argh", "0.26.3"},
                                                                     {"celery", "[redis,"},
                                                                     {"requests", "[security]"},
                                                                     {"GithubSampleProject", "3.7.1"},
                                                                     {"FrIeNdLy-_-bArD", "1.0.0"},
                                                                     {"local-version", "1.2.3+gcr.2"}};
  Json components = scanner::manifest_components(scanner::collect_files(dir.path()).kept);
  ASSERT_EQ(components.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(components[i]["name"], expected[i].first) << i;
    EXPECT_EQ(components[i]["version"], expected[i].second) << i;
  }
  EXPECT_EQ(core::json_compact(components[0]),
            R"({"detection": "manifest_only", "ecosystem": "python", "licences": [], "name": "flask", )"
            R"("purl": "pkg:pypi/flask@4.0.0", "source": "requirements.txt", "type": "library", "version": "4.0.0"})");
  EXPECT_TRUE(components[8]["purl"].is_null());  // numpyNew: no version, no package URL

  // A hash-pinned file: continuation lines are options, not packages.
  TempDir pinned;
  write_file(pinned / "requirements.txt",
             test::read_file(manifests / "open-telemetry__opentelemetry-demo__src__recommendation__requirements.txt"));
  Json pins = scanner::manifest_components(scanner::collect_files(pinned.path()).kept);
  EXPECT_EQ(pins.size(), 28u);
  for (const auto& c : pins) EXPECT_FALSE(c["name"].get<std::string>().starts_with("-")) << c["name"];
}

TEST(Sbom, ManifestComponentsOrderRulesAndDeduplication) {
  TempDir dir;
  write_file(dir / "package.json",
             R"({"name": "shop", "dependencies": {"@scope/ui": "^1.2.3", "num": 1, "nul": null, "flag": true},
                 "devDependencies": {"jest": "29"}, "peerDependencies": {"react": "18"}})");
  write_file(dir / "api" / "requirements.txt",
             "Flask\ndjango==4.2 ; python_version >= '3.10'\npkg==1.0 # pinned\n==1.0\n# comment\n\n"
             "-r base.txt\nuvicorn[standard]==0.29\nFlask\n");
  write_file(dir / "requirements.txt", "Flask\n");
  write_file(dir / "broken" / "package.json", "{not json");
  write_file(dir / "list" / "package.json", R"([{"dependencies": {"x": "1"}}])");
  write_file(dir / "sections" / "package.json", R"({"dependencies": ["x"], "devDependencies": "y"})");
  write_file(dir / "node_modules" / "dep" / "package.json", R"({"dependencies": {"skipped": "1"}})");
  write_file(dir / "vendored" / "requirements.txt", "excluded==1\n");
  write_file(dir / "secrets" / "requirements.txt", "sensitive==1\n");

  Json components =
      scanner::manifest_components(scanner::collect_files(dir.path(), {"vendored/**", "secrets/**"}).kept);
  Json expected = Json::parse(R"([
      ["api/requirements.txt", "Flask", "", null],
      ["api/requirements.txt", "django", "4.2", "pkg:pypi/django@4.2"],
      ["api/requirements.txt", "pkg", "1.0", "pkg:pypi/pkg@1.0"],
      ["api/requirements.txt", "uvicorn", "[standard]==0.29", "pkg:pypi/uvicorn@[standard]==0.29"],
      ["requirements.txt", "Flask", "", null],
      ["package.json", "@scope/ui", "^1.2.3", "pkg:npm/@scope/ui@^1.2.3"],
      ["package.json", "num", "1", "pkg:npm/num@1"],
      ["package.json", "nul", "None", "pkg:npm/nul@None"],
      ["package.json", "flag", "True", "pkg:npm/flag@True"],
      ["package.json", "jest", "29", "pkg:npm/jest@29"]])");
  EXPECT_EQ(component_pairs(components), expected);
  EXPECT_EQ(components[5]["ecosystem"], "npm");

  Json summary = scanner::summarize_manifest_components(components, "manifest_only", "Syft is not installed.");
  EXPECT_EQ(summary["ecosystem_counts"], Json::parse(R"({"npm": 5, "python": 5})"));
  EXPECT_EQ(summary["licence_counts"], Json::parse(R"({"unknown": 10})"));
  EXPECT_EQ(summary["total_components"], 10);
  EXPECT_EQ(summary["note"], "Manifest-only dependency summary. Install Syft for a full CycloneDX SBOM.");
  EXPECT_EQ(summary["image_summaries"], Json::array());

  TempDir empty;
  Json none =
      scanner::summarize_manifest_components(scanner::manifest_components(scanner::collect_files(empty.path()).kept),
                                             "manifest_only", "Syft is not installed.");
  EXPECT_EQ(none["total_components"], 0);
  EXPECT_EQ(none["ecosystem_counts"], Json::object());
  EXPECT_EQ(none["licence_counts"], Json::object());
}

TEST(Sbom, ExtractImages) {
  Json services = Json::parse(R"([
      {"name": "web", "image": "nginx:1.25"},
      {"name": "api", "image": null},
      {"name": "db", "image": ""},
      {"name": "worker"},
      {"name": 8080, "image": "redis"},
      {"name": "cache", "image": 5}])");
  auto images = scanner::extract_images(services);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].service, "web");
  EXPECT_EQ(images[0].image, "nginx:1.25");
  EXPECT_EQ(images[1].service, "8080");
  EXPECT_EQ(images[1].image, "redis");
}

// Image scans through the stand-in syft: file names, per-image failures and
// the later of two images with the same file name winning.
TEST(Sbom, ImageScans) {
  TempDir project, output, logs;
  write_file(project / "app.py", "x = 1\n");
  const fs::path cdx = test::corpus_dir() / "cyclonedx";
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (test::fakebin_dir().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_SYFT_SBOM", (cdx / "CycloneDX__bom-examples__SBOM__laravel-7.12.0__bom.1.4.json").c_str(), 1);
  ::setenv("FAKE_SYFT_IMAGE_SBOM", (cdx / "Screenly__cli__sbom.cyclonedx.json").c_str(), 1);
  ::setenv("FAKE_SYFT_FAIL_SOURCE", "ghcr.io/acme/worker:2", 1);
  ::setenv("FAKE_SYFT_LOG", (logs / "syft.log").c_str(), 1);
  Json services = Json::parse(R"([
      {"name": "Web", "image": "nginx:1.25"},
      {"name": "api", "image": null},
      {"name": "worker", "image": "ghcr.io/acme/worker:2"},
      {"name": "web", "image": "NGINX:1.25"}])");
  auto result =
      scanner::run_syft_scans(project.path(), output.path(), services, {}, scanner::collect_files(project.path()).kept);
  ::setenv("PATH", old_path.c_str(), 1);
  for (const char* v : {"FAKE_SYFT_SBOM", "FAKE_SYFT_IMAGE_SBOM", "FAKE_SYFT_FAIL_SOURCE", "FAKE_SYFT_LOG"})
    ::unsetenv(v);

  EXPECT_EQ(result.status, "ok");
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.command.size(), 4u);
  EXPECT_EQ(result.command[1], "dir:" + project.path().string());
  EXPECT_EQ(result.summary["total_components"], 62);
  const Json& images = result.summary["image_summaries"];
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0]["service"], "Web");
  EXPECT_EQ(images[0]["image"], "nginx:1.25");
  EXPECT_EQ(images[0]["status"], "ok");
  EXPECT_EQ(images[0]["total_components"], 346);
  EXPECT_EQ(images[0]["image_summaries"], Json::array());
  EXPECT_EQ(images[1]["status"], "failed");
  EXPECT_EQ(images[1]["error"], "could not fetch ghcr.io/acme/worker:2\n");
  EXPECT_EQ(images[1]["total_components"], 0);
  EXPECT_EQ(images[2]["service"], "web");
  // An upper-case repository name is no image reference.
  EXPECT_EQ(images[2]["error"], "Image reference not scanned: the repository name must be lower case.");
  EXPECT_EQ(images[0]["sbom_file"], "sbom/images/web-nginx-1.25.cyclonedx.json");
  EXPECT_FALSE(images[1].contains("sbom_file"));  // the failed scan left no document
  EXPECT_FALSE(images[2].contains("sbom_file"));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(output / "sbom/images")) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"web-nginx-1.25.cyclonedx.json"}));
  EXPECT_TRUE(test::read_file(output / "sbom/sbom-summary.json") == core::json_document(result.summary));
  std::string log = test::read_file(logs / "syft.log");
  EXPECT_NE(log.find("syft\tnginx:1.25\t-o\tcyclonedx-json=" + (output / "sbom/images").string() +
                     "/web-nginx-1.25.cyclonedx.json\n"),
            std::string::npos)
      << log;
}

// A reference that several services name is scanned once and each service
// gets its own copy of the document; names that collide get -2, -3 ...; a
// reference that syft would read as an option or a source scheme is never run.
TEST(Sbom, ImagesNamedTwiceScanOnceAndRefusedOnesNever) {
  TempDir project, output, logs;
  write_file(project / "app.py", "x = 1\n");
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (test::fakebin_dir().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_SYFT_LOG", (logs / "syft.log").c_str(), 1);
  Json services = Json::parse(R"([
      {"name": "a", "image": "nginx:1.25"},
      {"name": "b", "image": "nginx:1.25"},
      {"name": "c", "image": "dir:/root"},
      {"name": "d", "image": "--config=evil.yaml"},
      {"name": "e", "image": "dir:/root"},
      {"name": "web", "image": "nginx:1.25"},
      {"name": "web-nginx", "image": "1.25"},
      {"name": "web nginx", "image": "1.25"}])");
  auto result = scanner::run_syft_scans(project.path(), output.path(), services, {}, {});
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("FAKE_SYFT_LOG");

  std::string log = test::read_file(logs / "syft.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // the project, nginx once, 1.25 once
  EXPECT_EQ(log.find("dir:/root"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos) << log;
  const Json& images = result.summary["image_summaries"];
  ASSERT_EQ(images.size(), 8u);
  Json first = images[0], second = images[1];
  EXPECT_EQ(second["service"], "b");
  EXPECT_EQ(first["total_components"], 1);
  EXPECT_EQ(first["sbom_file"], "sbom/images/a-nginx-1.25.cyclonedx.json");
  EXPECT_EQ(second["sbom_file"], "sbom/images/b-nginx-1.25.cyclonedx.json");
  for (const char* key : {"service", "sbom_file"}) {
    first.erase(key);
    second.erase(key);
  }
  EXPECT_EQ(first, second);
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(images[i]["status"], "failed") << i;
    EXPECT_EQ(images[i]["total_components"], 0) << i;
    EXPECT_TRUE(images[i]["error"].get<std::string>().starts_with("Image reference not scanned: ")) << i;
  }
  EXPECT_EQ(images[4]["service"], "e");
  EXPECT_EQ(images[5]["sbom_file"], "sbom/images/web-nginx-1.25.cyclonedx.json");
  EXPECT_EQ(images[6]["sbom_file"], "sbom/images/web-nginx-1.25-2.cyclonedx.json");
  EXPECT_EQ(images[7]["sbom_file"], "sbom/images/web-nginx-1.25-3.cyclonedx.json");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(output / "sbom/images")) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a-nginx-1.25.cyclonedx.json", "b-nginx-1.25.cyclonedx.json",
                                             "web-nginx-1.25-2.cyclonedx.json", "web-nginx-1.25-3.cyclonedx.json",
                                             "web-nginx-1.25.cyclonedx.json"}));
  // Each file is the scan's document, byte for byte.
  const std::string scanned = test::read_file(output / "sbom/images/a-nginx-1.25.cyclonedx.json");
  EXPECT_FALSE(scanned.empty());
  for (const char* copy : {"b-nginx-1.25.cyclonedx.json", "web-nginx-1.25.cyclonedx.json"}) {
    EXPECT_EQ(test::read_file(output / "sbom/images" / copy), scanned) << copy;
  }
}

}  // namespace
}  // namespace talvor
