/*
 * Scores one pack for release readiness. evaluate_pack_policy lays the caller's policy over
 * DEFAULT_POLICY and reads the vulnerability summary and the release diff strictly. From them it
 * takes five counts: critical and high findings, and added plus removed entries in three diff
 * sections. Each rule in kRules whose flag is not falsy and whose count is nonzero takes per_item
 * times the count, up to its cap, off a score of 100 and files its message as a blocker or a
 * warning; otherwise it passes at impact 0. render_policy_markdown and write_policy_results turn
 * that JSON into the pack's two result files.
 */
#include "policy/policy.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/scan_status.hpp"

namespace talvor::policy {

namespace fs = std::filesystem;
using core::Json;

const Json DEFAULT_POLICY = {
    {"fail_on_critical_vulnerabilities", true},  {"warn_on_high_vulnerabilities", true},
    {"require_endpoint_review_on_change", true}, {"require_approval_on_env_var_change", true},
    {"require_approval_on_port_change", true},
};

namespace {

// One scoring rule: key names the counted item, flag is the policy key that enables it, blocker
// picks the blockers list over warnings, and per_item and cap bound the deduction.
struct Rule {
  const char* key;
  const char* label;
  const char* flag;
  bool blocker;
  long long per_item, cap;
  const char* pass_message;
};

// Order matters: entry i is scored against n[i] in evaluate_pack_policy and reported under the
// same position in "counts". Only the first rule blocks. The caps add up to 45+25+12+12+12 = 106,
// so the raw score can fall below zero before the clamp.
const Rule kRules[] = {
    {"critical_vulnerabilities", "Critical vulnerabilities", "fail_on_critical_vulnerabilities", true, 20, 45,
     "No critical blocker under current policy."},
    {"high_vulnerabilities", "High vulnerabilities", "warn_on_high_vulnerabilities", false, 8, 25,
     "No high severity warning under current policy."},
    {"endpoint_changes", "External endpoint changes", "require_endpoint_review_on_change", false, 4, 12,
     "No review-triggering change detected."},
    {"environment_variable_changes", "Environment variable changes", "require_approval_on_env_var_change", false, 4, 12,
     "No review-triggering change detected."},
    {"port_changes", "Exposed port changes", "require_approval_on_port_change", false, 4, 12,
     "No review-triggering change detected."},
};

// The key picks the sentence, and any key other than the first four falls through to the ports
// sentence. For example, 2 endpoint changes give "External endpoints changed and require review.
// (2 change(s))."
std::string failing_message(const Rule& rule, long long n) {
  std::string count = std::to_string(n);
  std::string key = rule.key;
  if (key == "critical_vulnerabilities") {
    return count + " critical vulnerability finding(s) require remediation or explicit release rejection.";
  }
  if (key == "high_vulnerabilities") {
    return count + " high severity vulnerability finding(s) should be reviewed before approval.";
  }
  const char* sentence = key == "endpoint_changes"               ? "External endpoints changed and require review."
                         : key == "environment_variable_changes" ? "Environment variables changed and require approval."
                                                                 : "Exposed ports changed and require approval.";
  return std::string(sentence) + " (" + count + " change(s)).";
}

// A pack document read strictly (invalid UTF-8 and invalid JSON are
// errors), or the fallback when absent.
Json read_pack_file(const pack::Pack& pack, std::string_view rel, const Json& fallback) {
  // A null result means the document is absent, so the fallback is returned; otherwise the parsed
  // document is copied out.
  const Json* doc = pack::read_json(pack, rel, pack::Decoding::strict);
  return doc ? *doc : fallback;
}

// Integer value of a severity count; absent, null and zero are 0.
long long severity_count(const Json& counts, const char* severity) {
  const Json& v = core::field(counts, severity);
  if (v.is_null()) return 0;
  // A finite float is truncated toward zero (2.7 counts as 2). A non-finite float and any
  // non-number, such as a string or a boolean, reach the throw below.
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  if (v.is_number_integer()) return v.get<long long>();
  throw core::ValueError(std::string("Invalid ") + severity + " count in " + std::string(pack::VULN_SUMMARY) + ": " +
                         core::text_form(v));
}

// Entries of `added` plus `removed` of one release diff section.
long long change_count(const Json& diff, const char* section) {
  const Json& s = core::map_field(diff, section);
  // The two list sizes are summed, so one endpoint added and one removed count as 2 changes.
  return static_cast<long long>(core::list_field(s, "added").size() + core::list_field(s, "removed").size());
}

}  // namespace

Json evaluate_pack_policy(const pack::Pack& pack, const std::optional<Json>& policy) {
  // Keys from an object policy replace the defaults one by one. Unknown keys are kept and echoed
  // back under "policy", and a policy that is not an object is ignored.
  Json effective = DEFAULT_POLICY;
  if (policy && policy->is_object()) {
    for (auto it = policy->begin(); it != policy->end(); ++it) effective[it.key()] = it.value();
  }

  // This fallback gives an empty counts object when the summary is absent, so every severity reads
  // 0.
  Json summary = read_pack_file(pack, pack::VULN_SUMMARY, {{"vulnerability_counts", Json::object()}});
  Json diff = read_pack_file(pack, pack::DIFF, Json::object());
  // Findings that VEX statements suppressed are accepted risk: scored without them.
  const Json& effective_counts = pack::effective_vulnerability_counts(summary);
  // A null effective-counts value is read as an empty object, so severity_count returns 0 for each
  // severity instead of failing.
  const Json counts_map = effective_counts.is_null() ? Json::object() : effective_counts;
  // Listed in kRules order, because the loop indexes both arrays with the same i.
  const long long n[] = {severity_count(counts_map, "critical"), severity_count(counts_map, "high"),
                         change_count(diff, "changed_endpoints"), change_count(diff, "changed_env_vars"),
                         change_count(diff, "changed_ports")};

  // Without a finished scan the critical count is unknown, not zero: the
  // critical rule blocks at its full weight.
  const std::string scan_status = pack::vulnerability_scan_status(summary);

  long long score = 100;
  Json components = Json::array(), blockers = Json::array(), warnings = Json::array();
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& rule = kRules[i];
    Json component = {{"key", rule.key}, {"label", rule.label}};
    // Only the critical rule looks at scan status. Any status other than SCAN_OK makes it fire
    // even when its count is 0.
    const bool unscanned = std::string_view(rule.key) == "critical_vulnerabilities" && scan_status != pack::SCAN_OK;
    // If the rule's flag is falsy, the rule passes even for an unscanned pack.
    if (!core::is_falsy(effective[rule.flag]) && (n[i] != 0 || unscanned)) {
      // An unscanned pack takes the full cap (-45). Otherwise, for example, 5 high findings give
      // -min(25, 8*5) = -25 and 2 give -16.
      long long impact = unscanned ? -rule.cap : -std::min(rule.cap, rule.per_item * n[i]);
      std::string message = unscanned ? "Vulnerability scan " + scan_status + ": critical findings are unknown."
                                      : failing_message(rule, n[i]);
      score += impact;
      (rule.blocker ? blockers : warnings).push_back(message);
      component["status"] = rule.blocker ? "blocker" : "warning";
      component["impact"] = impact;
      component["message"] = message;
    } else {
      component["status"] = "pass";
      component["impact"] = 0;
      component["message"] = rule.pass_message;
    }
    components.push_back(std::move(component));
  }
  // Kept within 0..100. All five rules at full cap give 100-106 = -6, which becomes 0.
  score = std::clamp(score, 0LL, 100LL);
  // Blockers decide first: a pack with both blockers and warnings reads "Blocked by policy."
  const char* text = !blockers.empty()   ? "Blocked by policy."
                     : !warnings.empty() ? "Review recommended."
                                         : "Ready for approval.";
  return {{"score", score},
          {"policy", effective},
          {"components", components},
          {"blockers", blockers},
          {"warnings", warnings},
          {"counts",
           {{"critical", n[0]},
            {"high", n[1]},
            {"endpoint_changes", n[2]},
            {"environment_variable_changes", n[3]},
            {"port_changes", n[4]}}},
          {"summary", text}};
}

