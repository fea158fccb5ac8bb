// `talvor checksums` with and without --verify on a scanned directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/json.hpp"
#include "support/packs.hpp"
#include "support/support.hpp"

namespace checksums_test {

using Json = nlohmann::json;  // order-insensitive comparisons
using namespace talvor::test;

namespace {}  // namespace

// The extra files check the categories, that a nested checksums.json is listed, and that
// release-pack.zip is not.
TEST(Checksums, WriteListsFilesInWalkOrderWithCategories) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  write_file(pack / "README.md", "# pack\n");
  write_file(pack / "sub/checksums.json", "{}");
  write_file(pack / "release-pack.zip", "zip");
  write_file(pack / "policy-results.json", "{}");
  auto r = run_talvor({"checksums", pack.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string abs = fs::canonical(pack).string();
  Json doc = Json::parse(read_file(pack / "checksums.json"));
  EXPECT_EQ(r.out, "Release pack checksums generated\n  Pack: " + abs +
                       "\n  Algorithm: SHA-256\n  Files: " + doc["file_count"].dump() + "\n  JSON: " + abs +
                       "/checksums.json\n  Markdown: " + abs + "/checksums.md\n");
  std::vector<std::string> paths, cats;
  for (auto& f : doc["files"]) {
    std::string path = f["path"];
    // The sbom/ and security/ entries depend on make_pack, so only their category is checked;
    // path[1] is 'b' only for sbom/.
    if (path.starts_with("sbom/") || path.starts_with("security/")) {
      EXPECT_EQ(f["category"], path[1] == 'b' ? "sbom" : "vulnerability-reporting");
      continue;
    }
    paths.push_back(path);
    cats.push_back(f["category"]);
  }
  // Byte order puts README.md first, because upper case sorts before lower case. The top-level
  // checksums.json and release-pack.zip are absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "environment-variables.json", "excluded-files.json",
                                             "excluded-files.md", "external-endpoints.json", "files-scanned.json",
                                             "policy-results.json", "ports.json", "release-manifest.json",
                                             "scan-summary.json", "services.json", "sub/checksums.json"}));
  EXPECT_EQ(doc["file_count"], doc["files"].size());
  // The indexes follow the list above: 0 is README.md, 2 is excluded-files.json, 6 is
  // policy-results.json and 7 is ports.json.
  EXPECT_EQ(cats[0], "buyer-evidence");
  EXPECT_EQ(cats[2], "generated-artifact");
  EXPECT_EQ(cats[6], "policy");
  EXPECT_EQ(cats[7], "metadata");
  std::string md = read_file(pack / "checksums.md");
  EXPECT_NE(
      md.find(
          "| File | Category | Size | SHA-256 |\n| --- | --- | ---: | --- |\n| `README.md` | buyer-evidence | 7 | `"),
      std::string::npos);
  EXPECT_TRUE(md.ends_with("to recompute hashes and detect changed or missing files.\n"));
}

TEST(Checksums, VerifyReportsChangedMissingAndExtra) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  ASSERT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
  auto ok = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(ok.code, 0);
  const int n = Json::parse(read_file(pack / "checksums.json"))["file_count"];
  EXPECT_EQ(ok.out, "Checksum verification: ok\n  Verified: " + std::to_string(n) +
                        "\n  Changed: 0\n  Missing: 0\n  Extra: 0\n");

  write_file(pack / "evidence-pack.pdf", "%PDF");  // never covered
  write_file(pack / "services.json", "{}\n");
  fs::remove(pack / "ports.json");
  // The 25 extras are more than the 20 detail lines printed. Two-digit suffixes keep byte order
  // equal to numeric order, so extra-10.txt comes first.
  for (int i = 0; i < 25; ++i) write_file(pack / ("extra-" + std::to_string(10 + i) + ".txt"), "x");
  auto bad = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(bad.code, 1);
  // n - 2 because services.json is changed and ports.json is missing; the PDF is not among the 25
  // extras.
  EXPECT_EQ(bad.out.substr(0, bad.out.find("  changed:")),
            "Checksum verification: failed\n  Verified: " + std::to_string(n - 2) +
                "\n  Changed: 1\n  Missing: 1\n  Extra: 25\n");
  EXPECT_NE(bad.out.find("  changed: services.json\n  missing: ports.json\n  extra: extra-10.txt\n"),
            std::string::npos);
  std::size_t extra_lines = 0;
  // Counts only the detail lines: the summary line is "Extra:" with a capital E.
  for (std::size_t pos = 0; (pos = bad.out.find("  extra: ", pos)) != std::string::npos; ++pos) ++extra_lines;
  EXPECT_EQ(extra_lines, 20u);
}

