// scan and pack: one scan or a whole release pack, then the threshold gate.
#include <filesystem>

#include "cli/commands.hpp"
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
std::string field(const Json& map, const char* key, const Json& fallback) {
  if (map.is_object() && map.contains(key)) return core::text_form(map[key]);
  return core::text_form(fallback);
}

// Member `key` of a map when it is a map itself, else an empty map.
Json map_of(const Json& doc, const char* key) {
  return doc.is_object() && doc.contains(key) && doc[key].is_object() ? doc[key] : Json::object();
}

const Json& document(const scanner::ScanResult& result, std::string_view rel) {
  static const Json empty = Json::object();
  auto it = result.data.find(rel);
  return it == result.data.end() || !it->is_object() ? empty : *it;
}

// Applies --fail-on to the vulnerability summary of a finished scan.
int threshold_step(const scanner::ScanResult& result, const std::optional<std::string>& fail_on) {
  try {
    auto [failed, message] = scanner::threshold_failed(document(result, pack::VULN_SUMMARY), fail_on);
    if (failed) {
      core::print_err(message);
      return 2;
    }
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  return 0;
}

void print_pack_story(const scanner::ScanResult& result) {
  const fs::path& pack_dir = result.output_dir;
  Json counts = map_of(document(result, pack::SCAN_SUMMARY), "counts");
  const Json& sbom = document(result, pack::SBOM_SUMMARY);
  Json vulns = map_of(document(result, pack::VULN_SUMMARY), "vulnerability_counts");
  core::print_out("");
  core::print_out("Talvor release evidence created locally");
  core::print_out("  Pack: " + core::display_path(pack_dir));
  core::print_out("  Services: " + field(counts, "services", 0) + " | Ports: " + field(counts, "ports", 0) +
                  " | Env vars: " + field(counts, "environment_variables", 0) +
                  " | Endpoints: " + field(counts, "external_endpoints", 0));
  core::print_out("  Excluded files: " + field(counts, "excluded_files", 0));
  core::print_out("  SBOM: " + field(sbom, "status", "unknown") + " (" + field(sbom, "total_components", 0) +
                  " components)");
  core::print_out("  Vulnerabilities: critical=" + field(vulns, "critical", 0) + " high=" + field(vulns, "high", 0) +
                  " medium=" + field(vulns, "medium", 0) + " low=" + field(vulns, "low", 0));
  if (sbom.contains("note") &&
      !(sbom["note"].is_null() || (sbom["note"].is_string() && sbom["note"].get<std::string>().empty()))) {
    core::print_out("  Note: " + core::text_form(sbom["note"]));
  }
  core::print_out("  Upload boundary: no source code is uploaded by this command.");
}

}  // namespace

int cmd_scan(const ScanArgs& args) {
  scanner::ScanResult result;
  try {
    result = scanner::scan_project(args.path, args.product, args.version, args.output, scan_options(args));
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  const Json counts = map_of(document(result, pack::SCAN_SUMMARY), "counts");
  core::print_out("Scan complete: " + core::display_path(result.output_dir));
  core::print_out("  Services=" + field(counts, "services", 0) + " ports=" + field(counts, "ports", 0) + " env_vars=" +
                  field(counts, "environment_variables", 0) + " endpoints=" + field(counts, "external_endpoints", 0));
  core::print_out("  Excluded files=" + field(counts, "excluded_files", 0));
  core::print_out("  Source upload: none. Results were written locally.");
  return threshold_step(result, args.fail_on);
}

int cmd_pack(const ScanArgs& args) {
  scanner::ScanResult result;
  try {
    result = scanner::create_pack(args.path, args.product, args.version, args.output, scan_options(args));
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  print_pack_story(result);
  return threshold_step(result, args.fail_on);
}

}  // namespace talvor::cli