std::string render_policy_markdown(const Json& results) {
  // A missing field renders as "None". Present values go through text_form and are then escaped
  // for Markdown.
  auto text = [](const Json& map, const char* key) {
    const Json* value = core::find_field(map, key);
    return value ? core::markdown_text(core::text_form(*value)) : std::string("None");
  };
  auto list = [&](const char* key) -> const Json& { return core::list_field(results, key); };
  std::vector<std::string> lines = {"# Talvor Policy Check", "", "- Readiness score: " + text(results, "score") + "%",
                                    "- Summary: " + text(results, "summary")};
  // Blockers come first, then warnings, each section written as "- None." when its list is empty.
  for (auto [heading, key] : {std::pair{"## Blockers", "blockers"}, std::pair{"## Warnings", "warnings"}}) {
    lines.insert(lines.end(), {"", heading, ""});
    if (list(key).empty()) lines.emplace_back("- None.");
    for (const auto& message : list(key)) lines.push_back("- " + core::markdown_text(core::text_form(message)));
  }
  lines.insert(lines.end(), {"", "## Score Components", ""});
  // Each component renders as, for example, "- Critical vulnerabilities: blocker (-45) -
  // <message>".
  for (const auto& c : list("components")) {
    lines.push_back("- " + text(c, "label") + ": " + text(c, "status") + " (" + text(c, "impact") + ") - " +
                    text(c, "message"));
  }
  return core::join(lines, "\n") + "\n";
}

std::pair<fs::path, fs::path> write_policy_results(const pack::Pack& pack, const Json& results) {
  // Both paths are built from the pack's path as given, not a resolved one, so the returned paths
  // match what the caller passed.
  fs::path json_path = pack.given / pack::POLICY;
  fs::path markdown_path = pack.given / pack::POLICY_MD;
  // The JSON is written before the Markdown. If the Markdown write throws, the new JSON is already
  // in place.
  core::write_json(json_path, results);
  core::write_file_atomic(markdown_path, render_policy_markdown(results));
  return {json_path, markdown_path};
}

}  // namespace talvor::policy
