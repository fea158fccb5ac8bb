// scan and pack: one scan or a whole release pack, then the threshold gate.
#include <filesystem>

#include "cli/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "scanner/pack.hpp"
#include "scanner/scanner.hpp"
#include "scanner/vulns.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Builds the scanner options from, in order: --ci, --source and the --exclude list.
scanner::ScanOptions scan_options(const ScanArgs& args) { return {args.ci, args.source, args.excludes}; }

// A value of a map, or the fallback when the map lacks it.
std::string field(const Json& map, const char* key, const Json& fallback) {
  // If map is not an object or lacks key, the fallback is printed instead. Example: a missing
  // "ports" prints "0".
  if (map.is_object() && map.contains(key)) return core::text_form(map[key]);
  return core::text_form(fallback);
}

// A missing file gives an empty object. With a null key, the whole document is returned if it is
// an object. Otherwise the object under key is returned, and anything that is not an object
// becomes empty.
Json read_map(const fs::path& file, const char* key) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  Json doc = core::load_json_file(file);
  if (!key) return doc.is_object() ? doc : Json::object();
  return doc.is_object() && doc.contains(key) && doc[key].is_object() ? doc[key] : Json::object();
}

// Reads the vulnerability summary of a finished scan and applies --fail-on.
int threshold_step(const fs::path& dir, const std::optional<std::string>& fail_on) {
  try {
    fs::path file = dir / "security" / "vulnerability-summary.json";
    std::error_code ec;
    // A scan without a summary file is judged on an empty count map instead of failing.
    Json summary = fs::exists(file, ec) ? core::load_json_file(file) : Json{{"vulnerability_counts", Json::object()}};
    auto [failed, message] = scanner::threshold_failed(summary, fail_on);
    if (failed) {
      core::print_err(message);
      // Code 2 means the --fail-on threshold was reached. Code 1 below means the summary or the
      // threshold word was rejected.
      return 2;
    }
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  return 0;
}

// Reads the three summaries back from the written pack. Each missing file or field prints its
// fallback, 0 or "unknown".
void print_pack_story(const fs::path& pack_dir) {
  Json counts = read_map(pack_dir / "scan-summary.json", "counts");
  Json sbom = read_map(pack_dir / "sbom" / "sbom-summary.json", nullptr);
  Json vulns = read_map(pack_dir / "security" / "vulnerability-summary.json", "vulnerability_counts");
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
  // The note is printed only when it is present and is neither null nor an empty string.
  if (sbom.contains("note") &&
      !(sbom["note"].is_null() || (sbom["note"].is_string() && sbom["note"].get<std::string>().empty()))) {
    core::print_out("  Note: " + core::text_form(sbom["note"]));
  }
  core::print_out("  Upload boundary: no source code is uploaded by this command.");
}

}  // namespace

// A scan that throws ends with 1 before printing anything. Otherwise the counts are printed and
// the threshold step decides between 0 and 2.
int cmd_scan(const ScanArgs& args) {
  scanner::ScanResult result;
  try {
    result = scanner::scan_project(args.path, args.product, args.version, args.output, scan_options(args));
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  const Json& summary = result.data["scan-summary.json"];
  // A summary without counts prints 0 for every field.
  const Json counts = summary.contains("counts") ? summary["counts"] : Json::object();
  core::print_out("Scan complete: " + core::display_path(result.output_dir));
  core::print_out("  Services=" + field(counts, "services", 0) + " ports=" + field(counts, "ports", 0) + " env_vars=" +
                  field(counts, "environment_variables", 0) + " endpoints=" + field(counts, "external_endpoints", 0));
  core::print_out("  Excluded files=" + field(counts, "excluded_files", 0));
  core::print_out("  Source upload: none. Results were written locally.");
  return threshold_step(result.output_dir, args.fail_on);
}

// A failed pack ends with 1. Otherwise the summary is printed from the files on disk, and then the
// threshold step gives 0 or 2.
int cmd_pack(const ScanArgs& args) {
  fs::path pack_dir;
  try {
    pack_dir = scanner::create_pack(args.path, args.product, args.version, args.output, scan_options(args));
  } catch (const core::ValueError& e) {
    core::print_err(std::string("Error: ") + e.what());
    return 1;
  }
  print_pack_story(pack_dir);
  return threshold_step(pack_dir, args.fail_on);
}

}  // namespace talvor::cli