// Files are hashed side by side: the list and every report must still come
// out in walk order with each file's own digest.
TEST(Checksums, ManyFilesKeepWalkOrderAndTheirOwnDigests) {
  TempDir dir;
  fs::path pack = dir / "pack";
  std::vector<std::string> expected;
  // 400 files spread over d0 to d6. Four-digit names keep byte order equal to numeric order within
  // each directory.
  for (int i = 0; i < 400; ++i) {
    std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i) + ".txt";
    write_file(pack / rel, "content " + std::to_string(i) + "\n");
    expected.push_back(rel);
  }
  std::sort(expected.begin(), expected.end());  // one level of directories: byte order is walk order
  ASSERT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
  Json doc = Json::parse(read_file(pack / "checksums.json"));
  ASSERT_EQ(doc["files"].size(), expected.size());
  std::string sums;
  // Each digest is compared with sha256sum output for the same file.
  if (FILE* p = ::popen(("cd '" + pack.string() + "' && sha256sum d*/*.txt").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) sums.append(buf, n);
    ::pclose(p);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = doc["files"][i];
    EXPECT_EQ(f["path"], expected[i]);
    std::string digest = f["sha256"];
    EXPECT_NE(sums.find(digest + "  " + expected[i] + "\n"), std::string::npos) << expected[i];
  }
  // Files 399, 3 and 150 land in d0, d3 and d3. They must be reported in walk order, not in the
  // order they were changed.
  for (int i : {399, 3, 150})
    write_file(pack / ("d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i) + ".txt"), "changed");
  auto r = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(r.code, 1);
  // 397 is 400 minus the 3 changed files.
  EXPECT_NE(r.out.find("  Verified: 397\n  Changed: 3\n  Missing: 0\n  Extra: 0\n"
                       "  changed: d0/f1399.txt\n  changed: d3/f1003.txt\n  changed: d3/f1150.txt\n"),
            std::string::npos)
      << r.out;
}

TEST(Checksums, VerifyNeverOpensPathsOutsideThePack) {
  TempDir dir;
  fs::path pack = dir / "pack";
  write_file(dir / "outside.txt", "secret");
  write_file(pack / "a.txt", "a");
  // Paths outside the pack are reported missing without being opened. Entries with an empty path
  // or no path are skipped, and a.txt is expected as changed.
  write_file(pack / "checksums.json", R"({"files": [
      {"path": "../outside.txt", "sha256": "x"}, {"path": "/etc/hostname", "sha256": "x"},
      {"path": ""}, {"nopath": 1}, {"path": "a.txt", "sha256": "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB"}]})");
  auto r = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Checksum verification: failed\n  Verified: 0\n  Changed: 1\n  Missing: 2\n  Extra: 0\n"
            "  changed: a.txt\n  missing: ../outside.txt\n  missing: /etc/hostname\n");
}

TEST(Checksums, Errors) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  write_file(dir / "badjson/checksums.json", "{not json");
  write_file(dir / "file", "x");
  // weakly_canonical also accepts the path that does not exist.
  auto abs = [&](const char* p) { return fs::weakly_canonical(dir / p).string(); };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"checksums", (dir / "empty").string(), "--verify"}, "Error: No checksums.json found in " + abs("empty") + "\n"},
      {{"checksums", (dir / "missing").string()},
       "Error: Pack path must be an existing directory: " + abs("missing") + "\n"},
      {{"checksums", (dir / "file").string()}, "Error: Pack path must be an existing directory: " + abs("file") + "\n"},
  };
  for (auto& c : cases) {
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Only the message's shape is fixed: one line starting with "Error: ".
  auto r = run_talvor({"checksums", (dir / "badjson").string(), "--verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // An empty directory gets an empty list and a header-only table.
  ASSERT_EQ(run_talvor({"checksums", (dir / "empty").string()}).code, 0);
  EXPECT_EQ(Json::parse(read_file(dir / "empty/checksums.json"))["file_count"], 0);
  EXPECT_TRUE(read_file(dir / "empty/checksums.md").find("| --- | --- | ---: | --- |\n\n## Verify") !=
              std::string::npos);
}

}  // namespace checksums_test
