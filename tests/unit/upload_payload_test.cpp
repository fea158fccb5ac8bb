// The upload boundary: payload, sanitisers, product slug and plan.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pack/pack.hpp"
#include "support/support.hpp"
#include "upload/payload.hpp"
#include "upload/upload.hpp"

namespace upload_payload_test {

using talvor::core::Json;
using talvor::upload::UploadError;
using namespace talvor::test;
namespace up = talvor::upload;

namespace {

talvor::pack::Pack opened(const TempDir& dir) {
  return talvor::pack::open_pack(dir.path(), talvor::pack::Purpose::upload);
}

// A small pack: every summary file present, no diff, no PDF.
void write_pack(const fs::path& dir) {
  write_file(dir / "release-manifest.json",
             R"({"product": "Acme Portal", "version": "1.2.0", "source_path": "/home/alice/acme", "outputs": {}})");
  write_file(dir / "scan-summary.json", R"({"product": "Acme Portal", "version": "1.2.0", "service_count": 2})");
  write_file(dir / "sbom" / "sbom-summary.json", R"({"status": "generated", "component_count": 3})");
  write_file(dir / "security" / "vulnerability-summary.json", R"({"status": "completed", "total": 0})");
  write_file(dir / "external-endpoints.json", R"({"external_endpoints": []})");
  write_file(dir / "environment-variables.json", R"({"environment_variables": [{"name": "DB_HOST"}]})");
}

}  // namespace

TEST(ProductSlug, KeepsUnicodeLettersAndDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"Acme Portal", "acme-portal"},
      {"Shop 2.0", "shop-2-0"},
      {"R&D / Tools", "r-d-tools"},
      {"Café_Über", "café-über"},
      {"***", "product"},
      {"", "product"},
      {"--a--b--", "a-b"},
      {"ΟΔΟΣ", "οδοσ"},  // lower-cased one character at a time: no final sigma
      {"x²", "x²"},      // U+00B2 is a digit (category No)
      {"日本 語", "日本-語"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(up::slugify(name), slug) << name;
}

TEST(SanitiseManifest, KeepsTenKeysAndDropsLocalPaths) {
  Json manifest = Json::parse(R"({"product": "P", "source_path": "/home/alice/p", "outputs": {"a": "b"},
      "local_only": false, "source": "", "ci_metadata": null,
      "sbom": {"status": "generated", "tool": "syft", "path": "/home/alice/p/sbom", "extra": 1},
      "vulnerabilities": "not a map"})");
  Json copy = manifest;
  Json out = up::sanitise_manifest_for_upload(manifest);
  EXPECT_EQ(manifest, copy);
  EXPECT_EQ(talvor::core::json_compact(out, false),
            R"({"product": "P", "version": null, "generated_at": null, "scanner": null, "scanner_version": null, )"
            R"("local_only": false, "source": "local", "ci_metadata": {}, )"
            R"("sbom": {"status": "generated", "tool": "syft", "error": null}, )"
            R"("vulnerabilities": {"status": null, "tool": null, "error": null}})");
  EXPECT_EQ(up::sanitise_manifest_for_upload(Json::parse(R"({"product": "P"})"))["local_only"], true);
  EXPECT_TRUE(up::sanitise_manifest_for_upload(Json::parse(R"({"local_only": null})"))["local_only"].is_null());
}

TEST(SanitiseDiff, CountsNamesInsteadOfListingThem) {
  Json diff = Json::parse(R"({"pack_a": "/tmp/a", "pack_b": "/tmp/b", "generated_at": "t",
      "new_services": ["api"], "changed_ports": {"added": ["80"], "removed": []},
      "changed_files": {"added": ["src/a.py", "src/b.py", "src/secret.key"], "removed": ["old.txt"]},
      "changed_endpoints": {"added": null}})");
  Json out = up::sanitise_diff_summary(diff);
  EXPECT_EQ(talvor::core::json_compact(out, false),
            R"({"generated_at": "t", "new_services": ["api"], "removed_services": [], )"
            R"("changed_ports": {"added": ["80"], "removed": []}, "changed_env_vars": {}, )"
            R"("changed_vulnerabilities": {}, "changed_files": {"added_count": 3, "removed_count": 1}, )"
            R"("changed_endpoints": {"added_count": 0, "removed_count": 0}})");
}

