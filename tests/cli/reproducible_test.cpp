// SOURCE_DATE_EPOCH: the same tree packs to the same bytes at any time, in
// any time zone; bad values are refused before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/json.hpp"
#include "support/support.hpp"

namespace reproducible_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

constexpr const char* kEpoch = "1700000000";  // 2023-11-14T22:13:20+00:00

void make_project(const fs::path& root) {
  write_file(root / "docker-compose.yml",
             "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n    environment:\n"
             "      API_TOKEN: x\n");
  write_file(root / "app.py", "import os\nURL = 'https://api.stripe.com/v1'\nos.environ['SECRET_KEY']\n");
  write_file(root / "requirements.txt", "flask==2.0\n");
}

// Every file below root, by pack-relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// Moves every file's time of the pack by `shift`, as a later day would leave them.
void touch_all(const fs::path& root, std::chrono::hours shift) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) + shift);
  }
}

// pack, diff against an earlier pack, evidence in every format and the ZIP,
// all under the given environment. Returns the pack directory.
fs::path build(const TempDir& dir, const fs::path& earlier, std::map<std::string, std::optional<std::string>> env,
               std::chrono::hours shift) {
  RunOptions options{.env = std::move(env)};
  options.env["FAKE_GRYPE_REPORT"] =
      (corpus_dir() / "grype/anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonDirsPresenter.golden")
          .string();
  auto r =
      run_talvor({"pack", (dir / "proj").string(), "-p", "Shop", "-v", "2.0", "-o", (dir / "out").string()}, options);
  EXPECT_TRUE(r.code == 0 || r.code == 2) << r.err;
  fs::path pack = dir / "out/release-pack-shop-2.0";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"diff", earlier.string(), pack.string()}, {"policy-check", pack.string()}, {"export", pack.string()}}) {
    r = run_talvor(args, options);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  touch_all(pack, shift);
  r = run_talvor({"zip", pack.string()}, options);
  EXPECT_EQ(r.code, 0) << r.err;
  return pack;
}

}  // namespace

TEST(Reproducible, SamePackBytesAtDifferentTimesAndTimeZones) {
  TempDir dir;
  make_project(dir / "proj");
  auto r = run_talvor({"pack", (dir / "proj").string(), "-p", "Shop", "-v", "1.0", "-o", (dir / "old").string()});
  ASSERT_TRUE(r.code == 0 || r.code == 2) << r.err;
  const fs::path earlier = dir / "old/release-pack-shop-1.0";

  // Two builds a day apart in file times, in two time zones.
  fs::path pack = build(dir, earlier, {{"SOURCE_DATE_EPOCH", kEpoch}, {"TZ", "UTC"}}, std::chrono::hours(0));
  const auto first = tree(pack);
  pack = build(dir, earlier, {{"SOURCE_DATE_EPOCH", kEpoch}, {"TZ", "NZST-12"}}, std::chrono::hours(-30));
  const auto second = tree(pack);
  ASSERT_GT(first.size(), 15u);
  EXPECT_TRUE(first.count("release-pack.zip") && first.count("evidence-pack.pdf") && first.count("release-diff.md"));
  for (const auto& [name, bytes] : second) EXPECT_TRUE(first.count(name)) << name;
  for (const auto& [name, bytes] : first) {
    auto other = second.find(name);
    ASSERT_NE(other, second.end()) << name;
    EXPECT_TRUE(other->second == bytes) << name << " differs";
  }

  // Every stamp is the fixed moment, ZIP member times included (as a ZIP
  // reader shows them: DOS fields, whole even seconds).
  for (const char* doc : {"checksums.json", "release-manifest.json", "scan-summary.json", "release-diff.json"}) {
    EXPECT_EQ(Json::parse(second.at(doc))["generated_at"], "2023-11-14T22:13:20+00:00") << doc;
  }
  EXPECT_NE(second.at("evidence-pack.html").find("Generated 2023-11-14T22:13:20+00:00"), std::string::npos);
  auto dates = run_bash(
      "python3 -c \"import zipfile,sys; print(sorted({i.date_time for i in "
      "zipfile.ZipFile(sys.argv[1]).infolist()}))\" " +
      bash_quoted((pack / "release-pack.zip").string()));
  EXPECT_EQ(dates.out, "[(2023, 11, 14, 22, 13, 20)]\n");
  EXPECT_EQ(run_bash("cd " + bash_quoted(pack.string()) + " && unzip -tq release-pack.zip").code, 0);

  // Without the variable the same two builds differ: the comparison above
  // is not vacuous.
  pack = build(dir, earlier, {{"TZ", "UTC"}}, std::chrono::hours(0));
  const auto third = tree(pack);
  pack = build(dir, earlier, {{"TZ", "UTC"}}, std::chrono::hours(-30));
  const auto fourth = tree(pack);
  EXPECT_NE(third.at("checksums.json"), fourth.at("checksums.json"));
  EXPECT_NE(third.at("release-pack.zip"), fourth.at("release-pack.zip"));
  EXPECT_NE(third.at("release-pack.zip"), first.at("release-pack.zip"));
}

TEST(Reproducible, BadValuesAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  make_project(dir / "proj");
  const std::string message =
      "Error: SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 UTC, written in decimal digits "
      "only, for a moment from 1980-01-01 to 2107-12-31.\n";
  for (const char* value : {"", "abc", "1.5", "-1", " 1700000000", "1700000000\n", "0x10", "1e9", "1700000000.0", "0",
                            "315532799", "4354819200", "253402300799", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("value '") + value + "'");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"pack", (dir / "proj").string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string()},
             {"scan", (dir / "proj").string(), "-p", "Shop", "-v", "1", "-o", (dir / "scan").string()},
             {"checksums", (dir / "proj").string()}}) {
      auto r = run_talvor(args, {.env = {{"SOURCE_DATE_EPOCH", value}}});
      EXPECT_EQ(r.code, 1) << args[0];
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "scan"));
    EXPECT_FALSE(fs::exists(dir / "proj/checksums.json"));
  }
  // The bounds that are accepted: the first and the last moment a ZIP
  // member time can hold.
  for (const char* value : {"315532800", "4354819199"}) {
    fs::remove(dir / "proj/checksums.json");  // an unchanged listing keeps its stamp
    auto r = run_talvor({"checksums", (dir / "proj").string()}, {.env = {{"SOURCE_DATE_EPOCH", value}}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(read_file(dir / "proj/checksums.json"))["generated_at"],
              value[0] == '3' ? "1980-01-01T00:00:00+00:00" : "2107-12-31T23:59:59+00:00");
  }
}

}  // namespace reproducible_test
