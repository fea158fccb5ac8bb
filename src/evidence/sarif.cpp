#include "evidence/sarif.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"

namespace talvor::evidence {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kProjectRoot = "PROJECTROOT";
constexpr const char* kPackRoot = "PACKROOT";
// GitHub keeps at most this many locations of one result.
constexpr std::size_t kMaxLocations = 1000;

constexpr const char* kSeverities[] = {"critical", "high", "medium", "low", "negligible", "unknown"};
constexpr std::size_t kUnknown = 5;

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string text_of(const Json& v) { return v.is_null() ? std::string() : core::text_form(v); }

std::size_t severity_index(const Json& raw) {
  if (core::is_falsy(raw)) return kUnknown;
  std::string name = core::to_lower(core::text_form(raw));
  for (std::size_t i = 0; i < kUnknown; ++i) {
    if (name == kSeverities[i]) return i;
  }
  return kUnknown;
}

const char* level_of(std::size_t severity) { return severity <= 1 ? "error" : severity == 2 ? "warning" : "note"; }

// GitHub sorts alerts by this score; it follows the reported severity so
// that the score and the level never disagree.
std::optional<std::string> security_severity(std::size_t severity) {
  static const char* scores[] = {"9.5", "8.0", "5.5", "2.0"};
  if (severity < 4) return scores[severity];
  return std::nullopt;
}

// A relative URI reference for a path: unreserved characters, "/" and the
// sub-delimiters stay, everything else (":" included, which would read as a
// scheme) is percent-encoded byte by byte.
std::string uri_encode(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The components of a path ("/" and "\\" both separate), without empty and
// "." ones; nullopt when one is ".." or a drive ("C:"): such a path could
// lead a viewer out of the project.
std::optional<std::vector<std::string_view>> safe_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (parts.empty() && part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))) {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

// A grype location path as a path relative to the project, or nullopt when
// it has none there. grype writes paths below its scan root with a leading
// "/" ("/app/package.json"); a path below an absolute scan root loses the
// root. A ".." or drive component is refused, and so is an absolute path
// that is plainly one of the scanning host, beside the project rather than
// in it: it shares the scan root's first component but lies outside the
// root ("/home/other/x" for the root "/home/me/shop").
std::optional<std::string> project_relative(std::string_view path, const std::string& scan_root) {
  auto parts = safe_components(path);
  if (!parts) return std::nullopt;
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  auto root = scan_root.size() > 1 && scan_root.front() == '/' ? safe_components(scan_root) : std::nullopt;
  if (absolute && root && !root->empty()) {
    const bool below = parts->size() > root->size() && std::equal(root->begin(), root->end(), parts->begin());
    if (below) {
      parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(root->size()));
    } else if (!parts->empty() && parts->front() == root->front()) {
      return std::nullopt;
    }
  }
  if (parts->empty()) return std::nullopt;
  std::string out;
  for (std::string_view part : *parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Vulnerability ids and policy rule ids never share a rule: policy rules
// are "talvor-policy/{key}", and a vulnerability id that falls into that
// namespace (or into its own escape, "vulnerability/") is written under
// "vulnerability/".
constexpr std::string_view kPolicyRulePrefix = "talvor-policy/";
constexpr std::string_view kEscapedVulnerabilityPrefix = "vulnerability/";

std::string vulnerability_rule_id(const std::string& id) {
  if (id.starts_with(kPolicyRulePrefix) || id.starts_with(kEscapedVulnerabilityPrefix)) {
    return std::string(kEscapedVulnerabilityPrefix) + id;
  }
  return id;
}

Json location(const std::string& uri, const char* base, const std::optional<std::string>& note = std::nullopt) {
  Json loc = {{"physicalLocation", {{"artifactLocation", {{"uri", uri}, {"uriBaseId", base}}}}}};
  if (note) loc["message"] = {{"text", *note}};
  return loc;
}

// Where a match was found: the image for an image scan, otherwise each
// manifest or lock file of the artifact; the project root when grype named none.
Json match_locations(const Json& artifact, const Json& source) {
  const Json& locations = member(artifact, "locations");
  Json out = Json::array();
  if (text_of(member(source, "type")) == "image") {
    const Json& target = member(source, "target");
    std::string ref = target.is_object() ? text_of(member(target, "userInput")) : text_of(target);
    std::optional<std::string> note;
    if (locations.is_array() && !locations.empty()) {
      std::string inner = text_of(member(locations[0], "path"));
      if (!inner.empty()) note = "Image " + ref + ", " + inner;
    }
    // An image reference names no file: as a URI it must stay a plain
    // relative name all the same.
    auto ref_path = ref.empty() ? std::nullopt : safe_components(ref);
    const bool plain = ref_path && !ref_path->empty() && ref.front() != '/' && ref.front() != '\\';
    out.push_back(location(uri_encode(plain ? ref : "image"), kProjectRoot, note));
    return out;
  }
  const Json& target = member(source, "target");
  // Only a directory scan names a root that paths lie below.
  std::string root =
      target.is_string() && text_of(member(source, "type")) == "directory" ? target.get<std::string>() : std::string();
  std::vector<std::string> seen;
  if (locations.is_array()) {
    for (const auto& loc : locations) {
      std::string path = text_of(member(loc, "path"));
      if (path.empty()) path = text_of(member(loc, "accessPath"));
      auto rel = project_relative(path, root);
      if (!rel || std::find(seen.begin(), seen.end(), *rel) != seen.end()) continue;
      seen.push_back(*rel);
      out.push_back(location(uri_encode(*rel), kProjectRoot));
      if (out.size() == kMaxLocations) break;
    }
  }
  if (out.empty()) out.push_back(location(".", kProjectRoot));
  return out;
}

std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (text.empty() || text.back() != '.') text.push_back('.');
  return text;
}

std::string fingerprint(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) joined += p + '\n';
  return core::sha256_hex(joined).substr(0, 32);
}

