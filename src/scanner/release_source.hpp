#pragma once
// Release source (--source, --ci) and CI metadata from the environment.
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace talvor::scanner {

extern const std::vector<std::string> RELEASE_SOURCES;
// Display label of a release source ("GitHub Actions"); the name itself when unknown.
std::string source_label(const std::string& source);

std::pair<std::string, core::Json> detect_ci_metadata();
// Throws core::ValueError for an unsupported source.
std::pair<std::string, core::Json> normalise_release_source(const std::optional<std::string>& source, bool ci);

}  // namespace talvor::scanner
