#include "scanner/create_pack.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "core/unicode.hpp"
#include "pack/checksums.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"
#include "scanner/release_source.hpp"
#include "scanner/vulns.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::field;
using core::Json;
using core::list_field;
using core::map_field;

namespace {

constexpr std::size_t kListLimit = kRecordsKept;

// Text form of a member; `fallback` when the member is absent.
std::string text(const Json& map, const char* key, const char* fallback = "None") {
  const Json* value = core::find_field(map, key);
  return value ? core::markdown_text(core::text_form(*value)) : fallback;
}

std::string compact(const Json& map) { return core::markdown_text(core::json_compact(map)); }

// A value as a code span (fences included).
std::string code(const Json& map, const char* key) {
  const Json* value = core::find_field(map, key);
  return core::markdown_code(value ? core::text_form(*value) : "None");
}

std::string code(std::string_view value) { return core::markdown_code(value); }

std::size_t list_size(const Json& map, const char* key) { return list_field(map, key).size(); }

// A Markdown list block: heading lines, then one item per entry or the empty line.
template <typename List, typename Item>
void list_block(std::vector<std::string>& lines, const char* heading, const List& entries, std::size_t limit,
                const char* none, Item item) {
  lines.insert(lines.end(), {"", heading, ""});
  if (entries.empty()) {
    lines.emplace_back(none);
    return;
  }
  std::size_t n = 0;
  for (const auto& entry : entries) {
    if (n++ == limit) break;
    if constexpr (std::is_pointer_v<std::decay_t<decltype(entry)>>) {
      lines.push_back(item(*entry));
    } else {
      lines.push_back(item(entry));
    }
  }
}

// After a list cut at its row limit, a blank line and the line that says so
// (a line right below an item would continue the item).
void cut_line(std::vector<std::string>& lines, std::size_t shown, std::size_t total, std::string_view document) {
  std::string note = pack::cut_note(shown, total, "`" + std::string(document) + "`");
  if (!note.empty()) lines.insert(lines.end(), {"", note});
}

// True when `inner` is `outer` or lies below it (both absolute, resolved).
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// What the SBOM step did, when it did not simply run Syft.
std::string sbom_scan_line(const Json& step, const Json& summary) {
  const std::string status = text(step, "status");
  std::string how = " via Syft.";
  if (status == "manifest_only") {
    how = " (Syft not installed).";
  } else if (status == "failed") {
    how = " (Syft run failed).";
  } else if (status == "missing") {
    how = " (Syft could not be started).";
  } else {
    const Json& images = list_field(summary, "image_summaries");
    std::size_t failed = 0;
    for (const auto& image : images) failed += field(image, "status") != "ok";
    if (failed) {
      how =
          " via Syft; " + std::to_string(failed) + " of " + std::to_string(images.size()) + " image SBOM scans failed.";
    }
  }
  return "- SBOM scan: " + code(step, "status") + how;
}

std::string vulnerability_scan_line(const Json& step) {
  const std::string status = text(step, "status");
  std::string how = " via Grype.";
  if (status == "failed") {
    how = " (Grype run failed).";
  } else if (status == "missing") {
    how = field(step, "error") == GRYPE_MISSING_ERROR ? " (Grype not installed)." : " (Grype could not be started).";
  }
  return "- Vulnerability scan: " + code(step, "status") + how;
}

}  // namespace

