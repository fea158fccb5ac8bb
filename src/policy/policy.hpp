#pragma once
// Release policy: a readiness score, blockers and warnings for one pack.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace talvor::pack {
struct Pack;
}

namespace talvor::policy {

// The five policy flags, all on.
extern const core::Json DEFAULT_POLICY;

// Scores the pack's vulnerability summary and release diff (the pack opened
// for Purpose::score). `policy` is laid over DEFAULT_POLICY. Throws
// core::ValueError for a summary or diff that is not valid UTF-8 or JSON.
core::Json evaluate_pack_policy(const pack::Pack& pack, const std::optional<core::Json>& policy = std::nullopt);

// The text of policy-results.md.
std::string render_policy_markdown(const core::Json& results);

// Writes policy-results.json and policy-results.md into the pack; returns
// their paths (JSON first), formed from the pack's path as given.
std::pair<std::filesystem::path, std::filesystem::path> write_policy_results(const pack::Pack& pack,
                                                                             const core::Json& results);

}  // namespace talvor::policy
