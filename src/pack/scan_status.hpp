#pragma once
// The vulnerability scan status that a pack's summary states, read one way by
// the --fail-on gate, the policy and the evidence posture: a scan that did
// not happen must never pass for a clean one.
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

}  // namespace talvor::pack
