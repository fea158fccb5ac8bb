#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "scanner/tools.hpp"
#include "support/support.hpp"

namespace talvor {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// True once the process is gone or only a zombie waiting for its reaper.
bool process_dead(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, CapturesMegabytesOnBothStreamsWithoutDeadlock) {
  // 8 MiB to each stream, interleaved, far beyond any pipe buffer.
  auto r = core::run_process({"sh", "-c",
                              "i=0; while [ $i -lt 8 ]; do head -c 1048576 /dev/zero | tr '\\0' o; "
                              "head -c 1048576 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; exit 7"},
                             60s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out.size(), 8u * 1048576);
  EXPECT_EQ(r.err.size(), 8u * 1048576);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, TimeOutKillsTheWholeGroupAndKeepsEarlierOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = core::run_process({"sh", "-c", "sleep 30 & echo $!; echo partial >&2; wait"}, 700ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.err, "partial\n");
  pid_t grandchild = std::stoi(r.out);
  bool dead = false;
  for (int i = 0; i < 100 && !dead; ++i) {
    dead = process_dead(grandchild);
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dead) << "grandchild " << grandchild << " survived the time-out";
}

TEST(Process, ChildThatClosesItsStreamsIsStillBoundByTheDeadline) {
  auto r = core::run_process({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, 500ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
}

TEST(Process, StartFailures) {
  TempDir dir;
  write_file(dir / "plain", "#!/bin/sh\necho hi\n");  // not executable
  write_file(dir / "no-shebang", "echo hi\n");
  ::chmod((dir / "no-shebang").c_str(), 0755);
  write_file(dir / "bad-interpreter", "#!/nonexistent/interpreter\n");
  ::chmod((dir / "bad-interpreter").c_str(), 0755);
  struct Case {
    std::string program;
    bool not_found;
  } cases[] = {
      {"talvor-no-such-program-xyz", true},
      {(dir / "plain").string(), false},
      {(dir / "no-shebang").string(), false},
      // An interpreter that is gone looks like a program that vanished.
      {(dir / "bad-interpreter").string(), true},
  };
  for (const auto& c : cases) {
    auto r = core::run_process({c.program}, 5s);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.not_found, c.not_found) << c.program;
    EXPECT_FALSE(r.spawn_error.empty()) << c.program;
  }
}

TEST(Process, SignalDeathIsANegativeSignalNumber) {
  auto r = core::run_process({"sh", "-c", "kill -SEGV $$"}, 5s);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, -SIGSEGV);
}

TEST(Process, ArgumentsAreNotExpandedByAShell) {
  auto r = core::run_process({"printf", "%s|", "$HOME", "a b", "*", "`id`"}, 5s);
  EXPECT_EQ(r.out, "$HOME|a b|*|`id`|");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, FindExecutable) {
  TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\n");
  ::chmod((dir / "tool").c_str(), 0755);
  write_file(dir / "data", "x");
  std::filesystem::create_directory(dir / "subdir");
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(core::find_executable("tool"), dir / "tool");
  EXPECT_FALSE(core::find_executable("data"));
  EXPECT_FALSE(core::find_executable("subdir"));
  EXPECT_FALSE(core::find_executable(""));
  EXPECT_EQ(core::find_executable((dir / "tool").string()), dir / "tool");
  ::setenv("PATH", old_path.c_str(), 1);
}

// An empty or relative PATH entry names the working directory, which may be
// the project under scan: a program planted there is neither found nor run.
TEST(Process, EmptyAndRelativePathEntriesAreSkipped) {
  TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\ntouch ran\n");
  ::chmod((dir / "tool").c_str(), 0755);
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(dir / "tool", dir / "bin" / "tool");
  const std::string old_path = std::getenv("PATH");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* search : {"", ":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ".:/usr/bin", "bin:/usr/bin", "./bin"}) {
    ::setenv("PATH", search, 1);
    EXPECT_FALSE(core::find_executable("tool")) << '"' << search << '"';
    auto r = core::run_process({"tool"}, 5s);
    EXPECT_FALSE(r.started) << '"' << search << '"';
    EXPECT_TRUE(r.not_found) << '"' << search << '"';
  }
  ::setenv("PATH", ("/nonexistent::" + (dir / "bin").string()).c_str(), 1);
  EXPECT_EQ(core::find_executable("tool"), dir / "bin" / "tool");
  std::filesystem::current_path(old_cwd);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// A tool that exits but leaves a helper holding its output pipes has
// finished: its status and output count, the run is no time-out, and the
// helper (in the tool's process group) does not outlive the run.
TEST(Process, HelperHoldingThePipesDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto r = core::run_process({"sh", "-c", "sleep 60 & echo $!; echo done >&2; exit 3"}, 30s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_LT(took, 10s);
  pid_t helper = std::stoi(r.out);
  bool dead = false;
  for (int i = 0; i < 100 && !dead; ++i) {
    dead = process_dead(helper);
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dead) << "helper " << helper << " outlived the run";
}

TEST(Tools, RunToolOutcomes) {
  auto ok = scanner::run_tool({"sh", "-c", "printf 'a\\r\\nb\\r'; printf 'warn\\n' >&2"});
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.returncode, 0);
  EXPECT_EQ(ok.stdout_text, "a\nb\n");
  EXPECT_EQ(ok.stderr_text, "warn\n");  // standard error does not make a run fail

  auto failed = scanner::run_tool({"sh", "-c", "exit 3"});
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.returncode, 3);
  EXPECT_EQ(failed.stdout_text, "");
  EXPECT_EQ(failed.stderr_text, "");

  auto missing = scanner::run_tool({"talvor-no-such-tool", "version"});
  auto record = scanner::tool_run_record(missing);
  EXPECT_EQ(core::json_compact(record, false),
            R"({"status": "missing", "command": ["talvor-no-such-tool", "version"], "returncode": null, )"
            R"("stdout": "", "stderr": "talvor-no-such-tool is not installed."})");

  auto timed_out = scanner::run_tool({"sh", "-c", "echo before; sleep 30"}, 1);
  EXPECT_EQ(timed_out.status, "failed");
  EXPECT_FALSE(timed_out.returncode);
  EXPECT_EQ(timed_out.stdout_text, "before\n");
  EXPECT_EQ(timed_out.stderr_text, "Command timed out after 1 seconds.");

  auto invalid = scanner::run_tool({"printf", "ok\\377\\376!"});
  EXPECT_EQ(invalid.stdout_text, "ok!");
}

TEST(Tools, TimeoutOverrideFromTheEnvironment) {
  ::setenv(scanner::TOOL_TIMEOUT_ENV, "1", 1);
  EXPECT_EQ(scanner::effective_timeout_seconds(600), 1);
  auto r = scanner::run_tool({"sleep", "30"});
  EXPECT_EQ(r.stderr_text, "Command timed out after 1 seconds.");
  for (const char* bad : {"0", "-5", "abc", "1.5", ""}) {
    ::setenv(scanner::TOOL_TIMEOUT_ENV, bad, 1);
    EXPECT_EQ(scanner::effective_timeout_seconds(600), 600) << bad;
  }
  ::unsetenv(scanner::TOOL_TIMEOUT_ENV);
}

TEST(Tools, ToolVersion) {
  TempDir dir;
  write_file(dir / "only-stderr", "#!/bin/sh\nprintf '\\n  tool 2.1\\nbuild x\\n' >&2\n");
  write_file(dir / "silent-fail", "#!/bin/sh\nexit 4\n");
  ::chmod((dir / "only-stderr").c_str(), 0755);
  ::chmod((dir / "silent-fail").c_str(), 0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(core::json_compact(scanner::tool_version("only-stderr"), false),
            R"({"tool": "only-stderr", "installed": true, "version": "tool 2.1", "status": "ok"})");
  EXPECT_EQ(core::json_compact(scanner::tool_version("silent-fail"), false),
            R"({"tool": "silent-fail", "installed": false, "version": "version command returned no output", )"
            R"("status": "failed"})");
  EXPECT_EQ(core::json_compact(scanner::tool_version("absent-tool"), false),
            R"({"tool": "absent-tool", "installed": false, "version": null})");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(Tools, ExcludeArgs) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> args;
  } cases[] = {
      {{}, {}},
      {{"", "  \t"}, {}},
      {{"./build/**", "*/tmp", "**/cache", " node_modules "},
       {"--exclude", "./build/**", "--exclude", "*/tmp", "--exclude", "**/cache", "--exclude", "**/node_modules"}},
      {{"secrets/**", "/dist/app", "../shared/config", "//x/y", "/./../a/b"},
       {"--exclude", "./secrets/**", "--exclude", "./dist/app", "--exclude", "./shared/config", "--exclude", "./x/y",
        "--exclude", "./a/b"}},
      // The dot of a hidden directory stays, or the pattern would match nothing.
      {{".github/workflows/*", ".env", "*.pem"},
       {"--exclude", "./.github/workflows/*", "--exclude", "**/.env", "--exclude", "**/*.pem"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::tool_exclude_args(c.patterns), c.args);
}

}  // namespace
}  // namespace talvor
