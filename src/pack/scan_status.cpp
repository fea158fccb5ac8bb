/*
 * Reads the vulnerability parts of a pack's summary JSON: the scan status, the VEX entries and
 * counts, and the findings that VEX did not suppress. Every accessor goes through core::field,
 * map_field and list_field. The two findings helpers share suppressed_finding_indices, so a VEX
 * entry is tied to a finding only by its position in the summary's `findings` list.
 */
#include "pack/scan_status.hpp"

#include "core/text_form.hpp"

namespace talvor::pack {

std::string vulnerability_scan_status(const core::Json& summary) {
  if (!summary.is_object()) return "missing";
  auto it = summary.find("status");
  if (it == summary.end() || it->is_null()) return "missing";
  // A string is missing only when empty, and an array or object only when empty; numbers and
  // booleans, even 0 or false, fall through to their text form.
  if (it->is_string() ? it->get_ref<const std::string&>().empty() : (it->is_structured() && it->empty())) {
    return "missing";
  }
  return core::text_form(*it);
}

const core::Json& vex_entries(const core::Json& summary) {
  return core::list_field(core::map_field(summary, "vex"), "applied");
}

const core::Json& effective_vulnerability_counts(const core::Json& summary) {
  const core::Json& vex = core::map_field(summary, "vex");
  const core::Json& counts = core::field(vex, "vulnerability_counts");
  // When the vex block has no counts object, the counts fall back to the summary's own, which
  // include suppressed findings.
  return counts.is_object() ? counts : core::field(summary, "vulnerability_counts");
}

std::set<std::size_t> suppressed_finding_indices(const core::Json& summary) {
  std::set<std::size_t> out;
  for (const auto& entry : vex_entries(summary)) {
    const core::Json& index = core::field(entry, "finding_index");
    // Only a JSON true and an unsigned index count: finding_index 3 with suppressed true adds 3,
    // while -1 or the string "3" is skipped.
    if (core::field(entry, "suppressed") == true && index.is_number_unsigned()) out.insert(index.get<std::size_t>());
  }
  return out;
}

std::string vex_reason(const core::Json& entry) {
  auto text = [&](const char* key) {
    const core::Json& v = core::field(entry, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  std::string out = text("status");
  if (!text("justification").empty()) out += ", " + text("justification");
  if (!text("impact_statement").empty()) out += "; impact: " + text("impact_statement");
  if (!text("action_statement").empty()) out += "; action: " + text("action_statement");
  // The attribution is appended even when author or timestamp are absent, leaving empty text in
  // their places.
  out += "; stated by " + text("author") + " on " + text("timestamp");
  return out;
}

core::Json unsuppressed_findings(const core::Json& summary, std::size_t limit) {
  const core::Json& findings = core::list_field(summary, "findings");
  const std::set<std::size_t> suppressed = suppressed_finding_indices(summary);
  // The shortcut applies only when a caller passes 20, since the default limit is SIZE_MAX; the
  // stored top-20 list is returned as it stands.
  if (suppressed.empty() && limit == 20) return core::list_field(summary, "top_20_findings");
  core::Json out = core::Json::array();
  // Stops once `limit` findings are kept, so a limit of 0 gives an empty array.
  for (std::size_t i = 0; i < findings.size() && out.size() < limit; ++i) {
    if (!suppressed.contains(i)) out.push_back(findings[i]);
  }
  return out;
}

}  // namespace talvor::pack
