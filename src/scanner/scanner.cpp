#include "scanner/scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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
#include "pack/pack.hpp"
#include "scanner/collect.hpp"
#include "scanner/compose.hpp"
#include "scanner/env_file.hpp"
#include "scanner/patterns.hpp"
#include "scanner/provenance.hpp"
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
    if (core::is_ascii(s)) {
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

namespace {

// The scan never writes through a link inside the project: a repository
// could plant `.talvor/evidence` as a link to anywhere the user may write.
void check_output_dir(const fs::path& root, const fs::path& out_dir) {
  std::error_code ec;
  const fs::path target = fs::absolute(out_dir, ec).lexically_normal();
  if (ec) return;
  const fs::path below = target.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return;
  fs::path current = root;
  for (const auto& part : below) {
    if (part == "." || part.empty()) continue;
    current /= part;
    auto status = fs::symlink_status(current, ec);
    if (ec || !fs::exists(status)) return;  // the rest is created by the scan
    if (fs::is_symlink(status)) {
      throw core::ValueError("Output directory passes through a symbolic link: " + core::display_path(out_dir));
    }
  }
}

}  // namespace

Json detect_package_file(const fs::path& path, const fs::path& root) {
  std::string name = path.filename().string();
  if (!is_package_file_name(name)) return nullptr;
  std::string kind = file_suffix(name) == ".csproj" ? ".csproj" : name;
  return {{"path", core::relative(path, root)}, {"kind", kind}, {"sha256", core::sha256_file(path).sha256}};
}

namespace {

// The kept files by what the scan does with them, each list in walk order.
struct FileClasses {
  std::vector<std::string> compose_files, dockerfiles, readmes, text_files;
  std::vector<const core::WalkEntry*> compose, docker, env_examples, runtime;
};

// What the project's files declare, and later what its runtime text mentions.
struct Inventory {
  Json services = Json::array();
  Json package_files = Json::array();
  std::vector<std::string> env_refs;
};

struct ToolResults {
  ToolStepResult sbom, vulns;
  Json provenance;
};

fs::path prepare_output_dir(const fs::path& root, const std::string& product, const std::string& version,
                            const std::optional<std::string>& output_dir) {
  fs::path out_dir = output_dir
                         ? fs::path(*output_dir)
                         : root / ".talvor" / "evidence" / (core::slugify(product) + "-" + core::slugify(version));
  check_output_dir(root, out_dir);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("Cannot create " + out_dir.string() + ": " + ec.message());
  // Temporary files of an interrupted earlier scan are never taken for documents.
  for (const char* sub : {"", "sbom", "sbom/images", "security"}) core::remove_stale_temporaries(out_dir / sub);
  return out_dir;
}

FileClasses classify(const Collected& collected) {
  FileClasses files;
  for (const auto& file : collected.kept) {
    std::string_view name = base_name(file.rel);
    if (is_compose_name(name)) {
      files.compose.push_back(&file);
      files.compose_files.push_back(file.rel);
    }
    if (is_dockerfile_name(name)) {
      files.docker.push_back(&file);
      files.dockerfiles.push_back(file.rel);
    }
    if (is_env_example_name(name)) files.env_examples.push_back(&file);
    if (is_readme_name(name)) files.readmes.push_back(file.rel);
    if (is_text_candidate(name)) {
      files.text_files.push_back(file.rel);
      if (is_runtime_text(name)) files.runtime.push_back(&file);
    }
  }
  return files;
}

// Records repeat only within the file they come from (the file is part of
// every key, and each file is read once for each source), so each file's
// list is de-duplicated on its own, on the thread that made it.
void dedupe_file_records(Records& records) {
  dedupe_env_vars(records.env_vars);
  dedupe_ports(records.ports);
}

// How far ahead of the documents' writer files are read: far enough that
// one slow file does not stop the others, near enough that records do not
// pile up when writing is the slower part.
constexpr std::size_t kFilesAhead = 64;

// Compose files, Dockerfiles, env examples and package files; their records
// go to the documents in walk order.
Inventory parse_declarations(const FileClasses& files, const Collected& collected, const fs::path& root,
                             RecordDocuments& documents) {
  Inventory inv;
  core::parallel_for_ordered<ComposeResult>(
      files.compose.size(), kFilesAhead,
      [&](std::size_t i) {
        ComposeResult parsed = parse_compose(files.compose[i]->path, root);
        dedupe_file_records(parsed.records);
        return parsed;
      },
      [&](ComposeResult&& parsed) {
        for (auto& r : parsed.services) inv.services.push_back(std::move(r));
        inv.env_refs.insert(inv.env_refs.end(), parsed.env_file_refs.begin(), parsed.env_file_refs.end());
        documents.add(parsed.records);
      });
  for (const auto* file : files.docker) inv.services.push_back(dockerfile_service(*file));
  for (const auto* file : files.env_examples) {
    Records records = parse_env_file(file->path, root);
    dedupe_file_records(records);
    documents.add(records);
  }
  // An unreadable manifest ends the scan here, before any tool has run.
  for (const auto& file : collected.kept) {
    if (is_package_file_name(base_name(file.rel))) inv.package_files.push_back(detect_package_file(file.path, root));
  }
  inv.services = dedupe(std::move(inv.services), {"name", "source", "image", "build_context"});
  return inv;
}

constexpr std::size_t kKeptBuffer = std::size_t{8} << 20;

// Record lists emptied after writing, handed to the next file: the search
// makes no heap memory per file, and none passes between threads' heaps
// (memory freed by the thread that writes would leave the searching
// threads to grow theirs).
class RecordsPool {
 public:
  Records take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return Records();
    Records r = std::move(spare_.back());
    spare_.pop_back();
    return r;
  }
  void give(Records&& r) {
    if (r.endpoints.capacity() + r.env_vars.capacity() > kLargeList) return;  // dropped: a rare large file
    r.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(r));
  }

 private:
  static constexpr std::size_t kLargeList = 1 << 16;
  std::mutex mutex_;
  std::vector<Records> spare_;
};

