// diff and policy-check: commands that read finished release packs.
#include <filesystem>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/diff.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "policy/policy.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::size_t count(const Json& diff, const char* section, const char* side = nullptr) {
  // With a side, diff[section][side] is counted, for example changed_ports.added; a value that
  // isn't an array counts as 0.
  const Json& v = side ? core::field(core::field(diff, section), side) : core::field(diff, section);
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

void print_diff_story(const Json& diff, const std::string& target) {
  core::print_out("");
  core::print_out("Talvor update diff created");
  core::print_out("  Report: " + target);
  core::print_out("  New services: " + std::to_string(count(diff, "new_services")) +
                  " | Removed services: " + std::to_string(count(diff, "removed_services")));
  core::print_out("  Port changes: " + pair_counts(diff, "changed_ports"));
  core::print_out("  Env var changes: " + pair_counts(diff, "changed_env_vars"));
  core::print_out("  Endpoint changes: " + pair_counts(diff, "changed_endpoints"));
  // A non-empty text from vulnerability_comparison is printed in place of the new and resolved
  // counts.
  if (std::string not_comparable = pack::vulnerability_comparison(diff); !not_comparable.empty()) {
    core::print_out("  Vulnerability changes: " + not_comparable);
  } else {
    core::print_out("  Vulnerability changes: new=" + std::to_string(count(diff, "changed_vulnerabilities", "new")) +
                    " resolved=" + std::to_string(count(diff, "changed_vulnerabilities", "resolved")));
  }
}

}  // namespace

int cmd_diff(const std::string& pack_a, const std::string& pack_b, const std::optional<std::string>& output) {
  return exit_code_of([&] {
    // Pack B is re-sealed when the diff goes into it: it must match its
    // checksums before either pack is read.
    const pack::Pack b = pack::open_pack(pack_b, output ? pack::Purpose::compare : pack::Purpose::compare_into);
    const pack::Pack a = pack::open_pack(pack_a, pack::Purpose::compare);
    // Without --output the report goes into pack B, so the DIFF_MD path inside pack_b is the one
    // printed.
    Json diff = pack::diff_packs(a, b, output);
    print_diff_story(diff, output ? core::display_path(*output) : core::display_path(fs::path(pack_b) / pack::DIFF_MD));
    return 0;
  });
}

int cmd_policy_check(const std::string& pack_path, bool fail_on_policy) {
  return exit_code_of([&] {
    // The results are written before anything is printed; the two returned paths are shown as the
    // JSON and Markdown files.
    const pack::Pack pack = pack::open_pack(pack_path, pack::Purpose::score);
    Json results = policy::evaluate_pack_policy(pack);
    std::pair<fs::path, fs::path> paths = policy::write_policy_results(pack, results);
    // The blocker count is used both in the printed line and in the exit code.
    const std::size_t blockers = results["blockers"].size();
    core::print_out("Policy check: " + std::to_string(results["score"].get<long long>()) + "% readiness - " +
                    results["summary"].get<std::string>());
    core::print_out("Blockers: " + std::to_string(blockers) +
                    "; warnings: " + std::to_string(results["warnings"].size()) + ".");
    core::print_out("Policy JSON: " + core::display_path(paths.first));
    core::print_out("Policy Markdown: " + core::display_path(paths.second));
    // Exit 2 only when fail_on_policy is set and there is at least one blocker; a low score alone
    // never fails the command.
    return fail_on_policy && blockers ? 2 : 0;
  });
}

}  // namespace talvor::cli
