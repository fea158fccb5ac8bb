// Commands that re-seal a pack as a side effect (diff into pack B, evidence,
// export, zip) refuse a pack whose scan documents no longer match its
// checksums, and write nothing; only `checksums` accepts such a pack.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/support.hpp"

namespace refresh_guard_test {

using namespace talvor::test;

namespace {

// Every file below a directory with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return files;
}

// A sealed pack whose checksums cover the diff and policy reports too.
fs::path make_sealed_pack(const TempDir& dir) {
  write_file(dir / "proj/app.py", "URL = 'https://api.example.com/v1'\n");
  const RunOptions no_tools{.env = {{"PATH", "/nonexistent"}}, .fakebin = false};
  auto r = run_talvor({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()}, no_tools);
  EXPECT_EQ(r.code, 0) << r.err;
  const fs::path pack = dir / "out/release-pack-p-1";
  write_file(pack / "release-diff.json", "{}\n");
  write_file(pack / "release-diff.md", "# diff\n");
  write_file(pack / "sub/release-diff.md", "# not a top-level report\n");
  EXPECT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  EXPECT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
  return pack;
}

const std::string REFUSAL_TAIL =
    "run 'talvor checksums --verify' to list them, or 'talvor checksums' to accept the pack as it is.\n";

}  // namespace

TEST(RefreshGuard, ChangedScanEvidenceIsNeverResealed) {
  TempDir dir;
  const fs::path sealed = make_sealed_pack(dir);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string err;  // empty: accepted
  } cases[] = {
      // The exempt reports change too: they are not counted.
      {"changed scan document",
       [](const fs::path& p) {
         write_file(p / "security/vulnerability-summary.json", R"({"status": "ok", "vulnerability_counts": {}})");
         write_file(p / "policy-results.json", "{}\n");
         fs::remove(p / "release-diff.md");
       },
       "Error: Pack checksums do not match (1 changed, 0 missing); " + REFUSAL_TAIL},
      {"missing scan document and a nested report name",
       [](const fs::path& p) {
         fs::remove(p / "services.json");
         write_file(p / "sub/release-diff.md", "changed\n");
       },
       "Error: Pack checksums do not match (1 changed, 1 missing); " + REFUSAL_TAIL},
      {"rewritten policy report", [](const fs::path& p) { write_file(p / "policy-results.json", "{}\n"); }, ""},
      {"extra file", [](const fs::path& p) { write_file(p / "notes.txt", "reviewed\n"); }, ""},
      {"no checksums.json", [](const fs::path& p) { fs::remove(p / "checksums.json"); }, ""},
      {"checksums.json not JSON", [](const fs::path& p) { write_file(p / "checksums.json", "{oops"); }, ""},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"evidence", "B"}, {"export", "B", "--format", "markdown"}, {"zip", "B"}, {"diff", "A", "B"}};
  for (const auto& c : cases) {
    for (const auto& command : commands) {
      const std::string label = std::string(c.name) + " / " + command[0];
      // diff loads checksums.json with the other scan documents and reports invalid JSON, as it always has.
      if (command[0] == "diff" && std::string(c.name) == "checksums.json not JSON") continue;
      TempDir work;
      fs::copy(sealed, work / "A", fs::copy_options::recursive);
      fs::copy(sealed, work / "B", fs::copy_options::recursive);
      c.change(work / "B");
      const auto before = snapshot(work / "B");
      auto r = run_talvor(command, {.cwd = work.path()});
      if (!c.err.empty()) {
        EXPECT_EQ(r.code, 1) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_TRUE(snapshot(work / "B") == before) << label << ": the pack was written to";
        continue;
      }
      EXPECT_EQ(r.code, 0) << label << r.err;
      auto verify = run_talvor({"checksums", "B", "--verify"}, {.cwd = work.path()});
      EXPECT_EQ(verify.code, 0) << label << verify.out;
    }
  }
}

}  // namespace refresh_guard_test
