#include "scanner/scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/paths.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "pack/checksums.hpp"
#include "pack/layout.hpp"
#include "scanner/collect.hpp"
#include "scanner/compose.hpp"
#include "scanner/env_file.hpp"
#include "scanner/patterns.hpp"
#include "scanner/release_source.hpp"
#include "scanner/sbom.hpp"
#include "scanner/vulns.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::Json;

const std::vector<std::string> SCAN_FILE_NAMES = [] {
  std::vector<std::string> out;
  for (const auto& m : pack::LAYOUT) {
    if (m.in_manifest) out.emplace_back(m.path);
  }
  return out;
}();

namespace {

std::string_view base_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Json string_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Json dockerfile_service(const core::WalkEntry& file) {
  auto slash = file.rel.rfind('/');
  std::string dir = slash == std::string::npos ? "." : file.rel.substr(0, slash);
  std::string name = slash == std::string::npos ? "dockerfile" : std::string(base_name(dir));
  return {{"name", name},           {"source", file.rel},       {"image", nullptr},          {"build_context", dir},
          {"ports", Json::array()}, {"volumes", Json::array()}, {"env_files", Json::array()}};
}

Json error_value(const std::optional<std::string>& error) { return error ? Json(*error) : Json(nullptr); }

// Appends an injective key of value: raw bytes for ASCII strings and
// integers (the common fields), the compact JSON text otherwise, so two values
// share a key exactly when their written forms are equal.
void append_key(std::string& key, const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      key += '\x01';
      key += std::to_string(s.size());
      key += ':';
      key += s;
      return;
    }
  } else if (value.is_number_integer()) {
    key += '\x02';
    key += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
    key += ':';
    return;
  }
  std::string text = core::json_compact(value, true);
  key += '\x03';
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

}  // namespace

Json dedupe(Json records, const std::vector<std::string>& keys) {
  auto marker_of = [&](const Json& record, std::string& marker) {
    marker.clear();
    for (const auto& key : keys) {
      // A missing key counts as null, as in the written records.
      static const Json null_value;
      auto it = record.find(key);
      append_key(marker, it == record.end() ? null_value : *it);
    }
  };
  // Only the hash of each kept record's marker is stored; a repeated hash
  // is confirmed by comparing the markers themselves.
  Json out = Json::array();
  std::unordered_multimap<std::size_t, std::size_t> seen;  // marker hash -> index in out
  seen.reserve(records.size());
  std::string marker, other;
  for (auto& record : records) {
    marker_of(record, marker);
    std::size_t hash = std::hash<std::string_view>{}(marker);
    auto [first, last] = seen.equal_range(hash);
    bool repeated = std::any_of(first, last, [&](const auto& entry) {
      marker_of(out[entry.second], other);
      return other == marker;
    });
    if (repeated) continue;
    seen.emplace(hash, out.size());
    out.push_back(std::move(record));
  }
  return out;
}

Json detect_package_file(const fs::path& path, const fs::path& root) {
  std::string name = path.filename().string();
  if (!is_package_file_name(name)) return nullptr;
  std::string kind = file_suffix(name) == ".csproj" ? ".csproj" : name;
  return {{"path", core::relative(path, root)}, {"kind", kind}, {"sha256", core::sha256_file(path).sha256}};
}