ScanResult create_pack(const std::string& path, const std::string& product, const std::string& version,
                       const std::optional<std::string>& output_root, const ScanOptions& options) {
  check_release_source(options.source);
  fs::path root = core::resolve_path(path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Scan path must be an existing directory: " + core::display_path(root));
  }
  std::string name = "release-pack-" + core::slugify(product) + "-" + core::slugify(version);
  fs::path parent = output_root ? core::resolve_path(*output_root) : root;
  fs::path pack_dir = parent / name;
  // Bad VEX is refused before an earlier pack is touched.
  ScanOptions unsealed = options;
  unsealed.seal = false;
  if (!unsealed.vex) unsealed.vex = load_vex(root, options.vex_files);
  // Rebuilding the pack removes the directory: never when that would take
  // the project with it.
  if (is_within(root, core::resolve_path(pack_dir))) {
    throw core::ValueError("Release pack directory would replace the project directory: " +
                           core::display_path(pack_dir));
  }
  // One run at a time per pack: two runs interleaving their moves would
  // leave the earlier pack, or the other run's, in the wrong place.
  const std::optional<core::FileLock> lock = [&] {
    try {
      core::create_directories_with_mode(parent, 0777);
      return core::FileLock::try_lock(parent / (name + ".lock"));
    } catch (const std::runtime_error& e) {
      throw core::ValueError(e.what());
    }
  }();
  if (!lock) {
    throw core::ValueError("Another talvor run is writing " + core::display_path(pack_dir) +
                           "; try again when it has ended.");
  }
  // What a killed run left: its set-aside earlier pack or a half-made one.
  core::remove_stale_temporaries(parent, name + ".tmp-");
  // An earlier pack is moved aside, not removed, until the new one is
  // complete: a failed or interrupted run puts it back. Without one, a
  // failed run leaves what it wrote where it wrote it; an interrupted one
  // removes it.
  fs::path earlier;
  if (fs::exists(fs::symlink_status(pack_dir, ec))) earlier = core::temporary_path(pack_dir);
  core::InterruptGuard guard = core::InterruptGuard::replacing(pack_dir, earlier);
  if (!earlier.empty()) fs::rename(pack_dir, earlier);
  ScanResult result;
  try {
    fs::create_directories(pack_dir);
    guard.made();
    result = scan_project(root.string(), product, version, pack_dir.string(), unsealed);
    core::write_file_atomic(pack_dir / pack::README, pack_markdown(result.data, result.records));
    pack::write_pack_checksums(pack::open_pack(pack_dir, pack::Purpose::seal), result.written);
  } catch (...) {
    // Only what this run made is removed (the guard knows it by identity).
    if (!earlier.empty()) guard.undo();
    throw;
  }
  // Complete: from here an interruption keeps the new pack.
  guard.release();
  if (!earlier.empty()) core::remove_tree(earlier);
  result.output_dir = pack_dir;
  return result;
}

