// scan and pack: one scan or a whole release pack, then the threshold gate.
#include <filesystem>
#include <vector>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "scanner/create_pack.hpp"
#include "scanner/scanner.hpp"
#include "scanner/vulns.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

scanner::ScanOptions scan_options(const ScanArgs& args) { return {args.ci, args.source, args.excludes}; }

// A value of a map, or the fallback when the map lacks it.
std::string text_of(const Json& map, const char* key, const Json& fallback) {
  return core::text_form(core::field_or(map, key, fallback));
}

const Json& document(const scanner::ScanResult& result, std::string_view rel) {
  static const Json empty = Json::object();
  auto it = result.data.find(rel);
  return it == result.data.end() || !it->is_object() ? empty : *it;
}

// Applies --fail-on to the vulnerability summary of a finished scan.
int threshold_step(const scanner::ScanResult& result, const std::optional<std::string>& fail_on) {
  auto [failed, message] = scanner::threshold_failed(document(result, pack::VULN_SUMMARY), fail_on);
  if (!failed) return 0;
  core::print_err(message);
  return 2;
}

void print_pack_story(const scanner::ScanResult& result) {
  const fs::path& pack_dir = result.output_dir;
  Json counts = core::map_field(document(result, pack::SCAN_SUMMARY), "counts");
  const Json& sbom = document(result, pack::SBOM_SUMMARY);
  Json vulns = core::map_field(document(result, pack::VULN_SUMMARY), "vulnerability_counts");
  core::print_out("");
  core::print_out("Talvor release evidence created locally");
  core::print_out("  Pack: " + core::display_path(pack_dir));
  core::print_out("  Services: " + text_of(counts, "services", 0) + " | Ports: " + text_of(counts, "ports", 0) +
                  " | Env vars: " + text_of(counts, "environment_variables", 0) +
                  " | Endpoints: " + text_of(counts, "external_endpoints", 0));
  core::print_out("  Excluded files: " + text_of(counts, "excluded_files", 0));
  core::print_out("  SBOM: " + text_of(sbom, "status", "unknown") + " (" + text_of(sbom, "total_components", 0) +
                  " components)");
  core::print_out("  Vulnerabilities: critical=" + text_of(vulns, "critical", 0) +
                  " high=" + text_of(vulns, "high", 0) + " medium=" + text_of(vulns, "medium", 0) +
                  " low=" + text_of(vulns, "low", 0));
  if (sbom.contains("note") &&
      !(sbom["note"].is_null() || (sbom["note"].is_string() && sbom["note"].get<std::string>().empty()))) {
    core::print_out("  Note: " + core::text_form(sbom["note"]));
  }
  core::print_out("  Upload boundary: no source code is uploaded by this command.");
}

// A scan's documents, left for the end of the process to reclaim: freeing
// thousands of records value by value would only hold up its exit.
void keep_until_exit(Json&& documents) {
  static auto* kept = new std::vector<Json>();  // never destroyed, on purpose
  kept->push_back(std::move(documents));
}

}  // namespace

int cmd_scan(const ScanArgs& args) {
  return exit_code_of([&] {
    scanner::ScanResult result =
        scanner::scan_project(args.path, args.product, args.version, args.output, scan_options(args));
    const Json counts = core::map_field(document(result, pack::SCAN_SUMMARY), "counts");
    core::print_out("Scan complete: " + core::display_path(result.output_dir));
    core::print_out("  Services=" + text_of(counts, "services", 0) + " ports=" + text_of(counts, "ports", 0) +
                    " env_vars=" + text_of(counts, "environment_variables", 0) +
                    " endpoints=" + text_of(counts, "external_endpoints", 0));
    core::print_out("  Excluded files=" + text_of(counts, "excluded_files", 0));
    core::print_out("  Source upload: none. Results were written locally.");
    const int code = threshold_step(result, args.fail_on);
    keep_until_exit(std::move(result.data));
    return code;
  });
}

int cmd_pack(const ScanArgs& args) {
  return exit_code_of([&] {
    scanner::ScanResult result =
        scanner::create_pack(args.path, args.product, args.version, args.output, scan_options(args));
    print_pack_story(result);
    const int code = threshold_step(result, args.fail_on);
    keep_until_exit(std::move(result.data));
    return code;
  });
}

}  // namespace talvor::cli