bool is_http_url(const std::string& s) {
  return (s.starts_with("https://") || s.starts_with("http://")) && s.find_first_of(" \t\n\"<>") == std::string::npos;
}

struct Candidate {
  std::size_t severity;  // index into kSeverities; policy results sort first
  bool policy;
  std::string rule_id;
  Json rule;    // the rule this result refers to (first one seen per id wins)
  Json result;  // without ruleIndex
};

Candidate vulnerability_candidate(const Json& match, const Json& source) {
  const Json& vuln = member(match, "vulnerability");
  const Json& artifact = member(match, "artifact");
  std::size_t sev = severity_index(member(vuln, "severity"));
  std::string id = text_of(member(vuln, "id"));
  if (id.empty()) id = "unidentified-vulnerability";
  std::string name = text_of(member(artifact, "name")), version = text_of(member(artifact, "version"));
  std::vector<std::string> fixes;
  const Json& versions = member(member(vuln, "fix"), "versions");
  if (versions.is_array()) {
    for (const auto& v : versions) fixes.push_back(text_of(v));
  }
  std::string fix_text = fixes.empty() ? "No fixed version is known." : "Fixed in " + core::join(fixes, ", ") + ".";
  Json locations = match_locations(artifact, source);

  const std::string rule_id = vulnerability_rule_id(id);
  Json rule = {{"id", rule_id},
               {"name", "KnownVulnerability"},
               {"shortDescription", {{"text", sentence("Vulnerability " + id)}}},
               {"defaultConfiguration", {{"level", level_of(sev)}}},
               {"properties", {{"tags", Json::array({"security", "vulnerability"})}}}};
  std::string description = text_of(member(vuln, "description"));
  rule["fullDescription"] = {{"text", sentence(description.empty() ? "Vulnerability " + id : description)}};
  std::string url;
  const Json& urls = member(vuln, "urls");
  if (urls.is_array()) {
    for (const auto& u : urls) {
      if (u.is_string() && is_http_url(u.get<std::string>())) {
        url = u.get<std::string>();
        break;
      }
    }
  }
  if (url.empty() && is_http_url(text_of(member(vuln, "dataSource")))) url = text_of(member(vuln, "dataSource"));
  if (!url.empty()) rule["helpUri"] = url;
  rule["help"] = {{"text", sentence("Upgrade the affected package to a version without " + id +
                                    (url.empty() ? std::string() : "; details: " + url))}};
  if (auto score = security_severity(sev)) rule["properties"]["security-severity"] = *score;

  std::string first_uri = locations[0]["physicalLocation"]["artifactLocation"]["uri"].get<std::string>();
  Json result = {
      {"ruleId", rule_id},
      {"level", level_of(sev)},
      {"message",
       {{"text", (name.empty() ? std::string("A package") : name + (version.empty() ? "" : " " + version)) +
                     " is affected by " + id + " (" + kSeverities[sev] + "). " + fix_text}}},
      {"locations", std::move(locations)},
      {"partialFingerprints",
       {{"talvorFinding/v1", fingerprint({id, name, version, text_of(member(artifact, "type")), first_uri})}}},
      {"properties", {{"severity", kSeverities[sev]}}}};
  const Json& purl = member(artifact, "purl");
  if (purl.is_string() && !purl.get<std::string>().empty()) result["properties"]["purl"] = purl;
  if (!fixes.empty()) result["properties"]["fixed_versions"] = fixes;
  return {sev, false, rule_id, std::move(rule), std::move(result)};
}

