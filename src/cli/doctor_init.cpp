// doctor and init: local prerequisites and a project's starter files.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "scanner/tools.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;

namespace {

// Printed only when syft or grype is missing from PATH, one line at a time by cmd_doctor.
const char* const INSTALL_GUIDANCE =
    "Install Syft and Grype:\n"
    "\n"
    "Linux / WSL:\n"
    "  curl -sSfL https://get.anchore.io/syft | sudo sh -s -- -b /usr/local/bin\n"
    "  curl -sSfL https://get.anchore.io/grype | sudo sh -s -- -b /usr/local/bin\n"
    "\n"
    "macOS Homebrew:\n"
    "  brew install syft\n"
    "  brew install grype\n"
    "\n"
    "Windows:\n"
    "  winget install Anchore.Syft\n"
    "  winget install Anchore.Grype\n"
    "\n"
    "Windows with WSL:\n"
    "  Run the Linux / WSL commands inside your WSL distribution.";

// Written by init only when no entry named .talvorignore exists, so an existing file is never
// replaced.
const char* const IGNORE_TEMPLATE =
    "# Talvor local scan exclusions\n"
    "# Keep real secrets and generated outputs out of release evidence scans.\n"
    ".env\n"
    ".env.local\n"
    ".env.development\n"
    ".env.production\n"
    ".env.test\n"
    "*.pem\n"
    "*.key\n"
    "secrets/**\n"
    "tmp/**\n"
    "dist/**\n"
    "build/**\n";

// status is ok, warn or fail. upper() prints any other value as FAIL, and only "fail" makes
// cmd_doctor return 1.
struct Check {
  std::string name, status, detail;
};

// The runtime this binary needs is the C++ standard library it was built
// against: C++20 support arrives complete enough with GNU libstdc++ 11
// (clang's libc++ 14). The loader refuses an older shared library than the
// one the binary was linked with, so the build-time release is a floor for
// the running one.
Check runtime_check() {
#if defined(_GLIBCXX_RELEASE)
  const int running = _GLIBCXX_RELEASE, minimum = 11;
  const std::string library = "libstdc++ ";
#elif defined(_LIBCPP_VERSION)
  const int running = _LIBCPP_VERSION / 1000, minimum = 14;
  const std::string library = "libc++ ";
#else
  // With an unknown library, running is 0 and the minimum is 1, so this check always reports fail.
  const int running = 0, minimum = 1;
  const std::string library = "unknown C++ library ";
#endif
  return {"C++ runtime", running >= minimum ? "ok" : "fail",
          library + std::to_string(running) + " detected; " + library + std::to_string(minimum) + "+ required."};
}

core::ProcessResult probe(const fs::path& executable, const char* argument, int timeout_seconds) {
  // failure_text repeats this same effective_timeout_seconds call, so the number of seconds it
  // reports matches the wait used here.
  int seconds = scanner::effective_timeout_seconds(timeout_seconds);
  return core::run_process({executable.string(), argument}, std::chrono::seconds(seconds));
}

std::string failure_text(const core::ProcessResult& r, int timeout_seconds) {
  if (r.timed_out) {
    return "Command timed out after " + std::to_string(scanner::effective_timeout_seconds(timeout_seconds)) +
           " seconds.";
  }
  // Callers reach this only when the process didn't start, so spawn_error carries the reason.
  return r.spawn_error;
}

Check docker_check() {
  auto docker = core::find_executable("docker");
  if (!docker)
    return {"Docker", "warn", "Docker was not found on PATH. Docker is required for the local Compose stack."};
  // A non-zero exit still produces a check, as warn, with whatever text the command printed.
  core::ProcessResult r = probe(*docker, "--version", 5);
  if (!r.started || r.timed_out) {
    return {"Docker", "warn", "Docker exists but could not be executed: " + failure_text(r, 5)};
  }
  std::string out = core::decode_text(r.out), err = core::decode_text(r.err);
  // The detail falls back from stdout to stderr, then to the executable's path when both are
  // blank.
  std::string detail(core::trim(out));
  if (detail.empty()) detail = core::trim(err);
  if (detail.empty()) detail = docker->string();
  return {"Docker", r.exit_code == 0 ? "ok" : "warn", detail};
}

Check tool_check(const std::string& tool, const std::string& label, bool& missing) {
  auto path = core::find_executable(tool);
  if (!path) {
    // missing is only ever set to true here, so the caller must start it at false.
    missing = true;
    return {label, "warn", tool + " was not found on PATH. SBOM/vulnerability scans will be marked missing."};
  }
  // The tools are asked with the word "version" rather than a flag, and are given 10 seconds
  // against Docker's 5.
  core::ProcessResult r = probe(*path, "version", 10);
  if (!r.started || r.timed_out) {
    return {label, "warn", label + " exists but could not be executed: " + failure_text(r, 10)};
  }
  std::string out = core::decode_text(r.out), err = core::decode_text(r.err);
  std::string_view text = core::trim(out);
  if (text.empty()) text = core::trim(err);
  auto lines = core::split_lines(text);
  // Only the first line of the output is kept, so a multi-line version report shows just its first
  // line.
  std::string detail = lines.empty() ? path->string() : std::string(lines.front());
  return {label, r.exit_code == 0 ? "ok" : "warn", detail};
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Creates the directory and a throw-away file in it: the same steps a scan
// takes before writing its output.
Check output_dir_check(const std::string& typed) {
  const std::string shown = core::display_path(typed);
  auto fail = [&](const std::string& error) {
    return Check{"Output directory", "fail", shown + " is not writable: " + error};
  };
  std::error_code ec;
  fs::path dir(typed);
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Even when create_directories reports no error, the path is confirmed to be a directory before
  // the write probe.
  if (!fs::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
  // probe_write returns 0 on success or an errno value, which errno_text turns into a message.
  if (int error = core::probe_write(dir, ".talvor-doctor-"); error != 0) return fail(errno_text(error));
  // Success shows the resolved path, while failures show the display form of the path as typed.
  return {"Output directory", "ok", core::resolve_path(dir).string() + " is writable."};
}

std::string upper(const std::string& status) { return status == "ok" ? "OK" : status == "warn" ? "WARN" : "FAIL"; }

}  // namespace

int cmd_doctor(const std::string& output_dir) {
  bool syft_missing = false, grype_missing = false;
  std::vector<Check> checks;
  // The lines print in push order, and every check runs even after an earlier one fails.
  checks.push_back(runtime_check());
  checks.push_back(docker_check());
  checks.push_back(tool_check("syft", "Syft", syft_missing));
  checks.push_back(tool_check("grype", "Grype", grype_missing));
  checks.push_back(output_dir_check(output_dir));
  bool failed = false;
  for (const auto& c : checks) {
    std::string line = "[";  // piece by piece: GCC 12 at -O3 warns falsely on "[" + std::string
    line += upper(c.status);
    line += "] " + c.name + ": " + c.detail;
    core::print_out(line);
    // Only fail affects the exit code; warn, such as Docker being absent, still leaves it at 0.
    failed = failed || c.status == "fail";
  }
  if (syft_missing || grype_missing) {
    core::print_out("");
    // One line at a time: the console shows a newline inside a line escaped.
    for (std::string_view line : core::split_lines(INSTALL_GUIDANCE)) core::print_out(line);
  }
  return failed ? 1 : 0;
}

int cmd_init(const std::string& project_dir) {
  const fs::path root(project_dir);
  const fs::path evidence = root / ".talvor" / "evidence";
  const fs::path ignore_file = root / ".talvorignore";
  try {
    // Called without an error_code, so a failure throws filesystem_error and the catch below
    // reports it with the project path.
    fs::create_directories(evidence);
    std::error_code ec;
    // Any entry at that name counts, a dangling symbolic link included.
    if (!fs::exists(fs::symlink_status(ignore_file, ec))) core::write_file_atomic(ignore_file, IGNORE_TEMPLATE);
  } catch (const fs::filesystem_error& e) {
    core::print_err("Error: Cannot prepare " + core::display_path(project_dir) + ": " + e.code().message());
    return 1;
  } catch (const std::exception& e) {
    // Any other exception goes to report_error, and its return value becomes the exit code.
    return report_error(e);
  }
  // "Prepared" is printed both when the ignore file was just written and when an entry with that
  // name already existed.
  core::print_out("Created " + core::display_path(evidence));
  core::print_out("Prepared " + core::display_path(ignore_file));
  return 0;
}

}  // namespace talvor::cli