// Each runtime text file is read once for both searches. Its records go to
// the documents in walk order, so they keep their file-then-line order, as
// soon as the files before it are done: the scan holds only the records of
// files finished out of turn.
void search_runtime_text(const std::vector<const core::WalkEntry*>& runtime, RecordDocuments& documents) {
  core::ProgressStep search("Searching text files", runtime.size());
  RecordsPool pool;
  core::parallel_for_ordered<Records>(
      runtime.size(), kFilesAhead,
      [&](std::size_t i) {
        // One buffer per thread, kept for the next file unless it is large.
        thread_local std::string text;
        core::read_text(runtime[i]->path, text);
        Records found = pool.take();
        const std::string_view file = found.text.store(runtime[i]->rel);
        detect_var_patterns_in(text, file, found);
        detect_endpoints_in(text, file, found);
        if (text.capacity() > kKeptBuffer) std::string().swap(text);
        dedupe_file_records(found);
        search.advance();
        return found;
      },
      [&](Records&& found) {
        documents.add(found);
        pool.give(std::move(found));
      },
      core::busy_threads());  // the thread that writes the documents is one of them
}

// syft, then grype, one after another. The tools walk the project
// themselves: they are told to leave the output directory out too (an
// earlier SBOM there would be read again).
ToolResults run_tools(const fs::path& root, const fs::path& out_dir, const Json& services, const Collected& collected,
                      const VexStatements& vex, bool ci) {
  std::vector<std::string> patterns = collected.patterns;
  if (auto own = output_exclusion(root, out_dir)) patterns.push_back(*own);
  ToolResults tools;
  tools.sbom = run_syft_scans(root, out_dir, services, patterns, collected.kept);
  tools.vulns = run_grype_scan(root, out_dir, tools.sbom.status, patterns, vex);
  tools.provenance = provenance(reported_tool_version("syft"), reported_tool_version("grype"),
                                tools.vulns.database_built, source_revision(root, ci));
  return tools;
}

