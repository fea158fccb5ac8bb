#include "scanner/provenance.hpp"

#include <cstdlib>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "scanner/tools.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::Json;

namespace {

Json text_or_null(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() ? v : Json(nullptr);
}

Json env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? Json(v) : Json(nullptr);
}

// One git command in the project, or nullopt when it did not succeed. The
// repository's configuration could name a program for the file-system
// monitor, which `status` would run: it is switched off; nothing here
// fetches, so nothing goes over the network.
std::optional<std::string> git(const fs::path& root, std::vector<std::string> args,
                               const std::vector<std::string>& settings = {}) {
  std::vector<std::string> command = {"git", "--no-optional-locks", "-c", "core.fsmonitor=false"};
  for (const auto& setting : settings) command.insert(command.end(), {"-c", setting});
  command.insert(command.end(), {"-C", root.string()});
  command.insert(command.end(), args.begin(), args.end());
  ToolRun run = run_tool(command, TOOL_VERSION_TIMEOUT_SECONDS);
  if (run.status != "ok") return std::nullopt;
  return std::string(core::trim(run.stdout_text));
}

// Settings that switch off every content filter the project's configuration
// names: `status` runs a filter's clean program on files whose stat data
// changed, and a project (or a .git folder shipped inside one) is not
// trusted to run programs here. nullopt when a name cannot be switched off
// safely on a command line.
std::optional<std::vector<std::string>> filters_off(const fs::path& root) {
  auto listed = git(root, {"config", "--name-only", "--get-regexp", "^filter[.]"});
  // git config exits 1 when nothing matches: no filter to switch off.
  std::vector<std::string> settings;
  if (!listed) return settings;
  for (std::string_view line : core::split_lines(*listed)) {
    const std::size_t first = line.find('.'), last = line.rfind('.');
    if (first == last) continue;
    std::string_view name = line.substr(first + 1, last - first - 1);
    if (name.find('=') != std::string_view::npos) return std::nullopt;
    for (const char* key : {".clean=", ".smudge=", ".process="}) {
      settings.push_back("filter." + std::string(name) + key);
    }
  }
  return settings;
}

// The tag that a CI run was started for, when the run says so.
Json ci_tag() {
  if (const char* type = std::getenv("GITHUB_REF_TYPE"); type && std::string_view(type) == "tag") {
    return env_text("GITHUB_REF_NAME");
  }
  if (Json tag = env_text("CI_COMMIT_TAG"); !tag.is_null()) return tag;
  if (const char* ref = std::getenv("BUILD_SOURCEBRANCH"); ref && std::string_view(ref).starts_with("refs/tags/")) {
    return std::string(std::string_view(ref).substr(10));
  }
  return nullptr;
}

Json ci_commit() {
  for (const char* name : {"GITHUB_SHA", "CI_COMMIT_SHA", "BUILD_SOURCEVERSION"}) {
    if (Json sha = env_text(name); !sha.is_null()) return sha;
  }
  return nullptr;
}

}  // namespace

Json reported_tool_version(const std::string& tool) {
  if (!core::find_executable(tool)) return nullptr;
  ToolRun run = run_tool({tool, "version", "-o", "json"}, TOOL_VERSION_TIMEOUT_SECONDS);
  if (run.status != "ok") return nullptr;
  try {
    return text_or_null(core::field(core::parse_json(run.stdout_text), "version"));
  } catch (const core::ValueError&) {
    return nullptr;
  }
}

Json vulnerability_db_built(const Json& report) {
  const Json& db = core::map_field(core::map_field(report, "descriptor"), "db");
  Json built = text_or_null(core::field(db, "built"));
  return built.is_null() ? text_or_null(core::field(core::map_field(db, "status"), "built")) : built;
}

Json source_revision(const fs::path& root, bool ci) {
  Json commit = ci ? ci_commit() : Json(nullptr);
  Json tag = ci ? ci_tag() : Json(nullptr);
  Json dirty = nullptr;
  if (core::find_executable("git")) {
    if (auto head = git(root, {"rev-parse", "--verify", "--quiet", "HEAD"}); head && !head->empty()) {
      if (commit.is_null()) commit = *head;
      if (tag.is_null()) {
        auto exact = git(root, {"describe", "--tags", "--exact-match", "HEAD"});
        if (exact && !exact->empty()) tag = *exact;
      }
      // Tracked files only: the scan's own output may lie in the work tree.
      if (auto off = filters_off(root)) {
        if (auto status =
                git(root, {"status", "--porcelain", "--untracked-files=no", "--ignore-submodules=all"}, *off)) {
          dirty = !status->empty();
        }
      }
    }
  }
  if (commit.is_null()) return nullptr;
  return {{"commit", commit}, {"tag", tag}, {"dirty", dirty}};
}

Json provenance(const Json& syft_version, const Json& grype_version, const Json& db_built, const Json& revision) {
  return {{"tools", {{"syft", syft_version}, {"grype", grype_version}}},
          {"vulnerability_db", {{"built", db_built}}},
          {"source_revision", revision}};
}

}  // namespace talvor::scanner