Candidate policy_candidate(const std::string& key, const std::string& label, bool blocker, const std::string& message) {
  std::string id = std::string(kPolicyRulePrefix) + key;
  const char* level = blocker ? "error" : "warning";
  Json rule = {{"id", id},
               {"name", key},
               {"shortDescription", {{"text", sentence(label.empty() ? key : label)}}},
               {"fullDescription", {{"text", sentence("Release policy rule " + key)}}},
               {"help", {{"text", "Run 'talvor policy-check' on the pack for the score and the rule's details."}}},
               {"defaultConfiguration", {{"level", level}}},
               {"properties", {{"tags", Json::array({"release-policy"})}}}};
  Json result = {
      {"ruleId", id},
      {"level", level},
      {"message", {{"text", sentence(message.empty() ? label : message)}}},
      {"locations", Json::array({location(std::string(pack::POLICY), kPackRoot)})},
      {"partialFingerprints", {{"talvorPolicy/v1", fingerprint({"policy", key, blocker ? "blocker" : "warning"})}}},
      {"properties", {{"policy_status", blocker ? "blocker" : "warning"}}}};
  return {0, true, id, std::move(rule), std::move(result)};
}

std::vector<Candidate> policy_candidates(const Json& policy) {
  std::vector<Candidate> out;
  const Json& components = member(policy, "components");
  if (components.is_array()) {
    for (const auto& c : components) {
      std::string status = text_of(member(c, "status"));
      if (status != "blocker" && status != "warning") continue;
      out.push_back(policy_candidate(text_of(member(c, "key")), text_of(member(c, "label")), status == "blocker",
                                     text_of(member(c, "message"))));
    }
    return out;
  }
  // Results without components still name their blockers and warnings.
  for (const char* list : {"blockers", "warnings"}) {
    const Json& items = member(policy, list);
    if (!items.is_array()) continue;
    bool blocker = std::string_view(list) == "blockers";
    for (const auto& m : items) {
      out.push_back(policy_candidate(blocker ? "blocker" : "warning", "", blocker, text_of(m)));
    }
  }
  return out;
}

}  // namespace