Json tool_section(const ToolStepResult& step, const char* tool, std::string_view path) {
  return {{"status", step.status}, {"tool", tool}, {"error", error_value(step.error)}, {"path", path}};
}

Json excluded_document(const Collected& collected) {
  const Json& excluded = collected.excluded;
  auto count_source = [&](const char* s) {
    std::size_t n = 0;
    for (const auto& r : excluded) n += r["source"] == s;
    return n;
  };
  return {{"generated_at", core::utc_iso()},
          {"exclusion_patterns", string_list(collected.patterns)},
          {"excluded_files", excluded},
          {"counts",
           {{"excluded_files", excluded.size()},
            {"default_sensitive_excludes", count_source("default_sensitive_exclude")},
            {"talvorignore_excludes", count_source(".talvorignore")},
            {"cli_excludes", count_source("--exclude")}}}};
}

struct Identity {
  const std::string& product;
  const std::string& version;
  const ScanOptions& options;
};

// The scan documents, keyed by pack path in write order.
Json assemble(const Identity& id, const fs::path& root, const Collected& collected, const FileClasses& files,
              Inventory& inv, Json&& services, const RecordCounts& records, const ToolResults& tools) {
  const std::string source_path = root.string();
  Json files_scanned = {{"root", source_path},
                        {"generated_at", core::utc_iso()},
                        {"compose_files", string_list(files.compose_files)},
                        {"dockerfiles", string_list(files.dockerfiles)},
                        {"package_files", inv.package_files},
                        {"readme_install_docs", string_list(files.readmes)},
                        {"text_files_scanned", string_list(files.text_files)}};

  auto [source, ci_metadata] = normalise_release_source(id.options.source, id.options.ci);

  Json manifest = {{"product", id.product},
                   {"version", id.version},
                   {"generated_at", core::utc_iso()},
                   {"source_path", source_path},
                   {"scanner", "talvor-cli"},
                   {"scanner_version", core::VERSION},
                   {"local_only", true},
                   {"source", source},
                   {"ci_metadata", ci_metadata},
                   {"outputs", string_list(SCAN_FILE_NAMES)},
                   {"sbom", tool_section(tools.sbom, "syft", pack::SBOM)},
                   {"vulnerabilities", tool_section(tools.vulns, "grype", pack::VULN_REPORT)},
                   {"provenance", tools.provenance}};

  Json excluded_doc = excluded_document(collected);

  std::sort(inv.env_refs.begin(), inv.env_refs.end());
  inv.env_refs.erase(std::unique(inv.env_refs.begin(), inv.env_refs.end()), inv.env_refs.end());
  Json total_components = core::field_or(tools.sbom.summary, "total_components", 0);
  Json vuln_counts = core::field_or(tools.vulns.summary, "vulnerability_counts", Json::object());
  Json summary = {{"product", id.product},
                  {"version", id.version},
                  {"generated_at", core::utc_iso()},
                  {"counts",
                   {{"services", services.at("services").size()},
                    {"ports", records.ports},
                    {"environment_variables", records.env_vars},
                    {"external_endpoints", records.endpoints},
                    {"package_files", inv.package_files.size()},
                    {"compose_files", files.compose_files.size()},
                    {"dockerfiles", files.dockerfiles.size()},
                    {"readme_install_docs", files.readmes.size()},
                    {"excluded_files", collected.excluded.size()}}},
                  {"compose_env_files", string_list(inv.env_refs)},
                  {"sbom_status", tools.sbom.status},
                  {"vulnerability_status", tools.vulns.status},
                  {"sbom_components", total_components},
                  {"vulnerabilities", vuln_counts}};

  Json data = Json::object();
  // Growing the map would copy every document already in it (its entries
  // cannot be moved), so room for all of them is made first.
  data.get_ref<Json::object_t&>().reserve(8);
  data[std::string(pack::MANIFEST)] = std::move(manifest);
  data[std::string(pack::FILES_SCANNED)] = std::move(files_scanned);
  data[std::string(pack::EXCLUDED)] = std::move(excluded_doc);
  data[std::string(pack::SERVICES)] = std::move(services);
  data[std::string(pack::SCAN_SUMMARY)] = std::move(summary);
  return data;
}

