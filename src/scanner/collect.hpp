#pragma once
// File collection under the skip list and the exclusion patterns; file
// classes; the excluded-files Markdown.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "scanner/exclusions.hpp"

namespace talvor::scanner {

using core::Json;
namespace fs = std::filesystem;

extern const std::vector<std::string> SKIP_DIRS;
extern const std::vector<std::string> DEFAULT_SENSITIVE_EXCLUDES;
extern const std::vector<std::string> TEXT_SUFFIXES;
extern const std::vector<std::string> RUNTIME_TEXT_SUFFIXES;
extern const std::vector<std::string> PACKAGE_FILES;
extern const std::vector<std::string> LOCK_FILE_NAMES;
extern const std::vector<std::string> COMPOSE_NAMES;
extern const std::vector<std::string> README_NAMES;

struct Collected {
  std::vector<core::WalkEntry> kept;  // walk order
  Json excluded = Json::array();      // excluded file records, walk order
  std::vector<std::string> patterns;  // active exclusion patterns
};

// Walks root (absolute) and sorts every regular file into kept, excluded
// (with the first matching pattern of the first matching group) or skipped.
// own_output, the scan's output directory, is left out of the walk when it
// lies inside root (when it is root, the files the scan writes are).
Collected collect_files(const fs::path& root, const std::vector<std::string>& extra_excludes = {},
                        const fs::path& own_output = {});

// An exclusion pattern for the scan's output directory when it lies below
// root (not root itself), for the tools, which walk the project themselves.
std::optional<std::string> output_exclusion(const fs::path& root, const fs::path& output);

std::vector<std::string> load_ignore_patterns(const fs::path& root);

// First pattern, as written, that matches the pack-relative path (the
// matching rule is in exclusions.hpp; a scan compiles its groups once).
std::optional<std::string> matched_ignore_pattern(std::string_view rel, const std::vector<std::string>& patterns);

// Name tests. `name` is the last path component.
std::string_view file_suffix(std::string_view name);  // "" when the name has none
bool is_skipped_component(std::string_view name);
bool is_compose_name(std::string_view name);
bool is_dockerfile_name(std::string_view name);
bool is_env_example_name(std::string_view name);
bool is_readme_name(std::string_view name);
bool is_package_file_name(std::string_view name);
bool is_text_candidate(std::string_view name);
bool is_runtime_text(std::string_view name);

std::string render_excluded_files_markdown(const Json& excluded, const std::vector<std::string>& patterns);

}  // namespace talvor::scanner
