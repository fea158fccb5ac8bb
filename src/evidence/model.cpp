/*
 * Gathers a release pack's JSON members into one object, checks their shapes, and derives from it
 * the counts, risk posture, table rows and narrative lines that the evidence documents print.
 * pack_json reads each member through evidence_document and uses the member's default JSON, or an
 * empty list, when the member is absent. It then runs check_pack_data, which throws ValueError
 * naming the file and the dotted path of the first field of the wrong kind. evidence_view computes
 * vulnerability counts and then the risk posture from that data. The row builders and narrative
 * functions below take parts of that object and turn them into printable values.
 */
#include "evidence/model.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "pack/diff.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"

namespace talvor::evidence {
namespace fs = std::filesystem;
using core::Json;

namespace {

// ---- Shape checks of pack_json ----

enum class Kind { list, map };

// The wording matches json_kind, so an error reads like "must be a list, not an object".
const char* kind_name(Kind kind) { return kind == Kind::list ? "a list" : "an object"; }

// Maps a value's type to a noun for error messages; integer, unsigned and float values, and any
// other type, fall to the default "a number".
const char* json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

bool is_kind(const Json& v, Kind kind) { return kind == Kind::list ? v.is_array() : v.is_object(); }

[[noreturn]] void shape_error(const std::string& file, const std::string& where, Kind kind, const Json& v) {
  std::string place = where.empty() ? "its content" : "'" + where + "'";
  throw core::ValueError("Unexpected content in " + file + ": " + place + " must be " + kind_name(kind) + ", not " +
                         json_kind(v));
}

void check(const Json& v, Kind kind, const std::string& file, const std::string& where) {
  if (!is_kind(v, kind)) shape_error(file, where, kind, v);
}

// When key is present in obj, its value must be of kind.
void check_key(const Json& obj, const char* key, Kind kind, const std::string& file, const std::string& where) {
  auto it = obj.find(key);
  // An absent key passes; only a present value of the wrong kind throws. The path is joined with a
  // dot, so where "changed_ports" and key "added" give "changed_ports.added", and an empty where
  // gives just the key.
  if (it != obj.end()) check(*it, kind, file, where.empty() ? key : where + "." + key);
}

// A list whose entries must all be objects, each checked further by each_record.
template <typename F>
void check_records(const Json& list, const std::string& file, const std::string& where, F each_record) {
  // The index goes into the path, so a bad third entry is reported as "services[2]". Each entry is
  // checked to be an object before each_record runs, so the callbacks can look up keys in it.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    check(list[i], Kind::map, file, at);
    each_record(list[i], at);
  }
}

// Callback for record lists whose entries need no check beyond being objects.
void no_more(const Json&, const std::string&) {}

// Takes list_key out of a list member's file object.
Json take_list(Json doc, const char* list_key, const std::string& file) {
  check(doc, Kind::map, file, "");
  auto it = doc.find(list_key);
  if (it == doc.end()) return Json::array();
  check(*it, Kind::list, file, list_key);
  return std::move(*it);
}

// Runs the checks in a fixed order and stops at the first mismatch, which throws, so later fields
// are not checked once one fails. Every member except diff must be an object or list; the per-key
// checks only reject present keys of the wrong kind.
void check_pack_data(const Json& data) {
  const Json& manifest = data["manifest"];
  check(manifest, Kind::map, std::string(pack::MANIFEST), "");

  const std::string summary_file(pack::SCAN_SUMMARY);
  const Json& summary = data["summary"];
  check(summary, Kind::map, summary_file, "");
  check_key(summary, "counts", Kind::map, summary_file, "");
  check_key(summary, "compose_env_files", Kind::list, summary_file, "");

  const std::string services_file(pack::SERVICES);
  // The list members were already reduced to lists by take_list, so only their entries are checked
  // here; for services, a present ports field must also be a list.
  check_records(data["services"], services_file, "services", [&](const Json& rec, const std::string& at) {
    check_key(rec, "ports", Kind::list, services_file, at);
  });
  check_records(data["ports"], std::string(pack::PORTS), "ports", no_more);

  const std::string excluded_file(pack::EXCLUDED);
  const Json& excluded = data["excluded"];
  check(excluded, Kind::map, excluded_file, "");
  check_key(excluded, "excluded_files", Kind::list, excluded_file, "");
  check_records(list_field(excluded, "excluded_files"), excluded_file, "excluded_files", no_more);
  check_key(excluded, "counts", Kind::map, excluded_file, "");
  check_key(excluded, "exclusion_patterns", Kind::list, excluded_file, "");

  check_records(data["environment"], std::string(pack::ENVIRONMENT), "environment_variables", no_more);
  check_records(data["endpoints"], std::string(pack::ENDPOINTS), "external_endpoints", no_more);

  const std::string sbom_file(pack::SBOM_SUMMARY);
  const Json& sbom = data["sbom"];
  check(sbom, Kind::map, sbom_file, "");
  check_key(sbom, "components", Kind::list, sbom_file, "");
  // Both spellings of the licence key are checked because component_rows reads whichever is
  // non-empty.
  check_records(list_field(sbom, "components"), sbom_file, "components", [&](const Json& rec, const std::string& at) {
    check_key(rec, "licences", Kind::list, sbom_file, at);
    check_key(rec, "licenses", Kind::list, sbom_file, at);
  });
  check_key(sbom, "ecosystem_counts", Kind::map, sbom_file, "");
  check_key(sbom, "licence_counts", Kind::map, sbom_file, "");

  const std::string vuln_file(pack::VULN_SUMMARY);
  const Json& vulns = data["vulnerabilities"];
  check(vulns, Kind::map, vuln_file, "");
  check_key(vulns, "vulnerability_counts", Kind::map, vuln_file, "");
  check_key(vulns, "top_20_findings", Kind::list, vuln_file, "");
  check_records(list_field(vulns, "top_20_findings"), vuln_file, "top_20_findings", no_more);

  const std::string diff_file(pack::DIFF);
  const Json& diff = data["diff"];
  // A null diff is accepted with no further checks; any other value must be an object whose change
  // maps hold added/removed or new/resolved lists.
  if (!diff.is_null()) {
    check(diff, Kind::map, diff_file, "");
    for (const char* key : {"new_services", "removed_services"}) check_key(diff, key, Kind::list, diff_file, "");
    for (const char* key : {"changed_ports", "changed_env_vars", "changed_endpoints", "changed_components"}) {
      check_key(diff, key, Kind::map, diff_file, "");
      // The where passed is the map's key, so a bad entry is reported as, for example,
      // "changed_env_vars.removed".
      for (const char* side : {"added", "removed"}) check_key(map_field(diff, key), side, Kind::list, diff_file, key);
    }
    check_key(diff, "changed_vulnerabilities", Kind::map, diff_file, "");
    for (const char* side : {"new", "resolved"}) {
      check_key(map_field(diff, "changed_vulnerabilities"), side, Kind::list, diff_file, "changed_vulnerabilities");
    }
  }

  const std::string checksums_file(pack::CHECKSUMS);
  const Json& checksums = data["checksums"];
  check(checksums, Kind::map, checksums_file, "");
  check_key(checksums, "files", Kind::list, checksums_file, "");
  check_records(list_field(checksums, "files"), checksums_file, "files", no_more);
}

// Joins the text form of each item with ", "; ["80:80", 443] gives "80:80, 443", and an empty list
// gives an empty string.
std::string join_texts(const Json& list) {
  std::string out;
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ", ";
    first = false;
    out += text(item);
  }
  return out;
}

