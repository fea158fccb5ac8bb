// The bundled example project, packed, scored and rendered with the
// stand-in tools, compared file by file with the goldens in
// tests/golden/demo-shop. What differs between runs is masked first: the
// time stamps and the absolute path of the temporary copy (whose length is
// fixed, so every size stays as written). A file holding masked text has a
// hash that differs between runs too; that hash is masked wherever it is
// written (checksums.json, checksums.md, the evidence documents).
//
// `make goldens` rewrites the goldens on purpose (TALVOR_UPDATE_GOLDENS=1);
// review the difference before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "core/digest.hpp"
#include "support/support.hpp"

namespace golden_test {

using namespace talvor::test;

namespace {

const fs::path kGoldens = source_dir() / "tests" / "golden" / "demo-shop";

// A directory under the temporary one whose path always has this many characters.
constexpr std::size_t kRootLength = 100;

fs::path fixed_length_root(const TempDir& dir) {
  std::string base = (dir / "golden-").string();
  if (base.size() + 1 > kRootLength) throw std::runtime_error("temporary directory path too long: " + base);
  return base + std::string(kRootLength - base.size(), 'x');
}

RunOptions with_tools() {
  return {.env = {{"FAKE_SYFT_SBOM", (corpus_dir() / "cyclonedx" /
                                      "anchore__syft__syft__format__cyclonedxjson__testdata__snapshot__"
                                      "TestCycloneDxDirectoryEncoder.golden")
                                         .string()},
                  {"FAKE_GRYPE_REPORT", (corpus_dir() / "grype" /
                                         "anchore__grype__grype__presenter__json__testdata__snapshot__"
                                         "TestJsonImgsPresenter.golden")
                                            .string()}},
          .isolate_path = true};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Pack-relative path -> masked content, for every regular file of the pack.
std::map<std::string, std::string> masked_pack(const fs::path& pack, const fs::path& root) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  std::map<std::string, std::string> files;
  std::vector<std::string> run_dependent_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(pack)) {
    if (!entry.is_regular_file()) continue;
    std::string raw = read_file(entry.path());
    std::string text = std::regex_replace(raw, stamp, "{TIMESTAMP}");
    replace_all(text, root.string(), "{ROOT}");
    if (text != raw) run_dependent_hashes.push_back(talvor::core::sha256_hex(raw));
    files[fs::relative(entry.path(), pack).generic_string()] = std::move(text);
  }
  for (auto& [rel, text] : files) {
    for (const auto& hash : run_dependent_hashes) replace_all(text, hash, "{SHA256 OF A MASKED FILE}");
  }
  return files;
}

std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "same lines, different line ends";
    if (la != lb || more_a != more_b) {
      return "line " + std::to_string(line) + "\n  golden: " + (more_a ? la : "<end>") +
             "\n  now:    " + (more_b ? lb : "<end>");
    }
  }
}

}  // namespace

TEST(Golden, DemoShopPackMatchesTheGoldens) {
  TempDir dir;
  const fs::path root = fixed_length_root(dir);
  fs::create_directories(root);
  fs::copy(source_dir() / "examples" / "demo-shop", root / "demo-shop", fs::copy_options::recursive);
  const fs::path pack = root / "out" / "release-pack-demo-shop-1.4.0";
  const std::vector<std::vector<std::string>> steps = {
      {"pack", (root / "demo-shop").string(), "--product", "Demo Shop", "--version", "1.4.0", "--output-root",
       (root / "out").string()},
      {"policy-check", pack.string()},
      {"evidence", pack.string()},
  };
  for (const auto& args : steps) {
    RunResult r = run_talvor(args, with_tools());
    ASSERT_EQ(r.code, 0) << args[0] << "\n" << r.out << r.err;
  }
  const std::map<std::string, std::string> now = masked_pack(pack, root);

  const char* update = std::getenv("TALVOR_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    fs::remove_all(kGoldens);
    for (const auto& [rel, text] : now) write_file(kGoldens / rel, text);
    GTEST_SKIP() << "goldens rewritten in " << kGoldens << ": review the difference before committing it";
  }

  ASSERT_TRUE(fs::is_directory(kGoldens)) << "no goldens: run `make goldens`";
  std::map<std::string, std::string> golden;
  for (const auto& entry : fs::recursive_directory_iterator(kGoldens)) {
    if (entry.is_regular_file())
      golden[fs::relative(entry.path(), kGoldens).generic_string()] = read_file(entry.path());
  }
  for (const auto& [rel, text] : golden) {
    auto it = now.find(rel);
    if (it == now.end()) {
      ADD_FAILURE() << rel << ": in the goldens, no longer written";
    } else if (it->second != text) {
      ADD_FAILURE() << rel << " differs from its golden at " << first_difference(text, it->second);
    }
  }
  for (const auto& [rel, text] : now) {
    EXPECT_TRUE(golden.count(rel)) << rel << ": written now, not in the goldens (`make goldens` to accept it)";
  }
}

}  // namespace golden_test