ScanResult scan_project(const std::string& path, const std::string& product, const std::string& version,
                        const std::optional<std::string>& output_dir, const ScanOptions& options) {
  fs::path root = core::resolve_path(path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Scan path must be an existing directory: " + core::display_path(path));
  }
  fs::path out_dir = output_dir
                         ? fs::path(*output_dir)
                         : root / ".talvor" / "evidence" / (core::slugify(product) + "-" + core::slugify(version));
  fs::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("Cannot create " + out_dir.string() + ": " + ec.message());

  Collected collected = collect_files(root, options.exclude_patterns);

  Json services = Json::array(), ports = Json::array(), env_vars = Json::array(), endpoints = Json::array();
  Json package_files = Json::array();
  std::vector<std::string> compose_files, dockerfiles, readmes, text_files, env_refs;
  std::vector<const core::WalkEntry*> compose, docker, env_examples, runtime;
  for (const auto& file : collected.kept) {
    std::string_view name = base_name(file.rel);
    if (is_compose_name(name)) {
      compose.push_back(&file);
      compose_files.push_back(file.rel);
    }
    if (is_dockerfile_name(name)) {
      docker.push_back(&file);
      dockerfiles.push_back(file.rel);
    }
    if (is_env_example_name(name)) env_examples.push_back(&file);
    if (is_readme_name(name)) readmes.push_back(file.rel);
    if (is_text_candidate(name)) {
      text_files.push_back(file.rel);
      if (is_runtime_text(name)) runtime.push_back(&file);
    }
  }

  for (const auto* file : compose) {
    ComposeResult parsed = parse_compose(file->path, root);
    for (auto& r : parsed.services) services.push_back(std::move(r));
    for (auto& r : parsed.ports) ports.push_back(std::move(r));
    for (auto& r : parsed.env_vars) env_vars.push_back(std::move(r));
    env_refs.insert(env_refs.end(), parsed.env_file_refs.begin(), parsed.env_file_refs.end());
  }
  for (const auto* file : docker) services.push_back(dockerfile_service(*file));
  for (const auto* file : env_examples) {
    for (auto& r : parse_env_file(file->path, root)) env_vars.push_back(std::move(r));
  }
  // An unreadable manifest ends the scan here, before any tool has run.
  for (const auto& file : collected.kept) {
    if (is_package_file_name(base_name(file.rel))) package_files.push_back(detect_package_file(file.path, root));
  }
  services = dedupe(std::move(services), {"name", "source", "image", "build_context"});

  // The tools (one after another) and the search of the runtime text files
  // share nothing but the project's files, which both only read: they run
  // side by side, and the search costs no time while a tool works.
  ToolStepResult sbom, vulns;
  struct Findings {
    Json vars = Json::array(), endpoints = Json::array();
  };
  std::vector<Findings> findings(runtime.size());
  core::parallel_for(
      2,
      [&](std::size_t task) {
        if (task == 0) {
          sbom = run_syft_scans(root, out_dir, services, collected.patterns);
          vulns = run_grype_scan(root, out_dir, sbom.status, collected.patterns);
          return;
        }
        // Each runtime text file is read once for both searches, in its own
        // slot; the slots are joined in walk order, so the records keep
        // their file-then-line order.
        core::ProgressStep search("Searching text files", runtime.size());
        core::parallel_for(
            runtime.size(),
            [&](std::size_t i) {
              std::string text = core::read_text(runtime[i]->path);
              detect_var_patterns_in(text, runtime[i]->rel, findings[i].vars);
              detect_endpoints_in(text, runtime[i]->rel, findings[i].endpoints);
              search.advance();
            },
            core::kFileThreads);
      },
      2);
  for (auto& f : findings) {
    for (auto& r : f.vars) env_vars.push_back(std::move(r));
    for (auto& r : f.endpoints) endpoints.push_back(std::move(r));
  }
  findings.clear();

  const std::string source_path = root.string();
  Json files_scanned = {{"root", source_path},
                        {"generated_at", core::utc_iso()},
                        {"compose_files", string_list(compose_files)},
                        {"dockerfiles", string_list(dockerfiles)},
                        {"package_files", package_files},
                        {"readme_install_docs", string_list(readmes)},
                        {"text_files_scanned", string_list(text_files)}};

  auto [source, ci_metadata] = normalise_release_source(options.source, options.ci);

  Json manifest = {
      {"product", product},
      {"version", version},
      {"generated_at", core::utc_iso()},
      {"source_path", source_path},
      {"scanner", "talvor-cli"},
      {"scanner_version", core::VERSION},
      {"local_only", true},
      {"source", source},
      {"ci_metadata", ci_metadata},
      {"outputs", string_list(SCAN_FILE_NAMES)},
      {"sbom", {{"status", sbom.status}, {"tool", "syft"}, {"error", error_value(sbom.error)}, {"path", pack::SBOM}}},
      {"vulnerabilities",
       {{"status", vulns.status},
        {"tool", "grype"},
        {"error", error_value(vulns.error)},
        {"path", pack::VULN_REPORT}}}};

  // The two large lists are de-duplicated side by side.
  core::parallel_for(3, [&](std::size_t i) {
    if (i == 0) env_vars = dedupe(std::move(env_vars), {"name", "source", "file", "service", "line"});
    if (i == 1) endpoints = dedupe(std::move(endpoints), {"term", "file", "line", "context"});
    if (i == 2) ports = dedupe(std::move(ports), {"service", "source", "mapping"});
  });

  const Json& excluded = collected.excluded;
  auto count_source = [&](const char* s) {
    std::size_t n = 0;
    for (const auto& r : excluded) n += r["source"] == s;
    return n;
  };
  Json excluded_doc = {{"generated_at", core::utc_iso()},
                       {"exclusion_patterns", string_list(collected.patterns)},
                       {"excluded_files", excluded},
                       {"counts",
                        {{"excluded_files", excluded.size()},
                         {"default_sensitive_excludes", count_source("default_sensitive_exclude")},
                         {"talvorignore_excludes", count_source(".talvorignore")},
                         {"cli_excludes", count_source("--exclude")}}}};

  std::sort(env_refs.begin(), env_refs.end());
  env_refs.erase(std::unique(env_refs.begin(), env_refs.end()), env_refs.end());
  auto total_components = sbom.summary.is_object() && sbom.summary.contains("total_components")
                              ? sbom.summary["total_components"]
                              : Json(0);
  auto vuln_counts = vulns.summary.is_object() && vulns.summary.contains("vulnerability_counts")
                         ? vulns.summary["vulnerability_counts"]
                         : Json::object();
  Json summary = {{"product", product},
                  {"version", version},
                  {"generated_at", core::utc_iso()},
                  {"counts",
                   {{"services", services.size()},
                    {"ports", ports.size()},
                    {"environment_variables", env_vars.size()},
                    {"external_endpoints", endpoints.size()},
                    {"package_files", package_files.size()},
                    {"compose_files", compose_files.size()},
                    {"dockerfiles", dockerfiles.size()},
                    {"readme_install_docs", readmes.size()},
                    {"excluded_files", excluded.size()}}},
                  {"compose_env_files", string_list(env_refs)},
                  {"sbom_status", sbom.status},
                  {"vulnerability_status", vulns.status},
                  {"sbom_components", total_components},
                  {"vulnerabilities", vuln_counts}};

  ScanResult result;
  result.output_dir = out_dir;
  // Growing the map would copy every document already in it (its entries
  // cannot be moved), so room for all of them is made first.
  result.data.get_ref<Json::object_t&>().reserve(10);
  result.data[std::string(pack::MANIFEST)] = std::move(manifest);
  result.data[std::string(pack::ENVIRONMENT)]["environment_variables"] = std::move(env_vars);
  result.data[std::string(pack::ENDPOINTS)]["external_endpoints"] = std::move(endpoints);
  result.data[std::string(pack::FILES_SCANNED)] = std::move(files_scanned);
  result.data[std::string(pack::EXCLUDED)] = std::move(excluded_doc);
  result.data[std::string(pack::SERVICES)]["services"] = std::move(services);
  result.data[std::string(pack::PORTS)]["ports"] = std::move(ports);
  result.data[std::string(pack::SCAN_SUMMARY)] = std::move(summary);
  // The documents are independent: serialised and written side by side.
  std::vector<std::pair<std::string, const Json*>> documents;
  for (auto it = result.data.begin(); it != result.data.end(); ++it) documents.emplace_back(it.key(), &it.value());
  core::parallel_for(documents.size(),
                     [&](std::size_t i) { core::write_json(out_dir / documents[i].first, *documents[i].second); });
  core::write_file_atomic(out_dir / pack::EXCLUDED_MD, render_excluded_files_markdown(excluded, collected.patterns));
  // The tool summaries (written by their steps) ride along for the README.
  result.data[std::string(pack::SBOM_SUMMARY)] = std::move(sbom.summary);
  result.data[std::string(pack::VULN_SUMMARY)] = std::move(vulns.summary);
  if (options.seal) pack::write_pack_checksums(out_dir);
  return result;
}

}  // namespace talvor::scanner
