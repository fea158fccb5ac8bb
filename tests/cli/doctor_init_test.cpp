// doctor and init end to end, with stand-in tools on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/support.hpp"

namespace talvor {
namespace {

using test::RunOptions;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Printed once, after all check lines, whenever a scanner is missing, even when the output
// directory check fails.
const std::string GUIDANCE =
    "Install Syft and Grype:\n\nLinux / WSL:\n"
    "  curl -sSfL https://get.anchore.io/syft | sudo sh -s -- -b /usr/local/bin\n"
    "  curl -sSfL https://get.anchore.io/grype | sudo sh -s -- -b /usr/local/bin\n\n"
    "macOS Homebrew:\n  brew install syft\n  brew install grype\n\n"
    "Windows:\n  winget install Anchore.Syft\n  winget install Anchore.Grype\n\n"
    "Windows with WSL:\n  Run the Linux / WSL commands inside your WSL distribution.\n";

// Each Doctor has its own tools directory, which holds symlinks to the chosen executables from
// fakebin_dir, and its own working directory, so each test decides which tools exist.
struct Doctor {
  TempDir tools, cwd;
  explicit Doctor(std::initializer_list<const char*> names) {
    for (const char* t : names) fs::create_symlink(test::fakebin_dir() / t, tools / t);
  }
  // Writes a file into the tools directory and makes it executable with mode 0755, so the tool can
  // be replaced by any script.
  void script(const std::string& name, const std::string& text) {
    write_file(tools / name, text);
    ::chmod((tools / name).c_str(), 0755);
  }
  test::RunResult run(std::vector<std::string> args = {}, std::map<std::string, std::optional<std::string>> env = {}) {
    // The tools directory comes first on PATH, ahead of the system directories, which are still
    // needed to run the scripts.
    env["PATH"] = tools.path().string() + ":/usr/bin:/bin";
    // "doctor" is put in front of the args, so callers pass only its options.
    args.insert(args.begin(), "doctor");
    return test::run_talvor(args, RunOptions{.cwd = cwd.path(), .env = env, .fakebin = false});
  }
};

// The runtime line depends on the build; the rest is pinned exactly.
std::string strip_runtime_line(const std::string& out) {
  // The backreference makes the required library the same one as the detected one; without a
  // multiline flag, ^ anchors only at the start of the output.
  static const std::regex runtime(
      R"(^\[OK\] C\+\+ runtime: (libstdc\+\+|libc\+\+) \d+ detected; \1 \d+\+ required\.\n)");
  // A missing runtime line is reported as a test failure, and the output is then returned
  // unchanged.
  EXPECT_TRUE(std::regex_search(out, runtime)) << out;
  // format_first_only removes just that one line.
  return std::regex_replace(out, runtime, "", std::regex_constants::format_first_only);
}

TEST(Doctor, AllToolsPresent) {
  Doctor d{"docker", "syft", "grype"};
  auto r = d.run();
  EXPECT_EQ(r.code, 0) << r.err;
  // The default output directory is reports under cwd, printed as an absolute path; fs::canonical
  // also resolves any symlink in the temp path.
  EXPECT_EQ(strip_runtime_line(r.out),
            "[OK] Docker: Docker version 24.0.7-fake, build afdd53b\n"
            "[OK] Syft: Application:   syft\n"
            "[OK] Grype: Application:         grype\n"
            "[OK] Output directory: " +
                fs::canonical(d.cwd.path()).string() + "/reports is writable.\n");
  EXPECT_TRUE(fs::is_directory(d.cwd / "reports"));
  EXPECT_TRUE(fs::is_empty(d.cwd / "reports"));  // the probe file is gone
  EXPECT_EQ(r.err, "");
}

TEST(Doctor, NoToolsPrintsGuidanceOnce) {
  Doctor d{};
  // A missing tool is a warning, so doctor exits 0; a relative -o path is printed after the
  // canonical cwd.
  auto r = d.run({"-o", "out/evidence"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(strip_runtime_line(r.out),
            "[WARN] Docker: Docker was not found on PATH. Docker is required for the local Compose stack.\n"
            "[WARN] Syft: syft was not found on PATH. SBOM/vulnerability scans will be marked missing.\n"
            "[WARN] Grype: grype was not found on PATH. SBOM/vulnerability scans will be marked missing.\n"
            "[OK] Output directory: " +
                fs::canonical(d.cwd.path()).string() + "/out/evidence is writable.\n\n" + GUIDANCE);
}

TEST(Doctor, MisbehavingTools) {
  Doctor d{"docker", "syft"};
  // Docker prints nothing and fails, so its warning shows only its path. Syft's message is taken
  // from stderr, skipping the blank first line, trimmed and cut at the next newline. Non-zero
  // exits still leave doctor's exit code at 0.
  auto silent = d.run({}, {{"FAKE_DOCKER_VERSION_OUTPUT", ""},
                           {"FAKE_DOCKER_VERSION_EXIT", "1"},
                           {"FAKE_SYFT_VERSION_OUTPUT", ""},
                           {"FAKE_SYFT_STDERR", "\n  syft: broken config\nmore"},
                           {"FAKE_SYFT_VERSION_EXIT", "3"}});
  EXPECT_EQ(silent.code, 0);
  std::string out = strip_runtime_line(silent.out);
  EXPECT_TRUE(out.starts_with("[WARN] Docker: " + (d.tools / "docker").string() +
                              "\n"
                              "[WARN] Syft: syft: broken config\n"
                              "[WARN] Grype: grype was not found on PATH."))
      << out;
  EXPECT_NE(out.find("\n\nInstall Syft and Grype:\n"), std::string::npos);

  // A 1-second limit stops docker sleeping for 30 seconds, and the limit shows in the message.
  auto hanging = d.run({}, {{"FAKE_DOCKER_SLEEP", "30"}, {"TALVOR_TOOL_TIMEOUT_SECONDS", "1"}});
  EXPECT_NE(strip_runtime_line(hanging.out)
                .find("[WARN] Docker: Docker exists but could not be executed: Command timed out after 1 seconds.\n"),
            std::string::npos)
      << hanging.out;

  // The shebang names an interpreter that does not exist, so running grype fails with ENOENT.
  d.script("grype", "#!/nonexistent/interpreter\n");
  auto broken = d.run();
  EXPECT_NE(broken.out.find("[WARN] Grype: Grype exists but could not be executed: No such file or directory\n"),
            std::string::npos)
      << broken.out;
}

TEST(Doctor, OutputDirectoryThatCannotBeCreatedFails) {
  Doctor d{"docker", "syft"};
  write_file(d.cwd / "taken", "a file, not a directory");
  // "taken" is a regular file, so sub cannot be created under it; the message prints the path
  // normalised to "taken/sub", and exit 1 is doctor's only failure here.
  auto r = d.run({"--output-dir", "./taken//sub"});
  EXPECT_EQ(r.code, 1);
  std::string out = strip_runtime_line(r.out);
  // The failure line comes after the tool lines and before the guidance.
  EXPECT_NE(out.find("[WARN] Grype: grype was not found on PATH. SBOM/vulnerability scans will be marked missing.\n"
                     "[FAIL] Output directory: taken/sub is not writable: Not a directory\n\n" +
                     GUIDANCE),
            std::string::npos)
      << out;
}

const std::string TEMPLATE =
    "# Talvor local scan exclusions\n"
    "# Keep real secrets and generated outputs out of release evidence scans.\n"
    ".env\n.env.local\n.env.development\n.env.production\n.env.test\n*.pem\n*.key\nsecrets/**\ntmp/**\ndist/**\n"
    "build/**\n";

// Without an argument init works in the current directory and prints paths relative to it.
TEST(Init, WritesTemplateAndKeepsAnExistingFile) {
  TempDir cwd;
  auto r = test::run_talvor({"init"}, RunOptions{.cwd = cwd.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Created .talvor/evidence\nPrepared .talvorignore\n");
  EXPECT_TRUE(fs::is_directory(cwd / ".talvor/evidence"));
  EXPECT_EQ(test::read_file(cwd / ".talvorignore"), TEMPLATE);

  // An existing .talvorignore with CRLF and no final newline is kept byte for byte, yet the
  // message still reads "Prepared".
  write_file(cwd / ".talvorignore", "custom\r\nno newline");
  r = test::run_talvor({"init", "."}, RunOptions{.cwd = cwd.path()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Created .talvor/evidence\nPrepared .talvorignore\n");
  EXPECT_EQ(test::read_file(cwd / ".talvorignore"), "custom\r\nno newline");

  // Missing parent directories are created, and the trailing slash is dropped from the printed
  // paths.
  r = test::run_talvor({"init", "some/dir/"}, RunOptions{.cwd = cwd.path()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Created some/dir/.talvor/evidence\nPrepared some/dir/.talvorignore\n");
  EXPECT_EQ(test::read_file(cwd / "some/dir/.talvorignore"), TEMPLATE);

  // A target that is a regular file is an error; only the "Error: " prefix is pinned.
  write_file(cwd / "file", "x");
  r = test::run_talvor({"init", "file"}, RunOptions{.cwd = cwd.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace talvor
