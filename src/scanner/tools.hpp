#pragma once
// The one place where syft and grype are started: a uniform tool run record
// for every outcome, the tools' version probe and their exclusion arguments.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

// Time-out of every syft and grype run.
inline constexpr int DEFAULT_TOOL_TIMEOUT_SECONDS = 600;
inline constexpr int TOOL_VERSION_TIMEOUT_SECONDS = 20;

// Environment variable that, when it holds a positive whole number, replaces
// the time-out of every external tool run (scans and the doctor probes).
// Meant for tests, which cannot wait ten minutes for a hanging tool.
inline constexpr const char* TOOL_TIMEOUT_ENV = "TALVOR_TOOL_TIMEOUT_SECONDS";

// The time-out to use for a run that asks for `requested` seconds.
int effective_timeout_seconds(int requested);

struct ToolRun {
  std::string status;  // ok, failed or missing
  std::vector<std::string> command;
  std::optional<int> returncode;  // null when not found or stopped at the time-out
  std::string stdout_text;
  std::string stderr_text;  // or the runner's own message
};

// Runs command (program looked up on PATH, no shell) and waits for it at
// most timeout_seconds. Never throws for a missing program, a non-zero exit,
// a time-out or a program that cannot be started; output is decoded as
// UTF-8 with invalid bytes dropped and line ends normalised to "\n".
ToolRun run_tool(const std::vector<std::string>& command, int timeout_seconds = DEFAULT_TOOL_TIMEOUT_SECONDS);

// The record as a map with the five fields status, command, returncode,
// stdout and stderr.
core::Json tool_run_record(const ToolRun& run);

// {tool, installed, version[, status]}: `tool version` with a 20-second
// time-out; no status field when the tool is not on PATH.
core::Json tool_version(const std::string& tool);

// `--exclude` argument pairs for syft and grype from the scan's exclusion
// patterns: blank patterns dropped, "./", "*/" and "**/" patterns kept,
// other patterns with a slash anchored at the scanned directory ("./"), the
// rest matched at any depth ("**/").
std::vector<std::string> tool_exclude_args(const std::vector<std::string>& patterns);

// The error text of an unsuccessful run: standard error, else standard
// output (either redacted of credentials), else the fallback.
std::string tool_error_text(const ToolRun& run, const std::string& fallback);

}  // namespace talvor::scanner