Json sarif_log(const SarifInput& input, std::size_t max_results) {
  std::vector<Candidate> candidates;
  if (input.policy) candidates = policy_candidates(*input.policy);
  std::vector<Candidate> findings;
  static const Json no_report;
  const Json& report = input.report ? *input.report : no_report;
  const Json& matches = member(report, "matches");
  const Json& source = member(report, "source");
  if (matches.is_array()) {
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!matches[i].is_object()) continue;
      findings.push_back(vulnerability_candidate(matches[i], source));
      // Accepted risk stays visible: viewers list it as suppressed, with why.
      if (auto vex = input.suppressed.find(i); vex != input.suppressed.end()) {
        findings.back().result["suppressions"] = Json::array(
            {{{"kind", "external"}, {"status", "accepted"}, {"justification", pack::vex_reason(vex->second)}}});
      }
    }
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Candidate& a, const Candidate& b) { return a.severity < b.severity; });
  for (auto& f : findings) candidates.push_back(std::move(f));

  const std::size_t total = candidates.size();
  if (candidates.size() > max_results) candidates.resize(max_results);

  Json rules = Json::array(), results = Json::array();
  std::map<std::string, std::size_t> rule_index;
  for (auto& c : candidates) {
    auto [it, added] = rule_index.emplace(c.rule_id, rules.size());
    if (added) {
      rules.push_back(std::move(c.rule));
    } else if (!c.policy) {
      // A rule takes the level of its most severe result.
      Json& level = rules[it->second]["defaultConfiguration"]["level"];
      if (std::string(level_of(c.severity)) == "error" || (level == "note" && c.severity == 2)) {
        level = level_of(c.severity);
      }
      if (auto score = security_severity(c.severity)) {
        Json& props = rules[it->second]["properties"];
        if (!props.contains("security-severity") || props["security-severity"].get<std::string>() < *score) {
          props["security-severity"] = *score;
        }
      }
    }
    c.result["ruleIndex"] = it->second;
    results.push_back(std::move(c.result));
  }

  Json notifications = Json::array();
  if (total > candidates.size()) {
    notifications.push_back(
        {{"level", "warning"},
         {"message",
          {{"text", "Only the first " + std::to_string(candidates.size()) + " of " + std::to_string(total) +
                        " results are included, the most severe first: code scanning accepts at most " +
                        std::to_string(max_results) + " results per run. The pack's " + std::string(pack::VULN_REPORT) +
                        " holds every match."}}}});
  }
  if (input.report_error) {
    notifications.push_back({{"level", "warning"}, {"message", {{"text", sentence(*input.report_error)}}}});
  }
  if (input.scan_status != "ok") {
    notifications.push_back({{"level", "warning"},
                             {"message",
                              {{"text", "No vulnerability scan result is available (status: " + input.scan_status +
                                            "); the absence of findings shows nothing."}}}});
  }

  Json run = {
      {"tool",
       {{"driver",
         {{"name", "talvor"},
          {"version", core::VERSION},
          {"semanticVersion", core::VERSION},
          {"rules", std::move(rules)}}}}},
      {"originalUriBaseIds",
       {{kProjectRoot, {{"description", {{"text", "The root directory of the scanned project."}}}}},
        {kPackRoot, {{"description", {{"text", "The release pack directory."}}}}}}},
      {"columnKind", "unicodeCodePoints"},
      {"results", std::move(results)},
      {"properties",
       {{"results_total", total},
        {"results_included", candidates.size()},
        {"truncated", total > candidates.size()},
        {"vulnerability_scan_status", input.scan_status}}},
  };
  // The tools that made the findings, and how old their data was.
  const Json& tools = member(input.provenance, "tools");
  Json made_with = {{"syft_version", member(tools, "syft")},
                    {"grype_version", member(tools, "grype")},
                    {"vulnerability_db_built", member(member(input.provenance, "vulnerability_db"), "built")}};
  for (auto it = made_with.begin(); it != made_with.end(); ++it) run["properties"][it.key()] = it.value();
  Json invocation = {{"executionSuccessful", true}, {"properties", std::move(made_with)}};
  if (!notifications.empty()) invocation["toolExecutionNotifications"] = std::move(notifications);
  run["invocations"] = Json::array({std::move(invocation)});
  return {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
          {"version", "2.1.0"},
          {"runs", Json::array({std::move(run)})}};
}

void write_sarif(const EvidenceView& view, const fs::path& output) {
  SarifInput input;
  // All matches, not the summary's top findings: the report is read here
  // alone, in the words of a tool notification when it is not JSON.
  try {
    input.report = pack::read_json(view.pack, pack::VULN_REPORT, pack::Decoding::text);
  } catch (const pack::DocumentError& e) {
    if (e.fault == pack::DocumentError::Fault::unreadable) throw;
    input.report_error = "The vulnerability report is not valid JSON: " + e.reason;
  }
  const Json& status = member(view.vulnerabilities, "status");
  input.scan_status = status.is_string() && !status.get<std::string>().empty() ? status.get<std::string>() : "missing";
  for (const auto& entry : pack::vex_entries(view.vulnerabilities)) {
    const Json& index = member(entry, "match_index");
    if (member(entry, "suppressed") == true && index.is_number_unsigned()) {
      input.suppressed[index.get<std::size_t>()] = entry;
    }
  }
  input.policy = policy_results(view);
  input.provenance = member(field(view.data, "manifest"), "provenance");
  core::write_file_atomic(output, core::json_document(sarif_log(input)));
}

}  // namespace talvor::evidence
