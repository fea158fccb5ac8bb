#pragma once
// Credential values blanked in text that lands in a pack or leaves the
// machine: endpoint contexts and tool error texts.
#include <string>
#include <string_view>

namespace talvor::core {

// Blanks credential values with "[REDACTED]": assignments of keys, tokens,
// secrets and passwords, URL user-info passwords, Authorization values,
// netrc passwords, well-known token shapes and private-key blocks. A second
// pass changes nothing.
std::string redact_sensitive_context(std::string_view text);
// The same, giving the text itself where nothing is blanked (no copy) and
// otherwise the blanked text, held in `scratch`.
std::string_view redact_sensitive_context(std::string_view text, std::string& scratch);

}  // namespace talvor::core
