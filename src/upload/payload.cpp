/*
 * Builds the dashboard upload payload from a release pack, and the plan shown before anything is
 * sent. pack_upload_payload reads the manifest and scan summary and takes the product and version
 * from them. It then fills the twelve payload keys, passing the manifest, diff and endpoint
 * documents through sanitisers that copy only chosen fields and redact free text. upload_plan
 * wraps that payload with fixed field and exclusion lists and, on request, a record of the
 * evidence PDF, checked as a plain file first. Absent optional documents fall back to defaults;
 * unreadable ones become UploadError.
 */
#include "upload/payload.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "core/unicode.hpp"
#include "pack/layout.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Shown in the plan as default_upload_fields; the order matches the keys pack_upload_payload sets.
const char* const kUploadFields[] = {"product_name",     "product_slug",        "version",
                                     "source",           "ci_metadata",         "manifest",
                                     "scan_summary",     "sbom_summary",        "vulnerability_summary",
                                     "endpoint_summary", "environment_summary", "diff_summary"};

// Shown in the plan as excluded_by_default; these are labels only and filter nothing.
const std::string_view kExcludedByDefault[] = {
    "source code files", "project files",       "local source paths",      pack::FILES_SCANNED, pack::SBOM,
    pack::VULN_REPORT,   pack::VULN_SUMMARY_MD, "changed file name lists", pack::ARCHIVE,       "secret values"};

// An absent member counts as empty, as do the falsy values.
bool is_empty(const Json* value) { return !value || core::is_falsy(*value); }

// A missing or falsy source becomes "local", so the payload always carries one.
Json source_of(const Json& manifest) {
  const Json* source = core::find_field(manifest, "source");
  return is_empty(source) ? Json("local") : *source;
}

// A missing or falsy ci_metadata becomes an empty object.
Json ci_metadata_of(const Json& manifest) {
  const Json* ci = core::find_field(manifest, "ci_metadata");
  return is_empty(ci) ? Json::object() : *ci;
}

// Tool error texts can quote local paths and whatever the tool was handed:
// they leave the machine redacted and cut to this many characters.
constexpr std::size_t kToolErrorMaxCodePoints = 500;

// Non-string errors, null included, pass through unchanged. A string is redacted first and then
// measured in code points. A string longer than 500 code points is cut by cut_code_points and gets
// the "[cut to 500 characters]" note. A string of 500 or fewer comes back redacted only.
Json upload_tool_error(const Json& error) {
  if (!error.is_string()) return error;
  std::string text = core::redact_sensitive_context(error.get_ref<const std::string&>());
  std::string_view kept = core::cut_code_points(text, kToolErrorMaxCodePoints);
  if (kept.size() == text.size()) return text;
  return std::string(kept) + " [cut to " + std::to_string(kToolErrorMaxCodePoints) + " characters]";
}

// The same for the `error` of a tool summary and of its image summaries.
void sanitise_summary_errors(Json& summary) {
  if (!summary.is_object()) return;
  // The recursion reaches image_summaries nested at any depth.
  if (auto it = summary.find("error"); it != summary.end()) *it = upload_tool_error(*it);
  if (auto images = summary.find("image_summaries"); images != summary.end() && images->is_array()) {
    for (auto& image : *images) sanitise_summary_errors(image);
  }
}

// Only status, tool and error are kept. Each is null when the section is absent or not an object,
// or lacks the field, so the dashboard always sees the same three keys.
Json tool_status(const Json& manifest, const char* key) {
  const Json* section = core::find_field(manifest, key);
  Json out = Json::object();
  for (const char* field : {"status", "tool", "error"}) {
    out[field] = section && section->is_object() ? core::field_or(*section, field, nullptr) : Json(nullptr);
  }
  out["error"] = upload_tool_error(out["error"]);
  return out;
}

// Only the sizes of the added and removed lists leave the machine; a missing or non-list entry
// counts as 0.
Json counts_of(const Json& section) {
  auto count = [&](const char* key) -> std::size_t {
    const Json* list = core::find_field(section, key);
    return list && list->is_array() ? list->size() : 0;
  };
  Json out = Json::object();
  out["added_count"] = count("added");
  out["removed_count"] = count("removed");
  return out;
}

// The manifest's value for `key`, else the scan summary's, as text.
std::string identity_field(const Json& manifest, const Json& summary, const char* key) {
  const Json* value = core::find_field(manifest, key);
  // Falls back to the scan summary when the manifest value is missing or falsy. A non-string value
  // is turned into text with text_form.
  if (is_empty(value)) value = core::find_field(summary, key);
  if (is_empty(value)) return {};
  return value->is_string() ? value->get<std::string>() : core::text_form(*value);
}

}  // namespace

