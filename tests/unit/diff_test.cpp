// Release diff: composite keys, set differences, the two files and what may
// be written where.
#include "pack/diff.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pack/checksums.hpp"
#include "pack/pack.hpp"
#include "scanner/create_pack.hpp"
#include "support/support.hpp"

namespace diff_test {

using namespace talvor;
using namespace talvor::test;
using core::Json;

namespace {

// The diff as the command runs it: pack B opened first, and re-sealed when
// the diff goes into it.
Json diff_of(const std::string& a, const std::string& b, const std::optional<std::string>& out = std::nullopt) {
  // With no output path the diff is written into pack B, so B is opened for compare_into. With an
  // output path, both packs are opened only for compare.
  const pack::Pack later = pack::open_pack(b, out ? pack::Purpose::compare : pack::Purpose::compare_into);
  return pack::diff_packs(pack::open_pack(a, pack::Purpose::compare), later, out);
}

// Each list becomes the single array in its scan file, under the key make_pack gives it.
// Components and findings stay null unless set, and then their files are not written at all.
struct PackSpec {
  Json services = Json::array(), ports = Json::array(), env = Json::array(), endpoints = Json::array();
  Json files = Json::array();
  Json components;  // null: no SBOM summary
  Json findings;    // null: no vulnerability summary
};

// Writes a pack with a fixed manifest and all six list files. The SBOM summary and the
// vulnerability summary are written only when set, and the vulnerability summary always carries
// status ok.
void make_pack(const fs::path& dir, const PackSpec& s) {
  core::write_json(dir / "release-manifest.json", {{"product", "Shop"}});
  core::write_json(dir / "services.json", {{"services", s.services}});
  core::write_json(dir / "ports.json", {{"ports", s.ports}});
  core::write_json(dir / "environment-variables.json", {{"environment_variables", s.env}});
  core::write_json(dir / "external-endpoints.json", {{"external_endpoints", s.endpoints}});
  core::write_json(dir / "files-scanned.json", {{"text_files_scanned", s.files}});
  if (!s.components.is_null()) core::write_json(dir / "sbom/sbom-summary.json", {{"components", s.components}});
  if (!s.findings.is_null()) {
    core::write_json(dir / "security/vulnerability-summary.json", {{"status", "ok"}, {"findings", s.findings}});
  }
}

// Builds a finding whose four fields, in this order, form the key printed in
// changed_vulnerabilities, such as openssl | 1.1 | CVE-1 | high.
Json finding(const char* pkg, const char* version, const char* id, const char* severity) {
  return {{"package_name", pkg}, {"version", version}, {"vulnerability_id", id}, {"severity", severity}};
}

// The base release. It holds DB_HOST twice from two files and a variable without a file. It also
// has a component with a null version and one with an empty name. The expected diffs show DB_HOST
// as one unchanged name and the null version as an empty field, and they have no entry for the
// nameless component.
PackSpec version_one() {
  PackSpec s;
  s.services = {{{"name", "web"}, {"image", "nginx"}}, {{"name", "db"}}};
  s.ports = {{{"service", "web"}, {"mapping", "8080:80"}}, {{"service", "db"}, {"mapping", "5432:5432"}}};
  s.env = {{{"name", "DB_HOST"}, {"file", "a.py"}, {"line", 1}},
           {{"name", "DB_HOST"}, {"file", "b.py"}},
           {{"name", "OLD_KEY"}}};
  s.endpoints = {
      {{"term", "api.stripe.com"}, {"file", "pay.py"}, {"line", 3}, {"context", "url = 'https://api.stripe.com'"}},
      {{"term", "s3.amazonaws.com"}, {"file", "up.py"}, {"line", 9}, {"context", "old"}}};
  s.files = {"a.py", "pay.py", "up.py"};
  s.components = {{{"name", "left-pad"}, {"version", "1.0"}, {"ecosystem", "npm"}},
                  {{"name", "flask"}, {"version", nullptr}, {"ecosystem", "python"}},
                  {{"name", ""}, {"version", "9"}, {"ecosystem", "npm"}}};
  s.findings = {finding("openssl", "1.1", "CVE-1", "high"), finding("zlib", "1.2", "CVE-2", "low")};
  return s;
}

// Pack B of the two-version test. A service is renamed in both services and ports, one variable is
// renamed and one added, and one endpoint moves to another line while another gets new context.
// Two files are added, one component is bumped and one finding rises in severity. It also adds a
// finding without version or id, which the expected new list does not contain.
PackSpec version_two() {
  PackSpec s = version_one();
  s.services[0]["name"] = "frontend";
  s.ports[0] = {{"service", "frontend"}, {"mapping", "8080:80"}};
  s.env[2]["name"] = "NEW_KEY";
  s.env.push_back({{"name", "Zeta"}});
  s.endpoints[0]["line"] = 40;  // moved only: no change
  s.endpoints[1]["context"] = "new";
  // The expected added list puts Z.py before the other new name, whose first byte lies above the
  // ASCII range, so file names sort by bytes.
  s.files = {"a.py", "pay.py", "up.py", "\xc3\xa9.py", "Z.py"};
  s.components[0]["version"] = "2.0";
  s.findings[0]["severity"] = "critical";
  s.findings.push_back({{"package_name", "x"}, {"vulnerability_id", nullptr}});
  return s;
}

// Runs f and returns the message of any core::ValueError it throws, or the text "no error" when it
// returns. Any other exception escapes this helper and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// Fields are joined with ' | '. A null field prints as nothing, so left-pad, null, npm gives two
// spaces between the bars. true prints as True, and an empty last field leaves the text ending in
// '| '.
TEST(Diff, FormatTuple) {
  EXPECT_EQ(pack::format_tuple({"left-pad", nullptr, "npm"}), "left-pad |  | npm");
  EXPECT_EQ(pack::format_tuple({"web"}), "web");
  EXPECT_EQ(pack::format_tuple({80, true, 1.5, ""}), "80 | True | 1.5 | ");
}

// An extension on the last name is replaced (out/a.b.txt gives out/a.b.json), and a name without
// one gets .json added. A dot in a directory name is ignored. A name that is only .md, or that
// ends in a dot, keeps it and gains .json. A .json path maps to itself.
TEST(Diff, JsonPathFollowsTheExtensionRule) {
  const std::pair<const char*, const char*> cases[] = {{"release-diff.md", "release-diff.json"},
                                                       {"reports/latest", "reports/latest.json"},
                                                       {"out/diff.md", "out/diff.json"},
                                                       {"out/a.b.txt", "out/a.b.json"},
                                                       {".md", ".md.json"},
                                                       {"x.", "x..json"},
                                                       {"d.d/report", "d.d/report.json"},
                                                       {"r.json", "r.json"}};
  for (const auto& [md, json] : cases) EXPECT_EQ(pack::diff_json_path(md), fs::path(json)) << md;
}

// Of the five entries, the two records that differ only in line give one key and the bare string
// is skipped. Null context and empty context stay two separate keys, so there are three in all.
TEST(Diff, KeySetsIgnoreLinesAndKeepNullApart) {
  Json pack = {{"external-endpoints.json",
                {{"external_endpoints",
                  {{{"term", "t"}, {"file", "f"}, {"line", 1}, {"context", "c"}},
                   {{"term", "t"}, {"file", "f"}, {"line", 7}, {"context", "c"}},
                   "not a record",
                   {{"term", "t"}, {"file", "f"}, {"context", nullptr}},
                   {{"term", "t"}, {"file", "f"}, {"context", ""}}}}}}};
  auto keys = pack::key_set(pack, "external-endpoints.json", "external_endpoints", {"term", "file", "context"});
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains({"t", "f", "c"}));
  EXPECT_TRUE(keys.contains({"t", "f", nullptr}));
  // A file absent from the pack, or a list key absent from a present file, gives an empty set
  // rather than an error.
  EXPECT_TRUE(pack::key_set(pack, "ports.json", "ports", {"service"}).empty());
  EXPECT_TRUE(pack::key_set(pack, "external-endpoints.json", "missing", {"term"}).empty());
}

// With no output path, the diff lands in pack B and B's checksums are rewritten, while pack A gets
// neither file.
TEST(Diff, SectionsOfTwoVersions) {
  TempDir dir;
  make_pack(dir / "a", version_one());
  make_pack(dir / "b", version_two());
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  Json diff = diff_of(a, b);

  EXPECT_EQ(diff["pack_a"], a);
  EXPECT_EQ(diff["pack_b"], b);
  // Keys are compared as sets, so a rename shows as one new entry and one removed entry rather
  // than as a change.
  EXPECT_EQ(diff["new_services"], Json({"frontend"}));
  EXPECT_EQ(diff["removed_services"], Json({"web"}));
  EXPECT_EQ(diff["changed_ports"], Json({{"added", {"frontend | 8080:80"}}, {"removed", {"web | 8080:80"}}}));
  EXPECT_EQ(diff["changed_env_vars"], Json({{"added", {"NEW_KEY", "Zeta"}}, {"removed", {"OLD_KEY"}}}));
  // Endpoint keys are term, file and context. The endpoint whose line moved is absent, and the one
  // whose context changed appears on both sides.
  EXPECT_EQ(diff["changed_endpoints"],
            Json({{"added", {"s3.amazonaws.com | up.py | new"}}, {"removed", {"s3.amazonaws.com | up.py | old"}}}));
  EXPECT_EQ(diff["changed_files"], Json({{"added", {"Z.py", "\xc3\xa9.py"}}, {"removed", Json::array()}}));
  EXPECT_EQ(diff["changed_components"],
            Json({{"added", {"left-pad | 2.0 | npm"}}, {"removed", {"left-pad | 1.0 | npm"}}}));
  // Findings use new and resolved instead of added and removed. A severity change yields both, and
  // the finding without version and id appears in neither.
  EXPECT_EQ(diff["changed_vulnerabilities"],
            Json({{"new", {"openssl | 1.1 | CVE-1 | critical"}}, {"resolved", {"openssl | 1.1 | CVE-1 | high"}}}));

  // Written into pack B, JSON by the document convention, checksums refreshed.
  EXPECT_EQ(read_file(dir / "b/release-diff.json"), core::json_document(diff));
  EXPECT_EQ(read_file(dir / "b/release-diff.md"), pack::render_diff_markdown(diff));
  // Re-opened with the verify purpose, B's checksum manifest must match its files and must include
  // the Markdown diff just written.
  auto check = pack::verify_pack_checksums(pack::open_pack(dir / "b", pack::Purpose::verify));
  EXPECT_EQ(check.status, "ok");
  EXPECT_NE(std::find(check.verified.begin(), check.verified.end(), "release-diff.md"), check.verified.end());
  EXPECT_FALSE(fs::exists(dir / "a/release-diff.md"));
  EXPECT_FALSE(fs::exists(dir / "a/checksums.json"));
}

// Pack A lacks both summaries and pack B has them; the same pair is then run again swapped.
TEST(Diff, MissingSummariesAddOrRemoveEverything) {
  TempDir dir;
  PackSpec bare = version_one();
  bare.components = nullptr;
  bare.findings = nullptr;
  make_pack(dir / "a", bare);
  make_pack(dir / "b", version_one());
  Json diff = diff_of((dir / "a").string(), (dir / "b").string(), (dir / "o1.md").string());
  // All of B's components count as added, but only two of the three: the nameless one is left out.
  EXPECT_EQ(diff["changed_components"]["added"], Json({"flask |  | python", "left-pad | 1.0 | npm"}));
  // A pack without a vulnerability summary has no finished scan: its
  // findings are not compared, and the diff says why.
  EXPECT_FALSE(diff.contains("changed_vulnerabilities"));
  EXPECT_EQ(diff["vulnerabilities"],
            Json({{"comparable", false}, {"pack_a_status", "missing"}, {"pack_b_status", "ok"}}));
  // Swapped, A's two components become removed, and the comparison text names the later pack, now
  // the one missing its summary.
  diff = diff_of((dir / "b").string(), (dir / "a").string(), (dir / "o2.md").string());
  EXPECT_EQ(diff["changed_components"]["removed"].size(), 2u);
  EXPECT_EQ(pack::vulnerability_comparison(diff), "not comparable (later pack: missing)");
}

// Diffing a pack with itself is allowed when the output goes elsewhere. Every section is then
// present and reads None.
TEST(Diff, MarkdownOfAPackWithItself) {
  TempDir dir;
  make_pack(dir / "a", version_one());
  // The out directory does not exist beforehand; both the Markdown and its JSON sibling self.json
  // are expected there afterwards.
  Json diff = diff_of((dir / "a").string(), (dir / "a").string(), (dir / "out/self.md").string());
  std::string expected = "# Talvor Release Diff\n\n- Pack A: `" + (dir / "a").string() + "`\n- Pack B: `" +
                         (dir / "a").string() + "`\n- Generated: `" + diff["generated_at"].get<std::string>() + "`\n\n";
  for (const char* title :
       {"New services", "Removed services", "Added ports", "Removed ports", "Added environment variables",
        "Removed environment variables", "Added endpoints", "Removed endpoints", "Added files", "Removed files",
        "New components", "Removed components", "New vulnerabilities", "Resolved vulnerabilities"}) {
    expected += std::string("## ") + title + "\n\n- None.\n\n";
  }
  // Each section adds a blank line after its item. Dropping one newline leaves the document ending
  // in '- None.' and a single line break.
  expected.pop_back();  // the text ends with one newline
  EXPECT_EQ(read_file(dir / "out/self.md"), expected);
  EXPECT_TRUE(fs::exists(dir / "out/self.json"));
  EXPECT_FALSE(fs::exists(dir / "a/release-diff.md"));
  EXPECT_FALSE(fs::exists(dir / "a/checksums.json"));

  // Keys absent from the input render as None. Entries are printed verbatim even when they contain
  // the field separator.
  Json items = {{"new_services", {"api", "b | c"}}, {"changed_ports", {{"added", {"api | 80"}}}}};
  std::string md = pack::render_diff_markdown(items);
  EXPECT_NE(
      md.find("## New services\n\n- api\n- b | c\n\n## Removed services\n\n- None.\n\n## Added ports\n\n- api | 80\n"),
      std::string::npos);
}

// B is sealed first so its checksums.json exists and can be compared byte for byte after the diff.
TEST(Diff, OutputPathLeavesPackBAlone) {
  TempDir dir;
  make_pack(dir / "a", version_one());
  make_pack(dir / "b", version_two());
  pack::write_pack_checksums(pack::open_pack(dir / "b", pack::Purpose::seal));
  std::string before = read_file(dir / "b/checksums.json");
  // Missing parent directories of the output path are created, and nothing inside B changes.
  diff_of((dir / "a").string(), (dir / "b").string(), (dir / "out/deep/diff.md").string());
  EXPECT_TRUE(fs::exists(dir / "out/deep/diff.md"));
  EXPECT_TRUE(fs::exists(dir / "out/deep/diff.json"));
  EXPECT_FALSE(fs::exists(dir / "b/release-diff.md"));
  EXPECT_EQ(read_file(dir / "b/checksums.json"), before);

  // A .json output path: the JSON document replaces the Markdown just written.
  Json diff = diff_of((dir / "a").string(), (dir / "b").string(), (dir / "r.json").string());
  EXPECT_EQ(read_file(dir / "r.json"), core::json_document(diff));
}

// Every failing call below must throw a ValueError before anything is written into either pack.
TEST(Diff, BadInputWritesNothing) {
  TempDir dir;
  make_pack(dir / "a", version_one());
  make_pack(dir / "b", version_two());
  fs::create_directories(dir / "empty");
  std::string a = (dir / "a").string(), b = (dir / "b").string();

  // When both paths are bad, the message names pack A (the empty directory), not the missing B.
  EXPECT_EQ(error_of([&] { diff_of((dir / "empty").string(), (dir / "nope").string()); }),
            "No Talvor scan files found in " + (dir / "empty").string());
  EXPECT_EQ(error_of([&] { diff_of(a, (dir / "nope").string()); }),
            "No Talvor scan files found in " + (dir / "nope").string());
  // Pack B equal to pack A, or an output inside pack A: pack A stays untouched.
  EXPECT_NE(error_of([&] { diff_of(a, a); }).find("pack A"), std::string::npos);
  // A trailing slash does not hide that both paths name the same pack.
  EXPECT_NE(error_of([&] { diff_of(b, (dir / "b/").string()); }).find("pack A"), std::string::npos);
  EXPECT_NE(error_of([&] { diff_of(a, b, (dir / "a/sub/d.md").string()); }).find("pack A"), std::string::npos);
  // An output path that is an existing directory is refused with a message mentioning the word
  // directory.
  EXPECT_NE(error_of([&] { diff_of(a, b, (dir / "empty").string()); }).find("directory"), std::string::npos);

  write_file(dir / "b/ports.json", "{\"ports\": [");
  // rfind at position 0 checks that the message starts with this prefix; the parser's detail
  // follows it.
  EXPECT_EQ(error_of([&] { diff_of(a, b); }).rfind("Invalid JSON in " + (dir / "b/ports.json").string(), 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "a/release-diff.md"));
  EXPECT_FALSE(fs::exists(dir / "a/release-diff.json"));
  EXPECT_FALSE(fs::exists(dir / "b/release-diff.md"));
  EXPECT_FALSE(fs::exists(dir / "a/checksums.json"));
  EXPECT_FALSE(fs::exists(dir / "b/checksums.json"));
}

// An invalid byte inside a JSON string in pack B is removed rather than rejected: w, the byte,
// then z becomes wz.
TEST(Diff, PackFilesWithInvalidBytesAreReadWithTheBytesDropped) {
  TempDir dir;
  make_pack(dir / "a", version_one());
  make_pack(dir / "b", version_one());
  write_file(dir / "b/services.json", "{\"services\": [{\"name\": \"w\xffz\"}]}");
  Json diff = diff_of((dir / "a").string(), (dir / "b").string(), (dir / "d.md").string());
  EXPECT_EQ(diff["new_services"], Json({"wz"}));
}

}  // namespace diff_test