TEST(SanitiseEndpoints, RedactsContextsAndDropsOddEntries) {
  Json doc = Json::parse(R"({"generated_at": "t", "external_endpoints": [
      {"term": "https://", "file": "app.py", "line": 3,
       "context": "URL = https://api.example.com/v1?access_token=abc123secret&page=2"},
      "a plain string", 7, {"term": "stripe", "context": 5}]})");
  Json out = up::sanitise_endpoint_summary(doc);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out["external_endpoints"].size(), 2u);
  EXPECT_EQ(out["external_endpoints"][0]["context"], "URL = https://api.example.com/v1?access_token=[REDACTED]&page=2");
  EXPECT_EQ(out["external_endpoints"][0]["file"], "app.py");
  EXPECT_EQ(out["external_endpoints"][1]["context"], 5);
  EXPECT_EQ(up::sanitise_endpoint_summary(Json::parse(R"({"external_endpoints": {"a": 1}})")),
            Json::parse(R"({"external_endpoints": []})"));
}

TEST(PackUploadPayload, BuildsTwelveKeysWithDefaults) {
  TempDir dir;
  write_pack(dir.path());
  fs::remove(dir / "sbom" / "sbom-summary.json");
  fs::remove(dir / "environment-variables.json");
  fs::remove(dir / "external-endpoints.json");
  auto built = up::pack_upload_payload(opened(dir));
  EXPECT_EQ(built.allowed_files,
            (std::vector<std::string>{"release-manifest.json", "scan-summary.json", "sbom/sbom-summary.json",
                                      "security/vulnerability-summary.json", "external-endpoints.json",
                                      "environment-variables.json"}));
  std::vector<std::string> keys;
  for (auto it = built.payload.begin(); it != built.payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product_name", "product_slug", "version", "source", "ci_metadata",
                                            "manifest", "scan_summary", "sbom_summary", "vulnerability_summary",
                                            "endpoint_summary", "environment_summary", "diff_summary"}));
  EXPECT_EQ(built.payload["product_slug"], "acme-portal");
  EXPECT_EQ(built.payload["source"], "local");
  EXPECT_EQ(built.payload["sbom_summary"], Json::object());
  EXPECT_EQ(built.payload["endpoint_summary"], Json::parse(R"({"external_endpoints": []})"));
  EXPECT_EQ(built.payload["environment_summary"], Json::parse(R"({"environment_variables": []})"));
  EXPECT_TRUE(built.payload["diff_summary"].is_null());
  EXPECT_EQ(talvor::core::json_compact(built.payload, false).find("/home/alice"), std::string::npos);

  write_file(dir / "release-diff.json", R"({"changed_files": {"added": ["x"]}})");
  built = up::pack_upload_payload(opened(dir));
  EXPECT_EQ(built.allowed_files.size(), 7u);
  EXPECT_EQ(built.allowed_files.back(), "release-diff.json");
  EXPECT_EQ(built.payload["diff_summary"]["changed_files"], Json::parse(R"({"added_count": 1, "removed_count": 0})"));
}