std::string pack_markdown(const Json& scan_data, const RecordSet& records) {
  const Json& manifest = field(scan_data, pack::MANIFEST);
  const Json& counts = map_field(field(scan_data, pack::SCAN_SUMMARY), "counts");
  const Json& files = field(scan_data, pack::FILES_SCANNED);
  static const Json missing_sbom = {{"status", "missing"},
                                    {"total_components", 0},
                                    {"ecosystem_counts", Json::object()},
                                    {"licence_counts", Json::object()}};
  static const Json missing_vulns = {{"status", "missing"},
                                     {"vulnerability_counts", Json::object()},
                                     {"top_20_findings", Json::array()},
                                     {"total_vulnerabilities", 0}};
  const Json& sbom = scan_data.contains(pack::SBOM_SUMMARY) ? scan_data[std::string(pack::SBOM_SUMMARY)] : missing_sbom;
  const Json& vulns =
      scan_data.contains(pack::VULN_SUMMARY) ? scan_data[std::string(pack::VULN_SUMMARY)] : missing_vulns;

  const Json& vex = pack::vex_entries(vulns);
  const Json& effective_counts = pack::effective_vulnerability_counts(vulns);
  // Zero counts of a scan that never finished are no result.
  const std::string vuln_status = pack::vulnerability_scan_status(vulns);
  const bool assessed = vuln_status == pack::SCAN_OK;
  const std::string not_assessed = "not assessed (" + core::markdown_text(vuln_status) + ")";

  std::vector<std::string> lines = {
      "# Talvor Release Pack: " + text(manifest, "product") + " " + text(manifest, "version"),
      "",
      "This release pack was generated locally. No source code or scan data was uploaded.",
      "",
      "## Scan Summary",
      "",
      "- Services: " + text(counts, "services", "0"),
      "- Ports: " + text(counts, "ports", "0"),
      "- Environment variables: " + text(counts, "environment_variables", "0"),
      "- Potential external endpoints: " + text(counts, "external_endpoints", "0"),
      "- Package files: " + text(counts, "package_files", "0"),
      "- Excluded files: " + text(counts, "excluded_files", "0"),
      "- SBOM components: " + text(sbom, "total_components", "0"),
      "- Vulnerabilities: " +
          (!assessed     ? not_assessed
           : vex.empty() ? text(vulns, "total_vulnerabilities", "0")
                         : text(map_field(vulns, "vex"), "total_vulnerabilities", "0") + " (" +
                               text(map_field(vulns, "vex"), "suppressed_total", "0") + " suppressed by VEX)"),
      "",
      "## SBOM And Vulnerability Status",
      "",
      sbom_scan_line(field(manifest, "sbom"), sbom),
      vulnerability_scan_line(field(manifest, "vulnerabilities")),
      "",
      "## SBOM Summary",
      "",
      "- Total components: " + text(sbom, "total_components", "0"),
      "- Ecosystems: " + compact(map_field(sbom, "ecosystem_counts")),
      "- Licences: " + compact(map_field(sbom, "licence_counts")),
      "",
      "## Vulnerability Summary",
      "",
      "- Counts: " + (assessed ? compact(effective_counts.is_object() ? effective_counts
                                                                      : map_field(vulns, "vulnerability_counts"))
                               : not_assessed),
      "",
      "### Top Findings",
      "",
  };

  const Json findings = pack::unsuppressed_findings(vulns, 20);
  if (!assessed) {
    lines.emplace_back("- Not assessed.");
  } else if (findings.empty()) {
    lines.emplace_back("- None.");
  }
  for (const auto& f : findings) {
    lines.push_back("- " + text(f, "severity") + " " + code(f, "vulnerability_id") + " in " + code(f, "package_name") +
                    " " + text(f, "version"));
  }
  // Findings that VEX statements suppress are not listed, nor counted in the total.
  const Json& total_vulnerabilities =
      vex.empty() ? field(vulns, "total_vulnerabilities") : field(map_field(vulns, "vex"), "total_vulnerabilities");
  if (assessed && total_vulnerabilities.is_number_integer() && total_vulnerabilities.get<std::int64_t>() > 0) {
    cut_line(lines, findings.size(), total_vulnerabilities.get<std::size_t>(), pack::VULN_SUMMARY);
  }
  if (!vex.empty()) {
    list_block(lines, "### VEX Statements", vex, SIZE_MAX, "", [](const Json& e) {
      return "- " + text(e, "severity") + " " + code(e, "vulnerability_id") + " in " + code(e, "package_name") + " " +
             text(e, "version") + ": " + (field(e, "suppressed") == true ? "suppressed" : "not suppressed") + " (" +
             core::markdown_text(pack::vex_reason(e)) + ")";
    });
  }
  list_block(lines, "## Services", list_field(field(scan_data, pack::SERVICES), "services"), SIZE_MAX,
             "- None detected.", [](const Json& s) {
               return "- " + code(s, "name") + " image=" + code(s, "image") + " build=" + code(s, "build_context");
             });
  list_block(lines, "## Ports", records.first(&Records::ports, SIZE_MAX), SIZE_MAX, "- None detected.",
             [](const Port& p) { return "- " + code(p.service) + ": " + code(p.mapping); });
  const auto env_vars = records.first(&Records::env_vars, kListLimit);
  list_block(lines, "## Environment Variables", env_vars, kListLimit, "- None detected.",
             [](const EnvVar& v) { return "- " + code(v.name) + " from " + code(v.file); });
  cut_line(lines, env_vars.size(), records.counts.env_vars, pack::ENVIRONMENT);
  list_block(lines, "## Scanner Exclusions", list_field(field(scan_data, pack::EXCLUDED), "excluded_files"), kListLimit,
             "- None detected.", [](const Json& x) {
               return "- " + code(x, "path") + " via " + code(x, "source") + " pattern " + code(x, "pattern");
             });
  const std::size_t excluded = list_size(field(scan_data, pack::EXCLUDED), "excluded_files");
  cut_line(lines, std::min(excluded, kListLimit), excluded, pack::EXCLUDED);
  const auto endpoints = records.first(&Records::endpoints, kListLimit);
  list_block(lines, "## Potential External Endpoints", endpoints, kListLimit, "- None detected.",
             [](const Endpoint& e) {
               // The context is project text: in a code span no link or image in it is live.
               return "- " + code(e.term) + " in " + code(std::string(e.file) + ":" + std::to_string(e.line)) + " - " +
                      code(e.context);
             });
  cut_line(lines, endpoints.size(), records.counts.endpoints, pack::ENDPOINTS);
  lines.insert(lines.end(),
               {"", "## Files Scanned", "", "- Compose files: " + std::to_string(list_size(files, "compose_files")),
                "- Dockerfiles: " + std::to_string(list_size(files, "dockerfiles")),
                "- Text files scanned: " + std::to_string(list_size(files, "text_files_scanned"))});
  return core::join(lines, "\n") + "\n";
}

}  // namespace talvor::scanner