// The documents are independent: serialised and written side by side. (The
// services document is written earlier.)
void write_documents(const fs::path& out_dir, const Json& data) {
  std::vector<Json::const_iterator> docs;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (it.key() != pack::SERVICES) docs.push_back(it);
  }
  core::parallel_for(docs.size(), [&](std::size_t i) { core::write_json(out_dir / docs[i].key(), docs[i].value()); });
}

}  // namespace

// Steps: collect the files, parse what they declare, then run the tools and
// search the runtime text side by side, assemble the documents and write them.
ScanResult scan_project(const std::string& path, const std::string& product, const std::string& version,
                        const std::optional<std::string>& output_dir, const ScanOptions& options) {
  check_release_source(options.source);
  fs::path root = core::resolve_path(path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Scan path must be an existing directory: " + core::display_path(path));
  }
  // Bad VEX is refused before anything is written.
  const VexStatements vex = options.vex ? *options.vex : load_vex(root, options.vex_files);
  fs::path out_dir = prepare_output_dir(root, product, version, output_dir);

  Collected collected = collect_files(root, options.exclude_patterns, out_dir);
  FileClasses files = classify(collected);
  RecordDocuments documents(out_dir);
  Inventory inv = parse_declarations(files, collected, root, documents);

  // The tools and the search of the runtime text files share nothing but the
  // project's files, which both only read: they run side by side, and the
  // search costs no time while a tool works. The services document depends
  // on nothing that follows, so it is written meanwhile too.
  Json services = Json::object();
  services["services"] = std::move(inv.services);
  const Json& service_list = std::as_const(services).at("services");
  ToolResults tools;
  core::parallel_for(
      3,
      [&](std::size_t task) {
        if (task == 0) {
          tools = run_tools(root, out_dir, service_list, collected, vex, options.ci);
        } else if (task == 1) {
          search_runtime_text(files.runtime, documents);
        } else {
          core::write_json(out_dir / pack::SERVICES, services);
        }
      },
      3);
  // The record documents are put in place while the others are written.
  ScanResult result;
  result.output_dir = out_dir;
  RecordDocuments::Finished records;
  core::parallel_for(
      2,
      [&](std::size_t task) {
        if (task == 0) {
          records = documents.finish();
        } else {
          result.data = assemble({product, version, options}, root, collected, files, inv, std::move(services),
                                 documents.counts(), tools);
          write_documents(out_dir, result.data);
        }
      },
      2);
  result.records = std::move(records.records);
  result.replaced = std::move(records.replaced);
  result.written[std::string(pack::ENVIRONMENT)] = std::move(records.env_vars);
  result.written[std::string(pack::ENDPOINTS)] = std::move(records.endpoints);
  result.written[std::string(pack::PORTS)] = std::move(records.ports);
  core::write_file_atomic(out_dir / pack::EXCLUDED_MD,
                          render_excluded_files_markdown(collected.excluded, collected.patterns));
  // The tool summaries (written by their steps) ride along for the README.
  result.data[std::string(pack::SBOM_SUMMARY)] = std::move(tools.sbom.summary);
  result.data[std::string(pack::VULN_SUMMARY)] = std::move(tools.vulns.summary);
  if (options.seal) pack::write_pack_checksums(pack::open_pack(out_dir, pack::Purpose::seal), result.written);
  return result;
}

}  // namespace talvor::scanner
