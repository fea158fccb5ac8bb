#pragma once
// How the evidence was made: the versions the scanning tools report, the
// build time of grype's vulnerability database, and the project's source
// revision, for the manifest's `provenance`.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace talvor::scanner {

// The version that `{tool} version -o json` reports, or null when the tool
// is not on PATH or reports none.
core::Json reported_tool_version(const std::string& tool);

// The database build time that a grype report's descriptor states
// (descriptor.db.built, or descriptor.db.status.built of newer reports), or
// null.
core::Json vulnerability_db_built(const core::Json& report);

// {commit, tag, dirty} of the git work tree holding root, or null when it is
// none or git is not on PATH. git runs through the tool runner, offline
// commands only, with the repository's file-system monitor hook switched
// off. With `ci`, a commit and tag that the CI variables name win.
core::Json source_revision(const std::filesystem::path& root, bool ci);

// The manifest's `provenance` map.
core::Json provenance(const core::Json& syft_version, const core::Json& grype_version, const core::Json& db_built,
                      const core::Json& revision);

}  // namespace talvor::scanner
