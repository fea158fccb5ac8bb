/*
 * Builds the project's software bill of materials. It runs syft over the project directory and
 * over each service's image, which writes CycloneDX documents, then turns each document into a
 * summary: counts by ecosystem and by licence plus a flat list of components. When syft is not on
 * PATH, it reads the requirements.txt and package.json manifests instead and gives a manifest-only
 * summary. run_syft_scans drives the whole step. It scans the project first, then the images
 * whatever the project's outcome, and writes the project summary last with the image summaries
 * nested inside it.
 */
#include "scanner/sbom.hpp"

#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/process.hpp"
#include "core/progress.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "core/unicode.hpp"
#include "pack/layout.hpp"
#include "scanner/collect.hpp"
#include "scanner/image_ref.hpp"
#include "scanner/scanner.hpp"
#include "scanner/tools.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::is_falsy;
using core::Json;

namespace {

constexpr const char* MISSING_OR_EMPTY = "CycloneDX output was missing or empty.";
constexpr const char* UNPARSABLE = "CycloneDX output could not be parsed.";

// Null when there is no error, so the summary's "error" member is null rather than absent.
Json error_json(const std::optional<std::string>& error) { return error ? Json(*error) : Json(nullptr); }

Json counts_object(const std::map<std::string, long long>& counts) {
  Json out = Json::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

// Used for a document that is missing, empty or unparsable, or for an image that was refused.
// Unlike error_json, the error here is always a string.
Json empty_summary(const std::string& status, const std::string& error, const Json& image_summaries) {
  return {{"status", status},
          {"error", error},
          {"total_components", 0},
          {"ecosystem_counts", Json::object()},
          {"licence_counts", Json::object()},
          {"components", Json::array()},
          {"image_summaries", image_summaries}};
}

std::string non_empty_or(const std::optional<std::string>& error, const char* fallback) {
  return error && !error->empty() ? *error : std::string(fallback);
}

// Nothing for an ok run; for any other status it gives the text that tool_error_text makes from
// the run and the fallback.
std::optional<std::string> run_error(const ToolRun& run, const std::string& fallback) {
  if (run.status == "ok") return std::nullopt;
  return tool_error_text(run, fallback);
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

void add_requirements(const core::WalkEntry& file, Json& out) {
  // Name, an optional comparison operator, then the version up to a marker,
  // comment or blank.
  static const core::Regex requirement(R"(^([A-Za-z0-9_.-]+)\s*(?:==|~=|>=|<=|>|<)?\s*([^;#\s]+)?)");
  std::string text = core::read_text(file.path);
  for (std::string_view raw : core::split_lines(text)) {
    std::string_view line = core::trim(raw);
    // "-" lines are pip options (-r, -e, --hash continuations), not packages.
    if (line.empty() || line.front() == '#' || line.front() == '-') continue;
    core::RegexMatch m;
    // The match must begin at the line's first character. Example: "requests>=2.31 ;
    // python_version<'3.12'" gives name "requests" and version "2.31", while a bare "flask" gives
    // an empty version.
    if (!requirement.search(line, 0, m) || m.begin != 0) continue;
    std::string name(m.group(line, 1));
    std::string version(m.group(line, 2));  // empty when the group did not take part
    // Without a version there is no purl: the purl is null rather than one ending in "@".
    Json purl = version.empty() ? Json(nullptr) : Json("pkg:pypi/" + name + "@" + version);
    out.push_back({{"name", name},
                   {"version", version},
                   {"type", "library"},
                   {"ecosystem", "python"},
                   {"purl", purl},
                   {"licences", Json::array()},
                   {"source", file.rel},
                   {"detection", "manifest_only"}});
  }
}

void add_package_json(const core::WalkEntry& file, Json& out) {
  Json doc = core::read_json_file(file.path, nullptr);
  // Not JSON, or JSON that is not an object: no dependency sections to read.
  if (!doc.is_object()) return;
  for (const char* section : {"dependencies", "devDependencies"}) {
    auto it = doc.find(section);
    if (it == doc.end() || !it->is_object()) continue;
    for (auto dep = it->begin(); dep != it->end(); ++dep) {
      // The version is the text form of whatever value the section maps the name to, so a
      // non-string value still yields a version.
      std::string version = core::text_form(dep.value());
      out.push_back({{"name", dep.key()},
                     {"version", version},
                     {"type", "library"},
                     {"ecosystem", "npm"},
                     {"purl", "pkg:npm/" + dep.key() + "@" + version},
                     {"licences", Json::array()},
                     {"source", file.rel},
                     {"detection", "manifest_only"}});
    }
  }
}

// "{service slug}-{image slug}.cyclonedx.json", with "-2", "-3" ... before
// the extension when an earlier service of the scan took that name.
class ImageFileNames {
 public:
  // The stem is made from the slugs, and a name already taken gets the next free number. Example:
  // two services whose slugs both give "a-b" get "a-b.cyclonedx.json" and then
  // "a-b-2.cyclonedx.json", and a third gets "-3".
  std::string next(const std::string& service, const std::string& image) {
    const std::string stem = core::slugify(service) + "-" + core::slugify(image);
    std::string name = stem + kExtension;
    for (int n = 2; !taken_.insert(name).second; ++n) name = stem + "-" + std::to_string(n) + kExtension;
    return name;
  }

 private:
  static constexpr const char* kExtension = ".cyclonedx.json";
  std::unordered_set<std::string> taken_;
};

// The document of an image that an earlier service named, as this service's
// file (stored as syft wrote it); nothing when the scan left none.
void copy_image_document(const fs::path& from, const fs::path& to) {
  core::InputFile in(from.c_str());
  // A source document that cannot be opened, as when the first scan wrote none, leaves this
  // service without a file.
  if (!in.is_open()) return;
  core::AtomicFile out(to);
  std::vector<char> block(1 << 20);
  // read returns 0 at the end of the file and a negative count on error, which throws with the
  // system's error text.
  for (std::ptrdiff_t n; (n = in.read(block.data(), block.size())) != 0;) {
    if (n < 0) throw std::runtime_error("Cannot read " + from.string() + ": " + std::strerror(in.error()));
    out.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  out.commit();
}

}  // namespace

std::string purl_ecosystem(const Json& component) {
  if (!component.is_object()) return "unknown";
  auto purl = component.find("purl");
  if (purl != component.end() && purl->is_string()) {
    std::string_view text = purl->get_ref<const std::string&>();
    if (text.starts_with("pkg:")) {
      text.remove_prefix(4);
      std::string_view kind = text.substr(0, text.find('/'));
      return kind.empty() ? "unknown" : std::string(kind);
    }
  }
  auto type = component.find("type");
  if (type == component.end() || is_falsy(*type)) return "unknown";
  return core::text_form(*type);
}

std::vector<std::string> license_names(const Json& component) {
  std::vector<std::string> names;
  if (!component.is_object()) return names;
  auto licenses = component.find("licenses");
  if (licenses == component.end() || !licenses->is_array()) return names;
  for (const auto& entry : *licenses) {
    if (!entry.is_object()) continue;
    auto license = entry.find("license");
    // A license object gives its id, or its name when the id is falsy. An object with neither adds
    // nothing, and its entry's expression is then not read.
    if (license != entry.end() && license->is_object()) {
      Json value = core::field(*license, "id");
      if (is_falsy(value)) value = core::field(*license, "name");
      if (!is_falsy(value)) names.push_back(core::text_form(value));
      continue;
    }
    auto expression = entry.find("expression");
    if (expression != entry.end() && expression->is_string()) names.push_back(expression->get<std::string>());
  }
  return names;
}

Json summarize_cyclonedx(const fs::path& path, const std::string& status, const std::optional<std::string>& error,
                         const Json& image_summaries) {
  std::error_code ec;
  // file_size reports failure through ec, so an error from the stat calls also counts as missing.
  // The run's own error text wins over the stock message.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0 || ec) {
    return empty_summary(status, non_empty_or(error, MISSING_OR_EMPTY), image_summaries);
  }
  Json doc = core::read_json_file(path, Json::object());
  // A document whose top level is not an object has no components list;
  // it is treated like one that could not be parsed.
  if (is_falsy(doc) || !doc.is_object()) {
    // The status becomes "failed" whatever the run reported, since the run's output is unusable.
    return empty_summary("failed", non_empty_or(error, UNPARSABLE), image_summaries);
  }
  std::map<std::string, long long> ecosystems, licences;
  Json records = Json::array();
  auto components = doc.find("components");
  if (components != doc.end() && components->is_array()) {
    for (const auto& component : *components) {
      if (!component.is_object()) continue;
      std::string ecosystem = purl_ecosystem(component);
      ++ecosystems[ecosystem];
      std::vector<std::string> names = license_names(component);
      // A component with no licences counts once under "unknown", and one with two licences counts
      // under each. The licence counts can therefore add up to more than total_components.
      if (names.empty()) {
        ++licences["unknown"];
      } else {
        for (const auto& n : names) ++licences[n];
      }
      records.push_back({{"name", core::field(component, "name")},
                         {"version", core::field(component, "version")},
                         {"type", core::field(component, "type")},
                         {"ecosystem", ecosystem},
                         {"purl", core::field(component, "purl")},
                         {"licences", string_array(names)}});
    }
  }
  // Only object entries were taken, so total_components can be less than the document's components
  // list.
  const std::size_t total = records.size();
  return {{"status", status},
          {"error", error_json(error)},
          {"total_components", total},
          {"ecosystem_counts", counts_object(ecosystems)},
          {"licence_counts", counts_object(licences)},
          {"components", std::move(records)},
          {"image_summaries", image_summaries}};
}

std::vector<ServiceImage> extract_images(const Json& services) {
  std::vector<ServiceImage> out;
  if (!services.is_array()) return out;
  for (const auto& service : services) {
    if (!service.is_object()) continue;
    auto image = service.find("image");
    // Services without a non-empty string image are skipped; the service name is the text form of
    // its "name" field, whatever type that has.
    if (image == service.end() || !image->is_string() || image->get_ref<const std::string&>().empty()) continue;
    out.push_back({core::text_form(core::field(service, "name")), image->get<std::string>()});
  }
  return out;
}

Json manifest_components(const std::vector<core::WalkEntry>& files) {
  std::vector<const core::WalkEntry*> requirements, package_jsons;
  for (const auto& file : files) {
    std::string_view rel = file.rel;
    // Matches on the base name after the last '/', so manifests in any folder count.
    std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    if (name == "requirements.txt") requirements.push_back(&file);
    if (name == "package.json") package_jsons.push_back(&file);
  }
  Json components = Json::array();
  // Requirements entries come before package.json ones. Duplicates by name, version, ecosystem and
  // source are then dropped.
  for (const auto* file : requirements) add_requirements(*file, components);
  for (const auto* file : package_jsons) add_package_json(*file, components);
  return dedupe(std::move(components), {"name", "version", "ecosystem", "source"});
}

Json summarize_manifest_components(const Json& components, const std::string& status,
                                   const std::optional<std::string>& error) {
  std::map<std::string, long long> ecosystems;
  for (const auto& c : components) {
    auto it = c.find("ecosystem");
    ++ecosystems[it == c.end() || is_falsy(*it) ? std::string("unknown") : core::text_form(*it)];
  }
  Json licences = Json::object();
  // No manifest states licences, so every component counts as "unknown"; an empty list gives an
  // empty map.
  if (!components.empty()) licences["unknown"] = components.size();
  return {{"status", status},
          {"error", error_json(error)},
          {"total_components", components.size()},
          {"ecosystem_counts", counts_object(ecosystems)},
          {"licence_counts", std::move(licences)},
          {"components", components},
          {"image_summaries", Json::array()},
          {"note", MANIFEST_ONLY_NOTE}};
}

ToolStepResult run_syft_scans(const fs::path& root, const fs::path& output, const Json& services,
                              const std::vector<std::string>& exclude_patterns,
                              const std::vector<core::WalkEntry>& files) {
  const fs::path sbom_dir = output / pack::SBOM_DIR;
  const fs::path images_dir = output / pack::SBOM_IMAGES_DIR;
  // Created before the syft check, so the folder exists even on the manifest-only path.
  fs::create_directories(images_dir);
  const fs::path sbom_file = output / pack::SBOM;
  const fs::path summary_file = output / pack::SBOM_SUMMARY;

  ToolStepResult result;
  if (!core::find_executable("syft")) {
    Json components = manifest_components(files);
    result.status = "manifest_only";
    result.error = SYFT_MISSING_ERROR;
    result.summary = summarize_manifest_components(components, result.status, result.error);
    // The SBOM file holds only a "missing" status stub here, and no command is recorded.
    core::write_json(sbom_file, {{"error", SYFT_MISSING_ERROR}, {"status", "missing"}});
    core::write_json(summary_file, result.summary);
    return result;
  }

  std::vector<std::string> command = {"syft", "dir:" + root.string()};
  for (auto& arg : tool_exclude_args(exclude_patterns)) command.push_back(std::move(arg));
  command.push_back("-o");
  command.push_back("cyclonedx-json=" + sbom_file.string());
  // The project document is written straight to the SBOM path. Its summary waits until the image
  // scans are done, so that it can hold them.
  ToolRun project = run_tool(command);
  result.status = project.status;
  result.error = run_error(project, "Syft failed.");
  result.command = std::move(command);

  // Image scans run whatever the project scan's outcome; each failure stays
  // in its own image summary. An image that several services name is
  // scanned once; each service gets its summary and its own file.
  Json image_summaries = Json::array();
  const auto images = extract_images(services);
  core::ProgressStep image_step("Images scanned", images.size());
  struct Scanned {
    Json summary;
    fs::path file;  // empty when the reference was refused
  };
  std::unordered_map<std::string, Scanned> scanned;
  ImageFileNames names;
  for (const auto& [service, image] : images) {
    // Every service takes a file name, repeats included, so each service that names the same image
    // still gets a file of its own.
    const std::string name = names.next(service, image);
    const fs::path image_file = images_dir / name;
    // Scans are keyed by the image reference text, so each distinct reference is scanned at most
    // once.
    auto seen = scanned.find(image);
    if (seen == scanned.end()) {
      Scanned scan;
      // A refused reference is never passed to syft. Its file path stays empty, so later services
      // naming it copy nothing and get no sbom_file.
      if (auto problem = image_reference_problem(image)) {
        scan.summary = empty_summary("failed", *problem, Json::array());
      } else {
        scan.file = image_file;
        ToolRun run = run_tool({"syft", syft_image_source(image), "-o", "cyclonedx-json=" + image_file.string()});
        scan.summary = summarize_cyclonedx(image_file, run.status, run_error(run, "Syft image scan failed."));
      }
      seen = scanned.emplace(image, std::move(scan)).first;
    } else if (!seen->second.file.empty()) {
      // A repeated image that was scanned gets a copy of the first service's document under its
      // own name.
      copy_image_document(seen->second.file, image_file);
    }
    Json summary = seen->second.summary;
    summary["service"] = service;
    summary["image"] = image;
    std::error_code ec;
    // The link is added only when the file exists, so a syft failure that wrote nothing leaves it
    // out.
    if (!seen->second.file.empty() && fs::is_regular_file(image_file, ec)) {
      summary["sbom_file"] = std::string(pack::SBOM_IMAGES_DIR) + "/" + name;
    }
    image_summaries.push_back(std::move(summary));
    image_step.advance();
  }

  // The project scan's own status and error head the summary, whatever the image scans gave.
  result.summary = summarize_cyclonedx(sbom_file, result.status, result.error, image_summaries);
  core::write_json(summary_file, result.summary);
  return result;
}

}  // namespace talvor::scanner
