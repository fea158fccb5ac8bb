/*
 * Starts syft and grype and turns every outcome into a ToolRun, so callers never handle a failed
 * launch, a time-out or a non-zero exit themselves. run_tool takes the time-out from
 * effective_timeout_seconds, shows a progress step named by progress_label while core::run_process
 * waits, and maps the result to a status of ok, failed or missing. tool_run_record and
 * tool_error_text then read that ToolRun: one as the record stored in the pack, the other as the
 * error text of a failed step. tool_version and tool_exclude_args build on run_tool and on the
 * scan's exclusion patterns.
 */
#include "scanner/tools.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/process.hpp"
#include "core/progress.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace talvor::scanner {

using core::Json;

// The variable wins only when it parses as a whole positive int. "30" gives 30. "30s", "", "0",
// "-5" and values too large for int all fall back to `requested`: a trailing character leaves
// `end` short of the text's end, and overflow sets ec.
int effective_timeout_seconds(int requested) {
  const char* env = std::getenv(TOOL_TIMEOUT_ENV);
  if (!env) return requested;
  std::string_view text = env;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return requested;
  return value;
}

namespace {

// "syft on image nginx:1.25": what the progress line says of a run.
std::string progress_label(const std::vector<std::string>& command) {
  // A one-element command is labelled by the program alone, and an empty one by "tool". The second
  // element picks the wording, so {"grype", "dir:/src", ...} reads "grype on the project
  // directory".
  if (command.size() < 2) return command.empty() ? std::string("tool") : command.front();
  const std::string& source = command[1];
  if (source == "version") return command.front() + " version";
  if (source.starts_with("dir:")) return command.front() + " on the project directory";
  if (source.starts_with("sbom:")) return command.front() + " on the project SBOM";
  return command.front() + " on image " + source;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& command, int timeout_seconds) {
  ToolRun run;
  run.command = command;
  const std::string program = command.empty() ? std::string() : command.front();
  const int seconds = effective_timeout_seconds(timeout_seconds);
  // The step is a local, so it lasts until any of the returns below.
  core::ProgressStep step(progress_label(command), 0, core::ProgressKind::tool);
  core::ProcessResult result = core::run_process(command, std::chrono::seconds(seconds), core::progress_tick);
  // When the process never started, returncode stays empty and stdout stays blank. A program that
  // is not found gets "missing"; any other launch error gets "failed" with the spawn error text.
  if (!result.started) {
    if (result.not_found) {
      run.status = "missing";
      run.stderr_text = program + " is not installed.";
    } else {
      run.status = "failed";
      run.stderr_text = program + " could not be started: " + result.spawn_error + ".";
    }
    return run;
  }
  run.stdout_text = core::decode_text(result.out);
  // Once the decoded copy exists, the raw bytes are released so that a large report is not held
  // twice.
  result.out = std::string();
  // On a time-out, stdout is kept but stderr is replaced by the runner's own message and
  // returncode stays empty.
  if (result.timed_out) {
    run.status = "failed";
    run.stderr_text = "Command timed out after " + std::to_string(seconds) + " seconds.";
    return run;
  }
  run.stderr_text = core::decode_text(result.err);
  run.returncode = result.exit_code;
  // A non-zero exit is "failed" and keeps its returncode and both outputs, so tool_error_text can
  // quote them.
  run.status = result.exit_code == 0 ? "ok" : "failed";
  return run;
}

Json tool_run_record(const ToolRun& run) {
  Json command = Json::array();
  for (const auto& a : run.command) command.push_back(a);
  return {{"status", run.status},
          {"command", std::move(command)},
          {"returncode", run.returncode ? Json(*run.returncode) : Json(nullptr)},
          {"stdout", run.stdout_text},
          {"stderr", run.stderr_text}};
}

Json tool_version(const std::string& tool) {
  // When the tool is not on PATH, nothing is run and the result has no status field.
  if (!core::find_executable(tool)) return {{"tool", tool}, {"installed", false}, {"version", nullptr}};
  ToolRun run = run_tool({tool, "version"}, TOOL_VERSION_TIMEOUT_SECONDS);
  std::string_view text = core::trim(run.stdout_text);
  // Some tools print their version on standard error, so it is used when standard output is blank.
  // Only the first line is kept. "installed" is true only for a run with status ok, so a failed
  // run still reports the first line of its output.
  if (text.empty()) text = core::trim(run.stderr_text);
  auto lines = core::split_lines(text);
  std::string version = lines.empty() ? "version command returned no output" : std::string(lines.front());
  return {{"tool", tool}, {"installed", run.status == "ok"}, {"version", version}, {"status", run.status}};
}

std::vector<std::string> tool_exclude_args(const std::vector<std::string>& patterns) {
  std::vector<std::string> args;
  for (const auto& raw : patterns) {
    std::string_view p = core::trim(raw);
    if (p.empty()) continue;
    std::string normalised;
    if (p.starts_with("./") || p.starts_with("*/") || p.starts_with("**/")) {
      normalised = p;
    } else if (p.find('/') != std::string_view::npos) {
      // Strip leading "/", "./" and "../" but keep the dot of a hidden
      // directory: ".github/x" must stay "./.github/x" to exclude anything.
      while (true) {
        // The loop repeats until no prefix is left, so "/./../a/b" comes out as "a/b" before "./"
        // is added.
        if (p.starts_with("/")) {
          p.remove_prefix(1);
        } else if (p.starts_with("./")) {
          p.remove_prefix(2);
        } else if (p.starts_with("../")) {
          p.remove_prefix(3);
        } else {
          break;
        }
      }
      normalised = "./" + std::string(p);
    } else {
      normalised = "**/" + std::string(p);
    }
    // Each pattern yields a pair of arguments, so the list can be appended straight to a command.
    args.push_back("--exclude");
    args.push_back(std::move(normalised));
  }
  return args;
}

std::string tool_error_text(const ToolRun& run, const std::string& fallback) {
  // A tool echoes what it was handed (registry logins, URLs with passwords):
  // the text goes into the pack and may be uploaded, so it is redacted too.
  if (!run.stderr_text.empty()) return core::redact_sensitive_context(run.stderr_text);
  // Standard output is used only when standard error is empty.
  if (!run.stdout_text.empty()) return core::redact_sensitive_context(run.stdout_text);
  return fallback;
}

}  // namespace talvor::scanner
