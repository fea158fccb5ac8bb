/*
 * Compares two packs section by section and writes the result as Markdown and as JSON beside it.
 * diff_packs loads both packs and drops VEX-suppressed findings. For each row of sections() it
 * builds a key set per pack with key_set and takes the set difference both ways. When either
 * vulnerability scan is not SCAN_OK it replaces the vulnerability lists with a status note.
 * render_diff_markdown turns that JSON into text, using vulnerability_comparison for the note.
 * Both output paths are checked against pack A before anything is written.
 */
#include "pack/diff.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;
using core::Json;

namespace {

// One compared list: where its two differences go in the diff, which member file holds it, which
// fields make a record's key, and an optional field that must be truthy for a record to count. A
// null `added` marks the services row, which writes two top-level keys instead of one nested
// object.
struct Section {
  const char* name;       // key of the release diff
  const char* added;      // "added" or "new"
  const char* removed;    // "removed" or "resolved"
  std::string_view file;  // its layout row names the list compared
  std::vector<std::string> fields;
  const char* required = nullptr;
};

// Built once, on the first call; changed_files has no fields, so each whole entry of its list is
// its own key.
const std::vector<Section>& sections() {
  static const std::vector<Section> all = {
      {"services", nullptr, nullptr, SERVICES, {"name"}},
      {"changed_ports", "added", "removed", PORTS, {"service", "mapping"}},
      {"changed_env_vars", "added", "removed", ENVIRONMENT, {"name"}},
      {"changed_endpoints", "added", "removed", ENDPOINTS, {"term", "file", "context"}},
      {"changed_files", "added", "removed", FILES_SCANNED, {}},
      {"changed_components", "added", "removed", SBOM_SUMMARY, {"name", "version", "ecosystem"}, "name"},
      {"changed_vulnerabilities",
       "new",
       "resolved",
       VULN_SUMMARY,
       {"package_name", "version", "vulnerability_id", "severity"},
       "vulnerability_id"},
  };
  return all;
}

// Keys of `from` that are not in `minus`, rendered and sorted by code point.
Json difference(const std::set<Key>& from, const std::set<Key>& minus) {
  // Sorting is on the rendered strings, not on the Json keys: from {["a"], ["b"]} minus {["b"]}
  // gives ["a"].
  std::vector<std::string> out;
  for (const auto& key : from) {
    if (!minus.contains(key)) out.push_back(format_tuple(key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// True when `inner` is `outer` (resolved) or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Only `inner` is resolved. An empty relative path, where none can be formed, counts as outside.
  // "." for the same directory counts as inside: /p/a/x.md against /p/a gives "x.md", inside;
  // /p/b/x.md gives "../b/x.md", outside.
  auto rel = core::resolve_path(inner).lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// ["web", null, "x"] becomes "web |  | x": the separator is still written for a null value.
std::string format_tuple(const Key& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += " | ";
    if (!key[i].is_null()) out += core::text_form(key[i]);
  }
  return out;
}

std::set<Key> key_set(const Json& loaded_pack, const std::string& filename, const std::string& list_key,
                      const std::vector<std::string>& fields, const char* required) {
  // A missing file or list, or one of the wrong JSON type, yields an empty set, so the other
  // pack's keys all show as added or removed. An absent field becomes null, so records that differ
  // only there share a key and count once.
  std::set<Key> keys;
  auto file = loaded_pack.find(filename);
  if (file == loaded_pack.end() || !file->is_object()) return keys;
  auto list = file->find(list_key);
  if (list == file->end() || !list->is_array()) return keys;
  for (const auto& record : *list) {
    if (fields.empty()) {
      keys.insert(Key{record});
      continue;
    }
    if (!record.is_object()) continue;
    if (required) {
      auto it = record.find(required);
      if (it == record.end() || core::is_falsy(*it)) continue;
    }
    Key key;
    key.reserve(fields.size());
    for (const auto& field : fields) {
      auto it = record.find(field);
      key.push_back(it == record.end() ? Json() : *it);
    }
    keys.insert(std::move(key));
  }
  return keys;
}

// A leading dot (".diff") or a trailing dot ("x.") is not taken as an extension: they give
// ".diff.json" and "x..json", while "release-diff.md" gives "release-diff.json".
fs::path diff_json_path(const fs::path& markdown_path) {
  std::string name = markdown_path.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) name.erase(dot);
  return markdown_path.parent_path() / (name + ".json");
}

Json diff_packs(const Pack& earlier, const Pack& later, const std::optional<std::string>& output_path) {
  // Pack B, re-sealed below, was checked against its checksums when opened.
  Json pack_a = load_pack(earlier);
  Json pack_b = load_pack(later);

  fs::path markdown_path = output_path ? fs::path(*output_path) : later.given / DIFF_MD;
  std::error_code ec;
  // An empty file name (a path ending in a separator) or an existing directory is refused before
  // either file is written.
  if (markdown_path.filename().empty() || fs::is_directory(markdown_path, ec)) {
    throw core::ValueError("Diff output path is a directory: " + core::display_path(markdown_path));
  }
  fs::path json_path = diff_json_path(markdown_path);
  // Both targets are checked before anything is written, so a refused diff leaves no half-written
  // output.
  for (const auto& target : {markdown_path, json_path}) {
    if (is_within(target, earlier.root)) {
      throw core::ValueError("The release diff must not be written into pack A: " + core::display_path(target));
    }
  }

  // Findings that VEX statements suppressed are accepted risk: a finding
  // accepted in one pack and not in the other shows as new or resolved.
  for (Json* loaded : {&pack_a, &pack_b}) {
    // Only the loaded copy is rewritten, and only when something was suppressed; the pack's files
    // on disk are untouched.
    auto summary = loaded->find(VULN_SUMMARY);
    if (summary == loaded->end() || !summary->is_object() || suppressed_finding_indices(*summary).empty()) continue;
    (*summary)["findings"] = unsuppressed_findings(*summary);
  }

  Json diff = {{"pack_a", earlier.given.string()}, {"pack_b", later.given.string()}};
  for (const auto& s : sections()) {
    // The list key comes from the layout row of the section's file, so the file name and its
    // compared list are kept together in one place.
    const std::string list(find_member(s.file)->diff_list);
    auto a = key_set(pack_a, std::string(s.file), list, s.fields, s.required);
    auto b = key_set(pack_b, std::string(s.file), list, s.fields, s.required);
    // Services write new_services and removed_services at the top level; every other section nests
    // its two lists under its own name.
    if (!s.added) {
      diff["new_services"] = difference(b, a);
      diff["removed_services"] = difference(a, b);
    } else {
      diff[s.name] = {{s.added, difference(b, a)}, {s.removed, difference(a, b)}};
    }
  }
  // Findings against no findings from a scan that never ran would list
  // every finding as new or resolved: such lists are left out, and said so.
  const std::string status_a = vulnerability_scan_status(core::field(pack_a, std::string(VULN_SUMMARY)));
  const std::string status_b = vulnerability_scan_status(core::field(pack_b, std::string(VULN_SUMMARY)));
  // Either pack without a finished scan is enough to drop the comparison.
  if (status_a != SCAN_OK || status_b != SCAN_OK) {
    diff.erase("changed_vulnerabilities");
    diff["vulnerabilities"] = {{"comparable", false}, {"pack_a_status", status_a}, {"pack_b_status", status_b}};
  }
  // The stamp is set last, after every comparison has been made.
  diff["generated_at"] = core::utc_iso();

  // Pack B's checksums are refreshed only after both diff files are in place, listing just those
  // two files.
  core::write_file_atomic(markdown_path, render_diff_markdown(diff));
  core::write_json(json_path, diff);
  if (later.refresh) write_refreshed_checksums(later, {DIFF, DIFF_MD});
  return diff;
}

std::string vulnerability_comparison(const Json& diff) {
  const Json& state = core::field(diff, "vulnerabilities");
  // Only an explicit false counts. A diff without the "vulnerabilities" object, as when both scans
  // were SCAN_OK, gives "".
  if (core::field(state, "comparable") != false) return "";
  std::vector<std::string> parts;
  // Only the pack whose status is not ok is named, e.g. "not comparable (earlier pack: missing)".
  for (const auto& [which, key] : {std::pair{"earlier", "pack_a_status"}, std::pair{"later", "pack_b_status"}}) {
    const std::string status = core::text_form(core::field(state, key));
    if (status != SCAN_OK) parts.push_back(std::string(which) + " pack: " + status);
  }
  return "not comparable (" + core::join(parts, "; ") + ")";
}

std::string render_diff_markdown(const Json& diff) {
  // Each title with the diff key and the sub-key holding its list; a null sub-key reads the
  // services lists straight from the top level.
  static const std::pair<const char*, std::pair<const char*, const char*>> kSections[] = {
      {"New services", {"new_services", nullptr}},
      {"Removed services", {"removed_services", nullptr}},
      {"Added ports", {"changed_ports", "added"}},
      {"Removed ports", {"changed_ports", "removed"}},
      {"Added environment variables", {"changed_env_vars", "added"}},
      {"Removed environment variables", {"changed_env_vars", "removed"}},
      {"Added endpoints", {"changed_endpoints", "added"}},
      {"Removed endpoints", {"changed_endpoints", "removed"}},
      {"Added files", {"changed_files", "added"}},
      {"Removed files", {"changed_files", "removed"}},
      {"New components", {"changed_components", "added"}},
      {"Removed components", {"changed_components", "removed"}},
      {"New vulnerabilities", {"changed_vulnerabilities", "new"}},
      {"Resolved vulnerabilities", {"changed_vulnerabilities", "resolved"}},
  };
  // A missing key shows as "None" in a code span.
  auto code = [&](const char* key) {
    return core::markdown_code(diff.contains(key) ? core::text_form(diff[key]) : std::string("None"));
  };
  std::vector<std::string> lines = {"# Talvor Release Diff",
                                    "",
                                    "- Pack A: " + code("pack_a"),
                                    "- Pack B: " + code("pack_b"),
                                    "- Generated: " + code("generated_at"),
                                    ""};
  static const Json empty = Json::array();
  const std::string not_comparable = vulnerability_comparison(diff);
  for (const auto& [title, where] : kSections) {
    // Both vulnerability headings give way to one line, written at the "new" row; the "resolved"
    // row adds nothing.
    if (!not_comparable.empty() && std::string_view(where.first) == "changed_vulnerabilities") {
      if (std::string_view(where.second) == "new") {
        lines.push_back("Vulnerability changes: " + core::markdown_text(not_comparable));
        lines.emplace_back("");
      }
      continue;
    }
    // A missing key or an unexpected shape falls back to an empty array, so the heading still
    // appears with "- None.".
    const Json* list = diff.contains(where.first) ? &diff[where.first] : &empty;
    if (where.second) list = list->is_object() && list->contains(where.second) ? &(*list)[where.second] : &empty;
    lines.push_back(std::string("## ") + title);
    lines.emplace_back("");
    // A value that is not an array also reads "- None." and lists nothing below it.
    if (!list->is_array() || list->empty()) lines.emplace_back("- None.");
    // An endpoint's context is project text: in a code span no link or image in it is live.
    const bool endpoints = std::string_view(where.first) == "changed_endpoints";
    if (list->is_array()) {
      for (const auto& item : *list) {
        const std::string value = core::text_form(item);
        lines.push_back("- " + (endpoints ? core::markdown_code(value) : core::markdown_text(value)));
      }
    }
    lines.emplace_back("");
  }
  return core::join(lines, "\n");
}

}  // namespace talvor::pack