namespace {

// Pack document `rel`, nullptr when absent; a document that cannot be
// taken is an UploadError "Cannot read {path}: {reason}".
const Json* read_optional(const pack::Pack& pack, std::string_view rel) {
  try {
    return pack::read_json(pack, rel, pack::Decoding::text);
  } catch (const pack::DocumentError& e) {
    throw upload::UploadError("Cannot read " + e.path + ": " + e.reason);
  }
}

}  // namespace

Json read_json(const pack::Pack& pack, std::string_view rel, const Json& fallback) {
  const Json* doc = read_optional(pack, rel);
  return doc ? *doc : fallback;
}

std::string slugify(std::string_view name) {
  std::string dashed;
  dashed.reserve(name.size());
  std::size_t i = 0;
  // The first pass maps each code point to a lower-case ASCII letter or digit, a lower-cased
  // Unicode letter or digit, or "-". For example, "  My App 2!" becomes "--my-app-2-".
  while (i < name.size()) {
    std::size_t start = i;
    char32_t cp = core::next_code_point(name, i);
    if (cp < 0x80) {
      auto c = static_cast<char>(cp);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        dashed += c;
      } else if (c >= 'A' && c <= 'Z') {
        dashed += static_cast<char>(c - 'A' + 'a');
      } else {
        dashed += '-';
      }
    } else {
      try {
        // One character at a time: a final sigma stays a plain sigma here.
        dashed += core::is_letter_or_digit(cp) ? core::to_lower(name.substr(start, i - start)) : "-";
      } catch (const core::ValueError& e) {
        throw upload::UploadError(e.what());  // ICU could not be loaded
      }
    }
  }
  std::string out;
  out.reserve(dashed.size());
  for (char c : dashed) {
    // A hyphen is skipped at the start or right after another one. The loop below then drops the
    // trailing one, so "--my-app-2-" ends as "my-app-2".
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Input with no letters or digits, such as "" or "!!", ends empty and becomes "product".
  return out.empty() ? "product" : out;
}

Json sanitise_manifest_for_upload(const Json& manifest) {
  Json out = Json::object();
  // Only these five fields are copied by name; every other manifest key stays local.
  for (const char* key : {"product", "version", "generated_at", "scanner", "scanner_version"}) {
    out[key] = core::field_or(manifest, key, nullptr);
  }
  // local_only defaults to true when the manifest lacks it.
  out["local_only"] = core::field_or(manifest, "local_only", true);
  out["source"] = source_of(manifest);
  out["ci_metadata"] = ci_metadata_of(manifest);
  out["sbom"] = tool_status(manifest, "sbom");
  out["vulnerabilities"] = tool_status(manifest, "vulnerabilities");
  return out;
}

Json sanitise_diff_summary(const Json& diff) {
  Json out = Json::object();
  // Only known keys are copied, each defaulting to null or to an empty list or object.
  out["generated_at"] = core::field_or(diff, "generated_at", nullptr);
  out["new_services"] = core::field_or(diff, "new_services", Json::array());
  out["removed_services"] = core::field_or(diff, "removed_services", Json::array());
  out["changed_ports"] = core::field_or(diff, "changed_ports", Json::object());
  out["changed_env_vars"] = core::field_or(diff, "changed_env_vars", Json::object());
  out["changed_vulnerabilities"] = core::field_or(diff, "changed_vulnerabilities", Json::object());
  // Lists left out because a pack has no finished vulnerability scan: the
  // dashboard is told why, instead of seeing no changes.
  if (const Json* state = core::find_field(diff, "vulnerabilities"); state && state->is_object()) {
    out["vulnerabilities"] = *state;
  }
  // Only counts: the names of changed files, components and endpoints stay local.
  for (const char* key : {"changed_files", "changed_components", "changed_endpoints"}) {
    const Json* section = core::find_field(diff, key);
    if (section && section->is_object()) out[key] = counts_of(*section);
  }
  return out;
}

Json sanitise_endpoint_summary(const Json& endpoints) {
  Json list = Json::array();
  const Json* source = core::find_field(endpoints, "external_endpoints");
  if (source && source->is_array()) {
    // Entries that are not objects are dropped. Each kept entry is copied whole, except that a
    // string context is redacted.
    for (const Json& entry : *source) {
      if (!entry.is_object()) continue;
      Json copy = entry;
      auto context = copy.find("context");
      if (context != copy.end() && context->is_string()) {
        *context = core::redact_sensitive_context(context->get_ref<const std::string&>());
      }
      list.push_back(std::move(copy));
    }
  }
  Json out = Json::object();
  out["external_endpoints"] = std::move(list);
  return out;
}

