// Progress on standard error: a line rewritten in place on a terminal
// (checked under a pseudo-terminal made by script(1)), "Still running"
// lines for slow tools everywhere else, and nothing more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "support/support.hpp"

namespace progress_test {

using namespace talvor::test;

namespace {

std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

void make_project(const TempDir& dir) {
  write_file(dir / "proj/docker-compose.yml", "services:\n  web:\n    image: nginx:1.25\n");
  write_file(dir / "proj/app.py", "import os\nos.environ['SECRET_KEY']\nURL = 'https://api.example.com'\n");
  write_file(dir / "proj/src/worker.js", "process.env.QUEUE_URL\n");
}

std::vector<std::string> pack_args(const TempDir& dir) {
  return {"pack", (dir / "proj").string(), "-p", "Shop", "-v", "1", "-o", (dir / "out").string()};
}

}  // namespace

TEST(Progress, OffATerminalASlowToolPrintsStillRunningLinesOnly) {
  TempDir dir;
  make_project(dir);
  auto quiet = run_talvor(pack_args(dir));
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");  // quick tools: nothing

  RunOptions options;
  options.env["FAKE_SYFT_SLEEP"] = "2.5";
  options.env["TALVOR_PROGRESS_HEARTBEAT_SECONDS"] = "1";
  auto slow = run_talvor(pack_args(dir), options);
  ASSERT_EQ(slow.code, 0) << slow.err;
  EXPECT_EQ(slow.out, quiet.out);
  const std::regex line(R"(Still running: syft on (the project directory|image nginx:1\.25) \(\d+ s\))");
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < slow.err.size()) {
    std::size_t end = slow.err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << slow.err;
    std::string text = slow.err.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    ++lines;
    start = end + 1;
  }
  EXPECT_GE(lines, 2u) << slow.err;  // both syft runs take 2.5 s
}

TEST(Progress, OnATerminalOneLineIsRewrittenAndErased) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  make_project(dir);
  auto plain = run_talvor(pack_args(dir));
  ASSERT_EQ(plain.code, 0);

  std::string command = "env PATH=" + sh_quoted(fakebin_dir().string() + ":/usr/bin:/bin") + " FAKE_SYFT_SLEEP=1.5 " +
                        sh_quoted(TALVOR_BINARY);
  for (const auto& a : pack_args(dir)) command += " " + sh_quoted(a);
  // script runs the command on a pseudo-terminal and copies what it shows.
  std::string shown = capture("script -qec " + sh_quoted(command) + " /dev/null");

  const std::string erase = "\r\x1b[K";
  for (const char* part :
       {"Walking the project (directories): ", "syft on the project directory, 1 s", "syft on image nginx:1.25",
        "Images scanned: 0 of 1", "grype on the project SBOM, 0 s", "Searching text files: "}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  }
  EXPECT_TRUE(shown.starts_with(erase + "Walking the project (directories): 0, 0 s")) << shown;
  // After the last erase comes exactly what a run without a terminal prints
  // (the terminal turns each "\n" into "\r\n").
  std::size_t last = shown.rfind(erase);
  ASSERT_NE(last, std::string::npos);
  std::string rest = shown.substr(last + erase.size());
  std::string expected = std::regex_replace(plain.out, std::regex("\n"), "\r\n");
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(shown.substr(0, last).find('\n'), std::string::npos) << "a progress line left a line behind";
}

// No project text reaches the terminal raw: an image name is the one label
// that could carry it, and one that is not a valid reference (here with a
// right-to-left override) is refused before any label names it; the line
// itself is escaped as every other printed value besides.
TEST(Progress, LabelsAreEscapedOnATerminal) {
  ASSERT_EQ(::access("/usr/bin/script", X_OK), 0) << "script(1) is not installed (scripts/install-deps.sh)";
  TempDir dir;
  write_file(dir / "proj/docker-compose.yml", "services:\n  web:\n    image: \"nginx\\u202e:1.25\"\n");
  std::string command = "env PATH=" + sh_quoted(fakebin_dir().string() + ":/usr/bin:/bin") + " FAKE_SYFT_SLEEP=1.5 " +
                        sh_quoted(TALVOR_BINARY);
  for (const auto& a : pack_args(dir)) command += " " + sh_quoted(a);
  std::string shown = capture("script -qec " + sh_quoted(command) + " /dev/null");
  EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("syft on image"), std::string::npos) << shown;
  const std::string summary = read_file(dir / "out/release-pack-shop-1/sbom/sbom-summary.json");
  EXPECT_NE(summary.find("Image reference not scanned: "), std::string::npos) << summary;
}

}  // namespace progress_test