// A missing key or non-object record prints as 0, since stored_count returns 0 then.
std::string count_text(const Json& record, std::string_view key) { return text(stored_count(record, key)); }

}  // namespace

// Matching is exact and case-sensitive; any other severity name, such as "High", returns 0 rather
// than throwing.
std::int64_t VulnerabilityCounts::get(std::string_view severity) const {
  if (severity == "critical") return critical;
  if (severity == "high") return high;
  if (severity == "medium") return medium;
  if (severity == "low") return low;
  if (severity == "negligible") return negligible;
  if (severity == "unknown") return unknown;
  return 0;
}

// Reads with strict decoding. An unreadable fault is rethrown unchanged as DocumentError; every
// other DocumentError becomes a ValueError carrying only its reason. pack_json and
// provenance_lines treat a null result as an absent member.
const Json* evidence_document(const pack::Pack& pack, std::string_view rel) {
  try {
    return pack::read_json(pack, rel, pack::Decoding::strict);
  } catch (const pack::DocumentError& e) {
    if (e.fault == pack::DocumentError::Fault::unreadable) throw;
    throw core::ValueError(e.reason);
  }
}

std::string generated_at() { return core::utc_iso_seconds(); }

Json pack_json(const pack::Pack& pack) {
  Json data = Json::object();
  // An absent member is replaced by parsing its registered default_json, so the key is set in data
  // either way.
  auto whole = [&](const char* member, std::string_view file) {
    const Json* doc = evidence_document(pack, file);
    data[member] = doc ? *doc : core::parse_json(pack::find_member(file)->default_json);
  };
  // An absent list member becomes an empty array; a present one is reduced to the list under its
  // registered list_key.
  auto listed = [&](const char* member, std::string_view file) {
    const Json* doc = evidence_document(pack, file);
    data[member] = doc ? take_list(*doc, std::string(pack::find_member(file)->list_key).c_str(), std::string(file))
                       : Json::array();
  };
  whole("manifest", pack::MANIFEST);
  whole("summary", pack::SCAN_SUMMARY);
  listed("services", pack::SERVICES);
  listed("ports", pack::PORTS);
  whole("excluded", pack::EXCLUDED);
  listed("environment", pack::ENVIRONMENT);
  listed("endpoints", pack::ENDPOINTS);
  whole("sbom", pack::SBOM_SUMMARY);
  whole("vulnerabilities", pack::VULN_SUMMARY);
  whole("diff", pack::DIFF);
  whole("checksums", pack::CHECKSUMS);
  // Shape checks run only after every member has been read, so a read or decoding error surfaces
  // before any shape error.
  check_pack_data(data);
  return data;
}