UploadPayload pack_upload_payload(const pack::Pack& pack) {
  Json manifest = read_json(pack, pack::MANIFEST, Json::object());
  // An absent, non-object or empty manifest means the directory is not a pack.
  if (!manifest.is_object() || manifest.empty()) throw upload::UploadError("Not a Talvor release pack: " + pack.name);
  Json scan_summary = read_json(pack, pack::SCAN_SUMMARY, Json::object());
  std::string product_name = identity_field(manifest, scan_summary, "product");
  std::string version = identity_field(manifest, scan_summary, "version");
  if (product_name.empty() || version.empty()) {
    throw upload::UploadError("Pack is missing product or version metadata.");
  }

  UploadPayload result;
  Json diff_summary = nullptr;
  // The diff is optional. Without one, the DIFF member is left out of allowed_files and
  // diff_summary stays null.
  const Json* diff = read_optional(pack, pack::DIFF);
  for (const auto* m : pack::uploaded_members()) {
    if (m->path != pack::DIFF || diff) result.allowed_files.emplace_back(m->path);
  }
  if (diff) diff_summary = sanitise_diff_summary(*diff);
  Json& payload = result.payload = Json::object();
  payload["product_name"] = product_name;
  payload["product_slug"] = slugify(product_name);
  payload["version"] = version;
  payload["source"] = source_of(manifest);
  payload["ci_metadata"] = ci_metadata_of(manifest);
  payload["manifest"] = sanitise_manifest_for_upload(manifest);
  payload["scan_summary"] = std::move(scan_summary);
  payload["sbom_summary"] = read_json(pack, pack::SBOM_SUMMARY, Json::object());
  payload["vulnerability_summary"] = read_json(pack, pack::VULN_SUMMARY, Json::object());
  // These run after the summaries are stored, so the error texts are replaced inside the payload
  // itself.
  sanitise_summary_errors(payload["sbom_summary"]);
  sanitise_summary_errors(payload["vulnerability_summary"]);
  // A missing endpoint or environment document yields an empty list under its expected key.
  payload["endpoint_summary"] =
      sanitise_endpoint_summary(read_json(pack, pack::ENDPOINTS, {{"external_endpoints", Json::array()}}));
  payload["environment_summary"] = read_json(pack, pack::ENVIRONMENT, {{"environment_variables", Json::array()}});
  payload["diff_summary"] = std::move(diff_summary);
  return result;
}

Json upload_plan(const pack::Pack& pack, bool include_evidence) {
  // The full payload is built first, so a pack that cannot be uploaded also fails the plan.
  UploadPayload built = pack_upload_payload(pack);
  Json artifacts = Json::array();
  if (include_evidence) {
    // Refused here, before any question or request, dry runs included: a
    // received pack may hold a link to a private file under this name.
    core::InputFile pdf(pack.root.c_str(), pack::EVIDENCE_PDF);
    // 0 when the file opened, otherwise the errno code from InputFile.
    const int error = pdf.is_open() ? 0 : pdf.error();
    // These three codes are reported as "not a regular file" rather than as a read failure.
    if (error == ELOOP || error == EINVAL || error == ENXIO) {
      throw upload::UploadError(std::string(pack::EVIDENCE_PDF) + " is not a regular file");
    }
    // A missing file, or a directory under that name, is no error; the record then says present
    // false with a null size_bytes.
    if (error != 0 && error != ENOENT && error != EISDIR) {
      throw upload::UploadError("Cannot read " + pack::document_path(pack, pack::EVIDENCE_PDF) + ": " +
                                std::strerror(error));
    }
    const bool present = error == 0;
    Json record = Json::object();
    record["artifact_type"] = "evidence_pdf";
    record["filename"] = pack::EVIDENCE_PDF;
    record["present"] = present;
    record["size_bytes"] = present ? Json(static_cast<std::uint64_t>(pdf.info().size)) : Json(nullptr);
    record["requires_flag"] = "--upload-evidence";
    artifacts.push_back(std::move(record));
  }
  Json plan = Json::object();
  plan["product_name"] = built.payload["product_name"];
  plan["version"] = built.payload["version"];
  plan["source"] = built.payload["source"];
  plan["default_upload_fields"] = Json::array();
  for (const char* field : kUploadFields) plan["default_upload_fields"].push_back(field);
  plan["default_pack_files"] = built.allowed_files;
  plan["optional_artifacts"] = std::move(artifacts);
  plan["excluded_by_default"] = Json::array();
  for (std::string_view item : kExcludedByDefault) plan["excluded_by_default"].push_back(std::string(item));
  plan["payload"] = std::move(built.payload);
  return plan;
}

}  // namespace talvor::upload