// Tool error texts may quote credentials and go on for megabytes: every copy
// in the body (manifest, summaries, image summaries) is redacted and cut.
TEST(PackUploadPayload, ToolErrorsAreRedactedAndCut) {
  TempDir dir;
  write_pack(dir.path());
  const std::string token = "ghp_" + std::string(36, 'Z');
  const std::string secret_error = "pull https://bob:pw123@registry.example.net failed with " + token + "\n";
  const std::string long_error = std::string(600, 'e') + " password=tail\n";
  Json manifest = {{"product", "Acme"},
                   {"version", "1"},
                   {"sbom", {{"status", "failed"}, {"tool", "syft"}, {"error", secret_error}}},
                   {"vulnerabilities", {{"status", "failed"}, {"tool", "grype"}, {"error", long_error}}}};
  write_file(dir / "release-manifest.json", manifest.dump());
  Json sbom = {{"status", "failed"},
               {"error", secret_error},
               {"image_summaries", Json::array({{{"image", "x"}, {"error", "Authorization: Bearer abc.def"}}})}};
  write_file(dir / "sbom" / "sbom-summary.json", sbom.dump());
  write_file(dir / "security" / "vulnerability-summary.json",
             Json({{"status", "failed"}, {"error", long_error}}).dump());
  Json body = up::pack_upload_payload(opened(dir)).payload;

  const std::string redacted = "pull https://bob:[REDACTED]@registry.example.net failed with [REDACTED]\n";
  const std::string cut = std::string(500, 'e') + " [cut to 500 characters]";
  EXPECT_EQ(body["manifest"]["sbom"]["error"], redacted);
  EXPECT_EQ(body["manifest"]["vulnerabilities"]["error"], cut);
  EXPECT_EQ(body["sbom_summary"]["error"], redacted);
  EXPECT_EQ(body["sbom_summary"]["image_summaries"][0]["error"], "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(body["vulnerability_summary"]["error"], cut);
  std::string text = talvor::core::json_compact(body, false);
  for (const std::string& leak : {std::string("pw123"), token, std::string("abc.def"), std::string("tail")}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }
}

TEST(PackUploadPayload, FallsBackToScanSummaryAndReportsBadPacks) {
  TempDir dir;
  write_pack(dir.path());
  write_file(dir / "release-manifest.json", R"({"product": "", "version": "2.0", "local_only": true})");
  EXPECT_EQ(up::pack_upload_payload(opened(dir)).payload["product_name"], "Acme Portal");
  EXPECT_EQ(up::pack_upload_payload(opened(dir)).payload["version"], "2.0");

  struct Case {
    const char* manifest;  // nullptr: no manifest file
    const char* summary;
    std::string message;
  };
  const std::string not_pack = "Not a Talvor release pack: " + fs::canonical(dir.path()).string();
  const Case cases[] = {
      {nullptr, "{}", not_pack},
      {"{}", "{}", not_pack},
      {R"({"product": "P"})", R"({"product": "Q"})", "Pack is missing product or version metadata."},
      {R"({"version": "1"})", "{}", "Pack is missing product or version metadata."},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "release-manifest.json");
    if (c.manifest) write_file(dir / "release-manifest.json", c.manifest);
    write_file(dir / "scan-summary.json", c.summary);
    try {
      up::pack_upload_payload(opened(dir));
      ADD_FAILURE() << "no error for " << (c.manifest ? c.manifest : "(none)");
    } catch (const UploadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  write_file(dir / "release-manifest.json", R"({"product": "P", "version": "1"})");
  write_file(dir / "scan-summary.json", "{not json");
  EXPECT_THROW(up::pack_upload_payload(opened(dir)), UploadError);
}

TEST(UploadPlan, RecordsTheEvidencePdfWithoutRequiringIt) {
  TempDir dir;
  write_pack(dir.path());
  Json plan = up::upload_plan(opened(dir));
  EXPECT_EQ(plan["optional_artifacts"], Json::array());
  EXPECT_EQ(plan["default_upload_fields"].size(), 12u);
  EXPECT_EQ(plan["excluded_by_default"].size(), 10u);
  EXPECT_EQ(plan["payload"], up::pack_upload_payload(opened(dir)).payload);

  plan = up::upload_plan(opened(dir), true);
  EXPECT_EQ(talvor::core::json_compact(plan["optional_artifacts"], false),
            R"([{"artifact_type": "evidence_pdf", "filename": "evidence-pack.pdf", "present": false, )"
            R"("size_bytes": null, "requires_flag": "--upload-evidence"}])");
  write_file(dir / "evidence-pack.pdf", "%PDF-1.4 tiny");
  plan = up::upload_plan(opened(dir), true);
  EXPECT_EQ(plan["optional_artifacts"][0]["present"], true);
  EXPECT_EQ(plan["optional_artifacts"][0]["size_bytes"], 13);
}

TEST(EvidenceArtifact, DescribesTheSameBytes) {
  Json empty = up::evidence_artifact_body("");
  EXPECT_EQ(
      talvor::core::json_compact(empty, false),
      R"({"artifact_type": "evidence_pdf", "filename": "evidence-pack.pdf", "content_type": "application/pdf", )"
      R"("content_base64": "", )"
      R"("checksum_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "size_bytes": 0})");
  Json some = up::evidence_artifact_body(std::string("%PDF\xff\xfe\0?", 8));
  EXPECT_EQ(some["content_base64"], "JVBERv/+AD8=");
  EXPECT_EQ(some["size_bytes"], 8);
  EXPECT_EQ(up::release_id_text(Json(42)), "42");
  EXPECT_EQ(up::release_id_text(Json("rel_7-a")), "rel_7-a");
  for (const char* bad : {R"("../x")", R"("a/b")", R"("a b")", "null", "1.5", "{}"}) {
    EXPECT_THROW(up::release_id_text(Json::parse(bad)), UploadError) << bad;
  }
}

}  // namespace upload_payload_test
