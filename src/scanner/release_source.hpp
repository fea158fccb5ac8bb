#pragma once
// Release source (--source, --ci) and CI metadata from the environment.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

// The release sources --source accepts, in the order help texts name them.
extern const std::vector<std::string> RELEASE_SOURCES;
// Display label of a release source ("GitHub Actions"); the name itself when unknown.
std::string source_label(const std::string& source);

std::pair<std::string, core::Json> detect_ci_metadata();
// Throws core::ValueError "Unsupported release source ..." for a source that
// is given, not empty and not one of RELEASE_SOURCES (named in code point
// order); checked before a scan writes anything.
void check_release_source(const std::optional<std::string>& source);
// Throws core::ValueError for an unsupported source.
std::pair<std::string, core::Json> normalise_release_source(const std::optional<std::string>& source, bool ci);

}  // namespace talvor::scanner
