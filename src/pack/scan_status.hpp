#pragma once
// The vulnerability scan status that a pack's summary states, read one way by
// the --fail-on gate, the policy and the evidence posture: a scan that did
// not happen must never pass for a clean one.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvor::pack {

// The one status under which vulnerability counts mean anything.
inline constexpr std::string_view SCAN_OK = "ok";

// The summary's `status` as text. A summary that is not an object, or a
// status that is absent, null, "", [] or {}, gives "missing"; any other
// value its text form. Only the exact string "ok" is a finished scan.
std::string vulnerability_scan_status(const core::Json& summary);

// Findings that VEX statements applied to, as the summary's `vex.applied`
// lists them (each with finding_index, match_index, suppressed, the VEX
// status and reasoning); an empty list without VEX.
const core::Json& vex_entries(const core::Json& summary);

// The counts every gate and document uses: without the findings that VEX
// statements suppressed (`vex.vulnerability_counts`), else the summary's
// `vulnerability_counts` (null when absent).
const core::Json& effective_vulnerability_counts(const core::Json& summary);

// Positions in `findings` of the suppressed findings.
std::set<std::size_t> suppressed_finding_indices(const core::Json& summary);

// One line of reasoning of a vex_entries entry: "{status}, {justification};
// impact: {...}; action: {...}; stated by {author} on {timestamp}", the
// parts that are absent left out.
std::string vex_reason(const core::Json& entry);

// The first `limit` findings that no VEX statement suppressed, in order:
// without VEX, the summary's top_20_findings when limit is 20.
core::Json unsuppressed_findings(const core::Json& summary, std::size_t limit = SIZE_MAX);

}  // namespace talvor::pack
