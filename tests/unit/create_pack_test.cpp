// Pack README rendering from scan data, and the two pack readers.
#include "scanner/create_pack.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pack/pack.hpp"
#include "support/support.hpp"

namespace create_pack_test {

using namespace talvor;
using namespace talvor::test;
using core::Json;

namespace {

// This takes everything from the heading line up to and including the newline before the next line
// starting with `#`. That is why expected sections end in a blank line.
std::string section(const std::string& text, const std::string& heading) {
  auto start = text.find("\n" + heading + "\n");
  auto end = text.find("\n#", start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

TEST(PackReadme, ListsLimitsNullsAndSummaries) {
  TempDir dir;
  // The set is built from this one file's records.
  scanner::Records records;  // one file's records
  Json excluded = Json::array();
  // 150 entries are more than the 100 that each list shows.
  for (int i = 0; i < 150; ++i) {
    records.env_vars.push_back({.name = records.text.store("VAR_" + std::to_string(i)), .file = "app.py"});
    excluded.push_back(
        {{"path", "secrets/" + std::to_string(i)}, {"source", "default_sensitive_exclude"}, {"pattern", "secrets/**"}});
  }
  Json data = {
      {"release-manifest.json",
       {{"product", "Caf\xc3\xa9"},
        {"version", "1.0"},
        {"sbom", {{"status", "ok"}}},
        {"vulnerabilities", {{"status", "failed"}}}}},
      {"files-scanned.json", {{"compose_files", {"a.yml"}}, {"dockerfiles", Json::array()}}},
      {"excluded-files.json", {{"excluded_files", excluded}}},
      {"services.json",
       {{"services",
         {{{"name", "api"}, {"image", nullptr}, {"build_context", "api"}},
          {{"name", "web"}, {"image", "nginx"}, {"build_context", nullptr}}}}}},
      {"scan-summary.json", {{"counts", {{"services", 2}, {"ports", 1}, {"environment_variables", 150}}}}},
  };
  // Ecosystem keys come out sorted, with non-ASCII escaped as JSON does it.
  data["sbom/sbom-summary.json"] = {{"total_components", 3}, {"ecosystem_counts", {{"npm", 2}, {"caf\xc3\xa9", 1}}}};
  data["security/vulnerability-summary.json"] = {
      {"status", "ok"},
      {"total_vulnerabilities", 1},
      {"vulnerability_counts", {{"high", 1}}},
      {"top_20_findings",
       {{{"severity", "high"}, {"vulnerability_id", "CVE-9"}, {"package_name", "openssl"}, {"version", nullptr}}}}};
  records.endpoints.push_back({.term = "api.stripe.com", .file = "pay.py", .context = "x = 1", .line = 7});
  records.ports.push_back({.service = "web", .source = "compose.yml", .mapping = "8080:80"});
  scanner::RecordSet set;
  set.add(std::move(records));
  std::string md = scanner::pack_markdown(data, set);

  EXPECT_TRUE(md.starts_with("# Talvor Release Pack: Caf\xc3\xa9 1.0\n\n"));
  // These counts come from the summaries, not from the records. Endpoints and excluded files
  // therefore show 0 even though records and exclusions exist.
  EXPECT_NE(md.find("- Environment variables: 150\n- Potential external endpoints: 0\n- Package files: 0\n"
                    "- Excluded files: 0\n- SBOM components: 3\n- Vulnerabilities: 1\n"),
            std::string::npos);
  // A failed status from the manifest gets the reason that names the tool.
  EXPECT_NE(md.find("- SBOM scan: `ok` via Syft.\n- Vulnerability scan: `failed` (Grype run failed).\n"),
            std::string::npos);
  EXPECT_NE(md.find("- Ecosystems: {\"caf\\u00e9\": 1, \"npm\": 2}\n- Licences: {}\n"), std::string::npos);
  EXPECT_NE(md.find("- Counts: {\"high\": 1}\n\n### Top Findings\n\n- high `CVE-9` in `openssl` None\n\n## Services\n"),
            std::string::npos);
  // Null image or build values print as `None`.
  EXPECT_EQ(section(md, "## Services"),
            "## Services\n\n- `api` image=`None` build=`api`\n- `web` image=`nginx` build=`None`\n\n");
  EXPECT_EQ(section(md, "## Ports"), "## Ports\n\n- `web`: `8080:80`\n\n");
  // A list cut at its limit ends with a line saying so, after a blank line.
  std::string vars = section(md, "## Environment Variables");
  // `VAR_0` to `VAR_99` are shown and the rest are cut.
  EXPECT_TRUE(vars.ends_with(
      "\n- `VAR_99` from `app.py`\n\n100 of 150 shown; the full list is in `environment-variables.json`\n\n"))
      << vars;
  EXPECT_EQ(vars.find("VAR_100"), std::string::npos);
  std::string exclusions = section(md, "## Scanner Exclusions");
  EXPECT_NE(exclusions.find("\n- `secrets/0` via `default_sensitive_exclude` pattern `secrets/**`\n"),
            std::string::npos);
  EXPECT_TRUE(
      exclusions.ends_with("\n- `secrets/99` via `default_sensitive_exclude` pattern `secrets/**`\n\n100 of "
                           "150 shown; the full list is in `excluded-files.json`\n\n"))
      << exclusions;
  EXPECT_EQ(exclusions.find("secrets/100"), std::string::npos);
  // The single endpoint is under the limit, so its section has no cut line.
  EXPECT_EQ(md.find("shown; the full list is in `external-endpoints.json`"), std::string::npos);
  EXPECT_EQ(section(md, "## Potential External Endpoints"),
            "## Potential External Endpoints\n\n- `api.stripe.com` in `pay.py:7` - `x = 1`\n\n");
  // Files Scanned is last; its counts are list lengths, and a missing list counts 0.
  EXPECT_TRUE(md.ends_with("\n\n## Files Scanned\n\n- Compose files: 1\n- Dockerfiles: 0\n- Text files scanned: 0\n"));
}

TEST(PackReadme, MissingSummariesUseTheirDefaults) {
  // An empty data object and an empty record set still produce every section.
  std::string md = scanner::pack_markdown(Json::object(), {});
  // Without a vulnerability summary nothing was assessed: never "0".
  EXPECT_NE(md.find("- SBOM components: 0\n- Vulnerabilities: not assessed (missing)\n"), std::string::npos);
  EXPECT_NE(md.find("- Ecosystems: {}\n- Licences: {}\n"), std::string::npos);
  EXPECT_NE(md.find("- Counts: not assessed (missing)\n\n### Top Findings\n\n- Not assessed.\n\n## Services\n\n"
                    "- None detected.\n"),
            std::string::npos);
}

TEST(PackLoaders, PresentFilesOnlyAndClearErrors) {
  TempDir dir;
  write_file(dir / "pack/services.json", "{\"services\": []}");
  write_file(dir / "pack/security/vulnerability-summary.json", "{\"status\": \"ok\"}");
  write_file(dir / "pack/notes.json", "{}");
  // Only known pack file names are loaded, so `notes.json` is ignored.
  Json loaded = pack::load_pack(pack::open_pack((dir / "pack").string(), pack::Purpose::compare));
  EXPECT_EQ(loaded, Json({{"services.json", {{"services", Json::array()}}},
                          {"security/vulnerability-summary.json", {{"status", "ok"}}}}));
  // A pack file that is absent reads as null, not as an error.
  EXPECT_EQ(
      pack::read_json(pack::open_pack(dir / "pack", pack::Purpose::compare), "release-diff.json", pack::Decoding::text),
      nullptr);

  // This returns the message of a `ValueError`, or "no error" when none is thrown.
  auto error_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const core::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { pack::load_pack(pack::open_pack((dir / "nope").string(), pack::Purpose::compare)); }),
            "No Talvor scan files found in " + (dir / "nope").string());
  // Empty content is not valid JSON. The check only pins the message's start, since `rfind` at
  // position 0 tests for a prefix.
  write_file(dir / "pack/ports.json", "");
  EXPECT_EQ(error_of([&] {
              pack::load_pack(pack::open_pack((dir / "pack").string(), pack::Purpose::compare));
            }).rfind("Invalid JSON in " + (dir / "pack/ports.json").string() + ": ", 0),
            0u);
}

}  // namespace create_pack_test