// Counts are computed first because the risk posture depends on them and on the diff; product and
// version fall back to the "Unknown" texts when the manifest lacks them.
EvidenceView evidence_view(const pack::Pack& pack, const Json& data) {
  const Json& summary = map_field(data, "summary");
  const Json& vulnerabilities = map_field(data, "vulnerabilities");
  const Json& diff = field(data, "diff");
  VulnerabilityCounts counts = vulnerability_counts(vulnerabilities);
  RiskPosture risk = risk_posture(counts, diff);
  return {pack,
          data,
          summary,
          map_field(summary, "counts"),
          map_field(data, "sbom"),
          vulnerabilities,
          diff,
          map_field(data, "checksums"),
          product_text(data),
          version_text(data),
          counts,
          std::move(risk)};
}

// Drops a file whose base name equals pack::ARCHIVE in any directory, since only the part after
// the last slash is compared, so "sub/x" is compared as "x". The result is sorted so the listing
// order does not depend on the walk order.
std::vector<std::string> artifact_list(const pack::Pack& pack) {
  std::vector<std::string> out;
  for (auto& entry : core::walk_files(pack.root, {}, core::WalkKind::pack)) {
    auto slash = entry.rel.rfind('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view(entry.rel) : std::string_view(entry.rel).substr(slash + 1);
    if (name == pack::ARCHIVE) continue;
    out.push_back(std::move(entry.rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Accessors ----

bool is_blank(const Json& value) {
  // Only null and the empty string are blank; 0, false and empty lists or objects are not.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Returns the stored value whatever its type, so a string count prints as that string; a
// non-object record or a missing key gives 0.
Json stored_count(const Json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  return it == record.end() ? Json(0) : *it;
}

// Objects count their keys; strings, numbers, booleans and null count as 0.
std::size_t entry_count(const Json& value) { return value.is_array() || value.is_object() ? value.size() : 0; }

std::string text(const Json& value) { return core::text_form(value); }

// Null becomes an empty cell instead of going through text_form.
std::string cell_text(const Json& value) { return value.is_null() ? std::string() : core::text_form(value); }

namespace {
// Falls back only when the manifest is not an object or lacks the key; a present key with a null
// value still goes through text.
std::string manifest_text(const Json& data, std::string_view key, const char* fallback) {
  const Json& manifest = field(data, "manifest");
  if (!manifest.is_object() || !manifest.contains(key)) return fallback;
  return text(manifest[std::string(key)]);
}
}  // namespace

std::string product_text(const Json& data) { return manifest_text(data, "product", "Unknown product"); }
std::string version_text(const Json& data) { return manifest_text(data, "version", "Unknown version"); }
std::string scanner_text(const Json& data) { return manifest_text(data, "scanner", "talvor-cli"); }
std::string scanner_version_text(const Json& data) { return manifest_text(data, "scanner_version", ""); }

// Both null and an empty object mean no diff; any other value, an empty list included, counts as
// attached.
bool diff_attached(const Json& diff) { return !diff.is_null() && !(diff.is_object() && diff.empty()); }

// ---- Counts and posture ----

std::int64_t count_value(const Json& map, std::string_view key) {
  const Json& v = field(map, key);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      if (std::isnan(d)) return 0;
      if (d >= 9.2e18) return max;
      if (d <= -9.2e18) return min;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      std::string_view s = core::trim(v.get_ref<const std::string&>());
      // std::from_chars rejects a leading '+', so it is stripped here; the next check keeps "+-1"
      // from then parsing as -1.
      if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return 0;  // "+-1" is no integer
      }
      std::int64_t out = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // Trailing characters make the value 0, so "12abc" gives 0; text out of int64 range also
      // gives 0 rather than clamping.
      if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
      return out;
    }
    default:
      return 0;
  }
}

VulnerabilityCounts vulnerability_counts(const Json& summary) {
  // Without the findings that VEX statements suppressed.
  const Json& effective = pack::effective_vulnerability_counts(summary);
  // A function-local static, so the reference taken below stays valid after return and a
  // non-object count map yields 0 for every severity.
  static const Json none = Json::object();
  const Json& counts = effective.is_object() ? effective : none;
  VulnerabilityCounts out;
  out.critical = count_value(counts, "critical");
  out.high = count_value(counts, "high");
  out.medium = count_value(counts, "medium");
  out.low = count_value(counts, "low");
  out.negligible = count_value(counts, "negligible");
  out.unknown = count_value(counts, "unknown");
  out.scan_status = pack::vulnerability_scan_status(summary);
  return out;
}

Json vulnerability_total(const VulnerabilityCounts& counts, const Json& summary) {
  // Any status other than SCAN_OK returns the text "Not assessed" instead of a number. Otherwise
  // the vex total is used whenever its key is present, even if its value is not a number.
  if (counts.scan_status != pack::SCAN_OK) return "Not assessed";
  const Json& vex = map_field(summary, "vex");
  if (vex.contains("total_vulnerabilities")) return stored_count(vex, "total_vulnerabilities");
  return stored_count(summary, "total_vulnerabilities");
}

// 5 prints as "5" after a successful scan; with any other status every count prints as "Not
// assessed".
std::string shown_count(const VulnerabilityCounts& counts, std::int64_t n) {
  return counts.scan_status == pack::SCAN_OK ? std::to_string(n) : "Not assessed";
}

// Checks are ordered by severity: scan status, then critical, then high, then diff additions.
// Counts with critical 0 and high 2 give "Review required" at level "high", whatever the diff
// holds.
RiskPosture risk_posture(const VulnerabilityCounts& counts, const Json& diff) {
  // Zero findings from a scan that never ran must not read as low risk.
  if (counts.scan_status != pack::SCAN_OK) {
    return {"Not assessed", "high",
            "No vulnerability scan result is available (status: " + counts.scan_status +
                "); the absence of findings shows nothing."};
  }
  if (counts.critical != 0) {
    return {"High attention", "critical",
            "Critical vulnerabilities are present and should block approval unless formally accepted."};
  }
  if (counts.high != 0) {
    return {"Review required", "high", "High severity findings are present and should be reviewed before release."};
  }
  if (diff_attached(diff)) {
    // Only new services and added ports, environment variables or endpoints raise the posture to
    // "Change review"; removals and component changes do not.
    bool changes = entry_count(list_field(diff, "new_services")) > 0;
    for (const char* key : {"changed_ports", "changed_env_vars", "changed_endpoints"}) {
      changes = changes || entry_count(list_field(map_field(diff, key), "added")) > 0;
    }
    if (changes) {
      return {"Change review", "medium",
              "Deployment-relevant changes are present and should be reviewed by security/operations."};
    }
  }
  return {"Low current risk", "low",
          "No critical/high vulnerability or major deployment-change blocker is visible in the supplied summaries."};
}

// ---- Row builders ----

Json fixed_version_cell(const Json& finding) {
  const Json& fixed = field(finding, "fixed_version");
  const bool empty = is_blank(fixed) || (fixed.is_structured() && fixed.empty());
  return empty ? Json("not specified") : fixed;
}

// Takes at most limit entries. The kind is the first non-blank of ecosystem or type, and the
// licences are the first non-empty of the British or American key, joined with ", "; otherwise
// both read "unknown".
Rows component_rows(const Json& components, std::size_t limit) {
  Rows rows;
  if (!components.is_array()) return rows;
  for (std::size_t i = 0; i < components.size() && i < limit; ++i) {
    const Json& c = components[i];
    const Json& version = field(c, "version");
    Json kind = "unknown";
    for (const char* key : {"ecosystem", "type"}) {
      if (!is_blank(field(c, key))) {
        kind = field(c, key);
        break;
      }
    }
    Json licences = "unknown";
    for (const char* key : {"licences", "licenses"}) {
      if (!list_field(c, key).empty()) {
        licences = join_texts(list_field(c, key));
        break;
      }
    }
    rows.push_back({field(c, "name"), is_blank(version) ? Json("not specified") : version, kind, licences});
  }
  return rows;
}

// At most 20 findings, leaving out those a VEX statement suppresses.
Json top_findings(const Json& vulnerability_summary) { return pack::unsuppressed_findings(vulnerability_summary, 20); }

// The reason joins the non-empty string fields in the order justification, impact, action, with ";
// ", so a justification "x" and an action "y" give "x; y". Suppressed reads "Yes" only for the
// boolean true; the string "true" gives "No".
Rows vex_rows(const Json& vulnerability_summary) {
  Rows rows;
  auto or_empty = [](const Json& v) { return v.is_null() ? Json("") : v; };
  for (const auto& entry : pack::vex_entries(vulnerability_summary)) {
    std::string reason;
    for (const char* key : {"justification", "impact_statement", "action_statement"}) {
      const Json& v = field(entry, key);
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
      if (!reason.empty()) reason += "; ";
      reason += v.get<std::string>();
    }
    rows.push_back({or_empty(field(entry, "severity")), or_empty(field(entry, "vulnerability_id")),
                    or_empty(field(entry, "package_name")), or_empty(field(entry, "version")),
                    or_empty(field(entry, "status")), field(entry, "suppressed") == true ? "Yes" : "No", reason,
                    or_empty(field(entry, "author")), or_empty(field(entry, "timestamp"))});
  }
  return rows;
}

// All added entries come before all removed ones; no rows when no diff is attached.
Rows changed_component_rows(const Json& diff) {
  Rows rows;
  if (!diff_attached(diff)) return rows;
  const Json& changed = map_field(diff, "changed_components");
  for (const auto& entry : list_field(changed, "added")) rows.push_back({"Added", entry});
  for (const auto& entry : list_field(changed, "removed")) rows.push_back({"Removed", entry});
  return rows;
}

// One row per endpoint entry, with term, file, line and context in that order; a non-list input
// gives no rows.
Rows endpoint_rows(const Json& endpoints) {
  Rows rows;
  if (!endpoints.is_array()) return rows;
  for (const auto& e : endpoints) {
    rows.push_back({field(e, "term"), field(e, "file"), field(e, "line"), field(e, "context")});
  }
  return rows;
}

// Rows follow the stored file order and stop at limit.
Rows checksum_rows(const Json& checksums, std::size_t limit) {
  Rows rows;
  const Json& files = list_field(checksums, "files");
  for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
    const Json& f = files[i];
    rows.push_back({field(f, "path"), field(f, "category"), field(f, "size_bytes"), field(f, "sha256")});
  }
  return rows;
}

Rows excluded_rows(const Json& excluded, std::size_t limit) {
  Rows rows;
  const Json& files = list_field(excluded, "excluded_files");
  for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
    const Json& f = files[i];
    rows.push_back({field(f, "path"), field(f, "source"), field(f, "pattern")});
  }
  return rows;
}

// A blank image is shown as "local build"; a null build context becomes an empty cell; the ports
// are joined with ", ".
Rows service_rows(const Json& services) {
  Rows rows;
  if (!services.is_array()) return rows;
  for (const auto& s : services) {
    const Json& image = field(s, "image");
    const Json& build = field(s, "build_context");
    rows.push_back({field(s, "name"), is_blank(image) ? Json("local build") : image, build.is_null() ? Json("") : build,
                    join_texts(list_field(s, "ports"))});
  }
  return rows;
}

Rows port_rows(const Json& ports) {
  Rows rows;
  if (!ports.is_array()) return rows;
  for (const auto& p : ports) rows.push_back({field(p, "service"), field(p, "mapping"), field(p, "source")});
  return rows;
}

Rows environment_rows(const Json& environment, std::size_t limit) {
  Rows rows;
  if (!environment.is_array()) return rows;
  for (std::size_t i = 0; i < environment.size() && i < limit; ++i) {
    const Json& v = environment[i];
    // A record without a service key gets an empty string, not null.
    const Json& service = v.is_object() && v.contains("service") ? v["service"] : Json("");
    rows.push_back({field(v, "name"), field(v, "source"), field(v, "file"), service});
  }
  return rows;
}

// Prefers the vex total when it is a number, then the summary total. A negative or non-numeric
// total falls back to the size of top_20_findings, so a total of -1 with 20 listed findings gives
// 20.
std::size_t finding_total(const Json& vulnerabilities) {
  // Findings that VEX statements suppress are not in the table, nor in its total.
  const Json& kept = field(map_field(vulnerabilities, "vex"), "total_vulnerabilities");
  const Json& total = kept.is_number() ? kept : field(vulnerabilities, "total_vulnerabilities");
  if (total.is_number_unsigned()) return total.get<std::size_t>();
  if (total.is_number_integer() && total.get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(total.get<std::int64_t>());
  return list_field(vulnerabilities, "top_20_findings").size();
}

// ---- Narrative ----

std::vector<std::string> diff_review_points(const Json& diff) {
  // One line per change category, each giving added and removed counts. The vulnerability line
  // uses pack::vulnerability_comparison's text when it is non-empty, otherwise the counts of new
  // and resolved findings.
  if (!diff_attached(diff)) return {"No update diff was attached to this pack."};
  auto n = [&](const char* key) { return std::to_string(entry_count(list_field(diff, key))); };
  auto nn = [&](const char* map, const char* key) {
    return std::to_string(entry_count(list_field(map_field(diff, map), key)));
  };
  const std::string vulnerability_changes = pack::vulnerability_comparison(diff);
  return {
      n("new_services") + " new service(s), " + n("removed_services") + " removed service(s).",
      nn("changed_ports", "added") + " added port mapping(s), " + nn("changed_ports", "removed") +
          " removed port mapping(s).",
      nn("changed_env_vars", "added") + " added environment variable(s), " + nn("changed_env_vars", "removed") +
          " removed environment variable(s).",
      nn("changed_endpoints", "added") + " added endpoint reference(s), " + nn("changed_endpoints", "removed") +
          " removed endpoint reference(s).",
      nn("changed_components", "added") + " added component(s), " + nn("changed_components", "removed") +
          " removed component(s).",
      vulnerability_changes.empty() ? nn("changed_vulnerabilities", "new") + " new vulnerability finding(s), " +
                                          nn("changed_vulnerabilities", "resolved") + " resolved finding(s)."
                                    : "Vulnerability changes: " + vulnerability_changes + ".",
  };
}

namespace {

// Days since 1970 of a text that begins with YYYY-MM-DD, when it does.
std::optional<long long> day_number(const Json& stamp) {
  if (!stamp.is_string()) return std::nullopt;
  const std::string& s = stamp.get_ref<const std::string&>();
  int y = 0;
  unsigned m = 0, d = 0;
  if (s.size() < 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace

// Always yields three tool lines, a vulnerability data line and a source revision line, and adds a
// policy line only when a policy document is present as an object.
std::vector<std::string> provenance_lines(const pack::Pack& pack, const Json& data) {
  const Json& manifest = map_field(data, "manifest");
  const Json& provenance = map_field(manifest, "provenance");
  const Json& tools = map_field(provenance, "tools");
  auto version = [&](const char* tool) {
    const Json& v = field(tools, tool);
    return is_blank(v) ? std::string("version not recorded") : text(v);
  };
  std::vector<std::string> out = {
      "Talvor: " + scanner_text(data) + " " + scanner_version_text(data) + ".",
      "Syft: " + version("syft") + "; SBOM status " +
          text(core::field_or(map_field(data, "sbom"), "status", "missing")) + ".",
      "Grype: " + version("grype") + "; vulnerability scan status " +
          pack::vulnerability_scan_status(map_field(data, "vulnerabilities")) + ".",
  };
  const Json& built = field(map_field(provenance, "vulnerability_db"), "built");
  auto built_day = day_number(built), scan_day = day_number(field(manifest, "generated_at"));
  if (built_day) {
    // Only the first ten characters, the date part, are shown.
    std::string line = "Vulnerability data as of " + text(built).substr(0, 10);
    // The gap is clamped at 0, so a database built after the scan shows 0 days; built day 100 and
    // scan day 103 give "3 days before the scan".
    if (scan_day) line += " (" + std::to_string(std::max(0LL, *scan_day - *built_day)) + " days before the scan)";
    out.push_back(line + ".");
  } else {
    out.push_back("Vulnerability data: build date not stated.");
  }
  const Json& revision = field(provenance, "source_revision");
  if (revision.is_object() && !is_blank(field(revision, "commit"))) {
    std::string line = "Source revision: " + text(revision["commit"]);
    if (!is_blank(field(revision, "tag"))) line += ", tag " + text(revision["tag"]);
    const Json& dirty = field(revision, "dirty");
    // Only the booleans true and false add a note; any other dirty value adds nothing.
    if (dirty == true) line += ", with uncommitted changes";
    if (dirty == false) line += ", no uncommitted changes";
    out.push_back(line + ".");
  } else {
    out.push_back("Source revision: not recorded (not a git work tree, or git was not available).");
  }
  static const Json none;
  const Json* read = evidence_document(pack, pack::POLICY);
  const Json& policy = read ? *read : none;
  if (policy.is_object()) {
    std::string decision = text(core::field_or(policy, "summary", "not stated"));
    // A trailing period is dropped because the line adds its own text and final period after the
    // decision.
    if (decision.ends_with('.')) decision.pop_back();
    out.push_back("Policy decision: " + decision + " (readiness " + text(core::field_or(policy, "score", "unknown")) +
                  "%, " + std::to_string(entry_count(field(policy, "blockers"))) + " blocker(s), " +
                  std::to_string(entry_count(field(policy, "warnings"))) + " warning(s)).");
  }
  return out;
}

// Reads the policy member again from the pack; a null result means no policy document.
const Json* policy_results(const EvidenceView& view) { return evidence_document(view.pack, pack::POLICY); }

// The referenced env files come from the summary; an empty or absent list reads "none detected".
std::vector<std::string> generate_install_guide(const Json& data) {
  const Json& env_files = list_field(field(data, "summary"), "compose_env_files");
  std::string files = env_files.empty() ? "none detected" : join_texts(env_files);
  return {
      "Confirm Docker Engine and Docker Compose are installed on the target host.",
      "Copy this release pack and the approved release artefacts to the restricted deployment environment.",
      "Load container images from the approved offline image bundle. Image bundle generation remains a "
      "customer-specific step in this MVP.",
      "Create or update the deployment `.env` file using the environment variable list in this pack.",
      "Run `docker compose up -d` from the approved release directory. Compose env files referenced: " + files + ".",
      "Verify service health using the product health endpoint or the buyer-approved operational checklist.",
  };
}

std::vector<std::string> generate_rollback_guide() {
  return {
      "Stop the current release using the buyer-approved service stop procedure.",
      "Restore the previous approved release pack and deployment artefacts.",
      "Restore previous environment/configuration files from the approved backup.",
      "Load the previous container image bundle if images are not already available locally.",
      "Start the previous release with the approved Docker Compose command.",
      "Verify service health and record rollback approval notes.",
  };
}

// Recomputes the risk posture from the given counts and diff. The service, port, variable and
// endpoint counts come from the counts map, and the component total from the SBOM.
std::vector<std::string> executive_summary(const std::string& product, const std::string& version, const Json& counts,
                                           const VulnerabilityCounts& vuln_counts, const Json& sbom, const Json& diff) {
  RiskPosture risk = risk_posture(vuln_counts, diff);
  return {
      "This pack provides release evidence for " + product + " " + version + ", generated from local scan outputs.",
      "It covers " + count_text(counts, "services") + " detected service(s), " + count_text(counts, "ports") +
          " exposed port mapping(s), " + count_text(counts, "environment_variables") +
          " environment variable reference(s), " + count_text(counts, "external_endpoints") +
          " potential external endpoint reference(s), and " + count_text(sbom, "total_components") +
          " SBOM component(s).",
      "Current risk posture: " + risk.risk_label + ". " + risk.risk_text,
      "The pack is designed for buyer security and operations review; it is not a replacement for customer-specific "
      "penetration testing, code review, accreditation or deployment acceptance.",
  };
}

namespace {
// A missing or non-string status never matches.
bool status_is(const Json& map, std::initializer_list<std::string_view> values) {
  const Json& status = field(map, "status");
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return std::find(values.begin(), values.end(), s) != values.end();
}
}  // namespace

// Four fixed caveats, plus one for a missing or manifest-only SBOM and one for a failed or missing
// vulnerability scan.
std::vector<std::string> known_limitations(const Json& sbom, const Json& vulnerabilities) {
  std::vector<std::string> out = {
      "Scanner results are limited to files available at scan time and the scanner tools/databases installed "
      "locally.",
      "External endpoint detection is conservative and flags potential references for review; it is not a network "
      "egress proof.",
      "Environment variable evidence lists names and sources, not secret values.",
      "Container image loading, operational health checks and site-specific deployment approvals must be attached by "
      "the vendor or buyer team.",
  };
  if (status_is(sbom, {"missing", "manifest_only"})) {
    out.push_back("SBOM data is manifest-only or missing because Syft was not available for a full CycloneDX scan.");
  }
  if (status_is(vulnerabilities, {"failed", "missing"})) {
    out.push_back(
        "Vulnerability data is missing or failed because Grype was not available or did not complete "
        "successfully.");
  }
  return out;
}

// The triage line comes first and only when critical or high findings exist; the three review
// lines are always present; the SBOM and added-component lines follow only when their conditions
// hold.
std::vector<std::string> recommended_actions(const VulnerabilityCounts& counts, const Json& diff, const Json& sbom) {
  std::vector<std::string> out;
  if (counts.critical != 0 || counts.high != 0) {
    out.push_back("Triage critical/high vulnerability findings and document fixes or risk acceptance.");
  }
  out.push_back("Review endpoint, environment variable and port changes with security/operations before deployment.");
  out.push_back("Attach buyer-specific install, health-check and rollback evidence before formal acceptance.");
  out.push_back("Record approval notes, exceptions and reviewer identity in the release workflow.");
  if (status_is(sbom, {"missing", "manifest_only"})) {
    out.push_back(
        "Install Syft and regenerate the pack for a full CycloneDX SBOM before customer submission where "
        "required.");
  }
  if (diff_attached(diff) && !list_field(map_field(diff, "changed_components"), "added").empty()) {
    out.push_back("Review newly added components for licence/security acceptability.");
  }
  return out;
}

}  // namespace talvor::evidence
