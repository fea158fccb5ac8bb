// scan and pack: one scan or a whole release pack, then the threshold gate.
#include <filesystem>
#include <vector>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "pack/scan_status.hpp"
#include "scanner/create_pack.hpp"
#include "scanner/scanner.hpp"
#include "scanner/vulns.hpp"

namespace talvor::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

scanner::ScanOptions scan_options(const ScanArgs& args) {
  scanner::ScanOptions options{args.ci, args.source, args.excludes};
  options.vex_files = args.vex_files;
  return options;
}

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

// A tool's error as one console line: credentials redacted, line breaks
// and other controls made blanks, cut to 200 characters.
std::string warning_text(const Json& error) {
  std::string text =
      core::redact_sensitive_context(error.is_string() ? error.get<std::string>() : core::text_form(error));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return std::string(core::cut_code_points(core::trim(text), 200));
}

// A scan that did not run to its end never hides behind an exit code of 0:
// one line on standard error for each step that failed.
void print_scan_warnings(const scanner::ScanResult& result) {
  const Json& sbom_step = core::map_field(document(result, pack::MANIFEST), "sbom");
  const Json& sbom = document(result, pack::SBOM_SUMMARY);
  const Json& step_error = core::field(sbom_step, "error");
  if (core::field(sbom_step, "status") == "failed") {
    core::print_err("Warning: SBOM scan failed: " + warning_text(step_error));
  } else if (core::field(sbom, "status") == "failed") {
    core::print_err("Warning: SBOM scan failed: " + warning_text(core::field(sbom, "error")));
  }
  const Json& images = core::list_field(sbom, "image_summaries");
  std::size_t failed_images = 0;
  for (const auto& image : images) failed_images += core::field(image, "status") != "ok";
  if (failed_images) {
    core::print_err("Warning: " + std::to_string(failed_images) + " of " + std::to_string(images.size()) +
                    " image SBOM scans failed");
  }
  const Json& vulns = document(result, pack::VULN_SUMMARY);
  if (core::field(vulns, "status") == "failed") {
    core::print_err("Warning: vulnerability scan failed: " + warning_text(core::field(vulns, "error")));
  }
}

// Zero findings from a scan that never finished are no result: the line says so.
std::string not_assessed_line(const scanner::ScanResult& result) {
  return "  Vulnerabilities: not assessed (" + pack::vulnerability_scan_status(document(result, pack::VULN_SUMMARY)) +
         ")";
}

bool vulnerabilities_assessed(const scanner::ScanResult& result) {
  return pack::vulnerability_scan_status(document(result, pack::VULN_SUMMARY)) == pack::SCAN_OK;
}

void print_pack_story(const scanner::ScanResult& result) {
  const fs::path& pack_dir = result.output_dir;
  Json counts = core::map_field(document(result, pack::SCAN_SUMMARY), "counts");
  const Json& sbom = document(result, pack::SBOM_SUMMARY);
  // Without the findings that VEX statements suppressed, as the gate counts.
  const Json& vuln_summary = document(result, pack::VULN_SUMMARY);
  const Json& effective = pack::effective_vulnerability_counts(vuln_summary);
  const Json vulns = effective.is_object() ? effective : Json::object();
  const Json& suppressed = core::field(core::map_field(vuln_summary, "vex"), "suppressed_total");
  core::print_out("");
  core::print_out("Talvor release evidence created locally");
  core::print_out("  Pack: " + core::display_path(pack_dir));
  core::print_out("  Services: " + text_of(counts, "services", 0) + " | Ports: " + text_of(counts, "ports", 0) +
                  " | Env vars: " + text_of(counts, "environment_variables", 0) +
                  " | Endpoints: " + text_of(counts, "external_endpoints", 0));
  core::print_out("  Excluded files: " + text_of(counts, "excluded_files", 0));
  core::print_out("  SBOM: " + text_of(sbom, "status", "unknown") + " (" + text_of(sbom, "total_components", 0) +
                  " components)");
  if (vulnerabilities_assessed(result)) {
    core::print_out(
        "  Vulnerabilities: critical=" + text_of(vulns, "critical", 0) + " high=" + text_of(vulns, "high", 0) +
        " medium=" + text_of(vulns, "medium", 0) + " low=" + text_of(vulns, "low", 0) +
        (suppressed.is_number() && suppressed != 0 ? " (" + core::text_form(suppressed) + " suppressed by VEX)"
                                                   : std::string()));
  } else {
    core::print_out(not_assessed_line(result));
  }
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
    print_scan_warnings(result);
    const Json counts = core::map_field(document(result, pack::SCAN_SUMMARY), "counts");
    core::print_out("Scan complete: " + core::display_path(result.output_dir));
    core::print_out("  Services=" + text_of(counts, "services", 0) + " ports=" + text_of(counts, "ports", 0) +
                    " env_vars=" + text_of(counts, "environment_variables", 0) +
                    " endpoints=" + text_of(counts, "external_endpoints", 0));
    core::print_out("  Excluded files=" + text_of(counts, "excluded_files", 0));
    if (!vulnerabilities_assessed(result)) core::print_out(not_assessed_line(result));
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
    print_scan_warnings(result);
    print_pack_story(result);
    const int code = threshold_step(result, args.fail_on);
    keep_until_exit(std::move(result.data));
    return code;
  });
}

}  // namespace talvor::cli
