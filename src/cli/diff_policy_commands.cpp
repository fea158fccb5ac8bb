// diff and policy-check: commands that read finished release packs.
#include <filesystem>

#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/diff.hpp"
#include "policy/policy.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::size_t count(const Json& diff, const char* section, const char* side = nullptr) {
  if (!diff.contains(section)) return 0;
  const Json& v = side ? diff[section].value(side, Json::array()) : diff[section];
  return v.is_array() ? v.size() : 0;
}

std::string pair_counts(const Json& diff, const char* section) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely on "+" + std::string.
  std::string out = "+";
  out += std::to_string(count(diff, section, "added"));
  out += " / -";
  out += std::to_string(count(diff, section, "removed"));
  return out;
}

}  // namespace

int cmd_diff(const std::string& pack_a, const std::string& pack_b, const std::optional<std::string>& output) {
  Json diff;
  try {
    diff = pack::diff_packs(pack_a, pack_b, output);
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  std::string target = output ? core::display_path(*output) : core::display_path(fs::path(pack_b) / "release-diff.md");
  core::print_out("");
  core::print_out("Talvor update diff created");
  core::print_out("  Report: " + target);
  core::print_out("  New services: " + std::to_string(count(diff, "new_services")) +
                  " | Removed services: " + std::to_string(count(diff, "removed_services")));
  core::print_out("  Port changes: " + pair_counts(diff, "changed_ports"));
  core::print_out("  Env var changes: " + pair_counts(diff, "changed_env_vars"));
  core::print_out("  Endpoint changes: " + pair_counts(diff, "changed_endpoints"));
  core::print_out("  Vulnerability changes: new=" + std::to_string(count(diff, "changed_vulnerabilities", "new")) +
                  " resolved=" + std::to_string(count(diff, "changed_vulnerabilities", "resolved")));
  return 0;
}

int cmd_policy_check(const std::string& pack_path, bool fail_on_policy) {
  Json results;
  std::pair<fs::path, fs::path> paths;
  try {
    results = policy::evaluate_pack_policy(pack_path);
    paths = policy::write_policy_results(pack_path, results);
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  const std::size_t blockers = results["blockers"].size();
  core::print_out("Policy check: " + std::to_string(results["score"].get<long long>()) + "% readiness - " +
                  results["summary"].get<std::string>());
  core::print_out("Blockers: " + std::to_string(blockers) +
                  "; warnings: " + std::to_string(results["warnings"].size()) + ".");
  core::print_out("Policy JSON: " + core::display_path(paths.first));
  core::print_out("Policy Markdown: " + core::display_path(paths.second));
  return fail_on_policy && blockers ? 2 : 0;
}

}  // namespace talvor::cli
