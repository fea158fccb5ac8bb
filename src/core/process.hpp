#pragma once
// Running external programs: argument vector, no shell, both streams
// captured without deadlock, a time-out that kills the whole process group.
// The only place that spawns processes, so other platforms port one file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::core {

// Full path of an executable found on PATH (or the name itself when it
// holds a slash and is executable); nullopt when not found. Empty and
// relative PATH entries are skipped: they name the working directory.
std::optional<std::filesystem::path> find_executable(const std::string& name);

struct ProcessResult {
  bool started = false;     // false: spawn_error tells why
  bool not_found = false;   // the start failed because no such program exists
  std::string spawn_error;  // the system's description of a start failure
  bool timed_out = false;
  int exit_code = 0;  // negative signal number for a death by signal
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// Whether an environment variable is kept from child processes: TALVOR_TOKEN,
// the signing key variables (TALVOR_SIGNING_*), and any name ending in
// _TOKEN, _SECRET, _PASSWORD or _KEY (in any case), except the tools' own
// settings (SYFT_*, GRYPE_*), which they may need for registry and database
// credentials. Proxy and registry settings carry none of those endings.
bool is_withheld_variable(std::string_view name);

// The environment a child process gets: this process's, without the
// variables that is_withheld_variable names.
std::vector<std::string> child_environment();

// Runs argv[0] (looked up by find_executable) with the given arguments and time-out.
// The child gets child_environment(), never the secrets this process holds.
// Standard input is /dev/null: the child runs in its own process group, so
// reading the terminal would stop it. At the time-out the whole group is
// killed (grandchildren included). Once the program itself has exited, its
// output is read for a short grace only: a helper it left holding the pipes
// is killed with the group instead of being waited for. SIGINT and SIGTERM received meanwhile are
// passed on to the group, then delivered to this process once the child ended.
// on_wait, when given, is called at least once a second while waiting (for
// progress reports).
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::function<void()>& on_wait = {});

}  // namespace talvor::core
