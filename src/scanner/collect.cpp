/*
 * Decides which files of a project a scan sees and how each is classed. collect_files walks root
 * and prunes directories on the skip list, "release-pack-" directories and the scan's own output
 * directory. It then tests each remaining file against three exclusion groups in order (built-in
 * sensitive patterns, .talvorignore lines, --exclude values), records the first hit with its
 * source, and keeps the rest. The name predicates classify files by last path component.
 * render_excluded_files_markdown reports the active patterns and up to 500 excluded paths.
 */
#include "scanner/collect.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "core/escape.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"
#include "scanner/exclusions.hpp"

namespace talvor::scanner {

// Compared exactly against a single path component by is_skipped_component, which is applied to
// directory names during the walk and to file names afterwards.
const std::vector<std::string> SKIP_DIRS = {".git",    ".next",   ".venv",       ".tools",      ".pytest_cache",
                                            ".talvor", "tmp",     "data",        "dist",        "build",
                                            "backups", "reports", "__pycache__", "node_modules"};
// The first exclusion group, tested before .talvorignore and --exclude, so a file matched here is
// credited to "default_sensitive_exclude".
const std::vector<std::string> DEFAULT_SENSITIVE_EXCLUDES = {
    ".env", ".env.local", ".env.development", ".env.production", ".env.test", "*.pem", "*.key", "secrets/**"};
const std::vector<std::string> TEXT_SUFFIXES = {".cs", ".config", ".csproj", ".env", ".example", ".go", ".java",
                                                ".js", ".json",   ".jsx",    ".md",  ".py",      ".sh", ".toml",
                                                ".ts", ".tsx",    ".txt",    ".xml", ".yaml",    ".yml"};
// This is TEXT_SUFFIXES without .md and .txt, so README.md and requirements.txt count as text
// candidates but never as runtime text.
const std::vector<std::string> RUNTIME_TEXT_SUFFIXES = {".cs",   ".config", ".csproj", ".env", ".example", ".go",
                                                        ".java", ".js",     ".json",   ".jsx", ".py",      ".sh",
                                                        ".toml", ".ts",     ".tsx",    ".xml", ".yaml",    ".yml"};
const std::vector<std::string> PACKAGE_FILES = {"go.mod",          "package-lock.json", "package.json",
                                                "packages.config", "pnpm-lock.yaml",    "pom.xml",
                                                "pyproject.toml",  "requirements.txt",  "yarn.lock"};
// Lock files are listed but never searched as runtime text: every
// "resolved" registry URL in them would count as an external endpoint.
const std::vector<std::string> LOCK_FILE_NAMES = {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml"};
const std::vector<std::string> COMPOSE_NAMES = {"compose.yml", "compose.yaml", "docker-compose.yml",
                                                "docker-compose.yaml"};
const std::vector<std::string> README_NAMES = {"README", "README.md", "README.txt", "INSTALL", "INSTALL.md"};

namespace {

// Exact, case-sensitive comparison against whole list entries.
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<std::string> matched_ignore_pattern(std::string_view rel, const std::vector<std::string>& patterns) {
  // The group is compiled anew on every call. The returned string is a copy of the pattern as
  // written.
  const ExclusionGroup group(patterns);
  if (const std::string* hit = group.first_match(rel)) return *hit;
  return std::nullopt;
}

std::string_view file_suffix(std::string_view name) {
  auto dot = name.rfind('.');
  // Only the text from the last dot is returned. "app.config.json" gives ".json", while ".env"
  // (leading dot only), "Makefile" and "name." give "". So the ".env" suffix entries match names
  // such as "prod.env", not ".env" itself.
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return {};
  return name.substr(dot);
}

bool is_skipped_component(std::string_view name) {
  return contains(SKIP_DIRS, name) || name.starts_with("release-pack-");
}
bool is_compose_name(std::string_view name) { return contains(COMPOSE_NAMES, name); }
bool is_dockerfile_name(std::string_view name) { return name == "Dockerfile" || name.starts_with("Dockerfile."); }
// ".env.sample" must match exactly, but anything ending in ".env.example", such as
// "api.env.example", qualifies.
bool is_env_example_name(std::string_view name) { return name == ".env.sample" || name.ends_with(".env.example"); }
bool is_readme_name(std::string_view name) {
  // Only install.md is matched without regard to case: "Install.MD" passes, while "readme.md" does
  // not.
  return contains(README_NAMES, name) || core::ascii_lower(name) == "install.md";
}
bool is_package_file_name(std::string_view name) {
  return contains(PACKAGE_FILES, name) || file_suffix(name) == ".csproj";
}

// Exact names are checked first, then the suffix lists. Suffix-less README names such as "README"
// and "INSTALL" are reached only by the last test.
bool is_text_candidate(std::string_view name) {
  if (contains(PACKAGE_FILES, name) || contains(COMPOSE_NAMES, name) || name == ".env.sample" ||
      name == ".env.example") {
    return true;
  }
  std::string_view suffix = file_suffix(name);
  if (!suffix.empty() && contains(TEXT_SUFFIXES, suffix)) return true;
  return contains(README_NAMES, name);
}

bool is_runtime_text(std::string_view name) {
  std::string_view suffix = file_suffix(name);
  // package-lock.json has a runtime suffix and is a text candidate, yet the lock-file list rejects
  // it. requirements.txt already fails at the suffix test.
  return !suffix.empty() && contains(RUNTIME_TEXT_SUFFIXES, suffix) && is_text_candidate(name) &&
         !contains(LOCK_FILE_NAMES, name);
}

std::vector<std::string> load_ignore_patterns(const fs::path& root) {
  std::vector<std::string> patterns;
  fs::path file = root / ".talvorignore";
  std::error_code ec;
  // An error while checking existence is treated as a missing file, which gives no patterns.
  if (!fs::exists(file, ec)) return patterns;
  std::string text = core::read_text(file);
  for (std::string_view line : core::split_lines(text)) {
    std::string_view t = core::trim(line);
    // Lines are trimmed; blank lines and lines starting with '#' after trimming are skipped, and
    // every other line is kept as one pattern.
    if (t.empty() || t.front() == '#') continue;
    patterns.emplace_back(t);
  }
  return patterns;
}

namespace {

// The scan's own output directory as a path below root ("" for root itself),
// or nullopt when it lies elsewhere. Both are compared resolved.
std::optional<std::string> output_below_root(const fs::path& root, const fs::path& output) {
  if (output.empty()) return std::nullopt;
  // Both paths are resolved before comparing. For example, root /p with output /p/out/x gives
  // "out/x". A first component of "..", or an empty relative path, means the output lies outside
  // root.
  fs::path rel = core::resolve_path(output).lexically_relative(core::resolve_path(root));
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
  // "." means output is root itself, signalled by an empty string rather than nullopt.
  if (text == ".") return std::string();
  return text;
}

}  // namespace

std::optional<std::string> output_exclusion(const fs::path& root, const fs::path& output) {
  auto rel = output_below_root(root, output);
  if (!rel || rel->empty()) return std::nullopt;
  return "/" + *rel + "/**";
}

namespace {

// A file the scan itself writes into an output directory that is the project root.
bool is_own_output_file(std::string_view rel) {
  // When output is root, files under SBOM_IMAGES_DIR and pack members written by the scan or
  // checksums steps are treated as the scan's own output.
  if (rel.starts_with(std::string(pack::SBOM_IMAGES_DIR) + "/")) return true;
  const pack::Member* m = pack::find_member(rel);
  return m && (m->writer == pack::Writer::scan || m->writer == pack::Writer::checksums);
}

}  // namespace

Collected collect_files(const fs::path& root, const std::vector<std::string>& extra_excludes,
                        const fs::path& own_output) {
  Collected result;
  // What an earlier run wrote must never come back as project files.
  const std::optional<std::string> output_rel = output_below_root(root, own_output);
  // Built as three separate groups so each hit can be credited to its source.
  std::vector<std::string> ignore = load_ignore_patterns(root);
  std::vector<std::string> cli;
  for (const auto& p : extra_excludes) {
    if (!core::trim(p).empty()) cli.push_back(p);
  }
  // The reported pattern list is deduplicated across groups, keeping the first occurrence in group
  // order. The groups themselves are matched undeduplicated.
  std::unordered_set<std::string> seen;
  const std::vector<std::string>* all_groups[] = {&DEFAULT_SENSITIVE_EXCLUDES, &ignore, &cli};
  for (const auto* group : all_groups) {
    for (const auto& p : *group) {
      if (seen.insert(p).second) result.patterns.push_back(p);
    }
  }
  const ExclusionGroup groups[] = {ExclusionGroup(DEFAULT_SENSITIVE_EXCLUDES), ExclusionGroup(ignore),
                                   ExclusionGroup(cli)};
  // Labels that match the groups array by index.
  static const char* const group_sources[] = {"default_sensitive_exclude", ".talvorignore", "--exclude"};

  // Matches the one directory whose full relative path equals output_rel. For rel_dir "a", name
  // "out" and output "a/out", the length is 1+1+3 = 5 and the prefix, slash and suffix all agree.
  // A root output is excluded file by file at the check further down instead.
  auto is_output_dir = [&](std::string_view rel_dir, std::string_view name) {
    if (!output_rel || output_rel->empty()) return false;
    std::string_view out = *output_rel;
    if (rel_dir.empty()) return out == name;
    return out.size() == rel_dir.size() + 1 + name.size() && out.starts_with(rel_dir) && out[rel_dir.size()] == '/' &&
           out.ends_with(name);
  };
  core::ProgressStep walk("Walking the project (directories)");
  // The predicate sees each directory's parent path and name (the progress step counts
  // directories). A true result is a directory the walk leaves out.
  auto entries = core::walk_files(root, [&](std::string_view rel_dir, std::string_view name) {
    walk.advance();
    return is_skipped_component(name) || is_output_dir(rel_dir, name);
  });
  for (auto& entry : entries) {
    std::string_view rel = entry.rel;
    auto slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // A file named like a skipped directory, such as "build" or "release-pack-1.zip", is dropped
    // without an exclusion record.
    if (is_skipped_component(name)) continue;
    // Only when output is root itself: the scan's own files are dropped silently, without an
    // exclusion record.
    if (output_rel && output_rel->empty() && is_own_output_file(rel)) continue;
    bool excluded = false;
    // The first group with a hit wins and the later groups are not consulted, so each excluded
    // file has exactly one record.
    for (int g = 0; g < 3 && !excluded; ++g) {
      if (const std::string* hit = groups[g].first_match(rel)) {
        result.excluded.push_back({{"path", entry.rel}, {"source", group_sources[g]}, {"pattern", *hit}});
        excluded = true;
      }
    }
    if (!excluded) result.kept.push_back(std::move(entry));
  }
  return result;
}

// Every active pattern is listed, but the loop stops before the 501st excluded record and does not
// mention the remainder.
std::string render_excluded_files_markdown(const Json& excluded, const std::vector<std::string>& patterns) {
  std::string out =
      "# Excluded Files\n\nThese files were excluded from Talvor's local scanner inventory before evidence "
      "summaries were generated.\n\n## Active Exclusion Patterns\n\n";
  for (const auto& p : patterns) out += "- " + core::markdown_code(p) + "\n";
  out += "\n## Excluded Paths\n\n";
  if (excluded.empty()) {
    out += "- None detected.\n";
    return out;
  }
  std::size_t n = 0;
  for (const auto& rec : excluded) {
    if (n++ == 500) break;
    // The fields are read as strings, which holds for the records that collect_files builds.
    out += "- " + core::markdown_code(rec["path"].get<std::string>()) + " via " +
           core::markdown_code(rec["source"].get<std::string>()) + " pattern " +
           core::markdown_code(rec["pattern"].get<std::string>()) + "\n";
  }
  return out;
}

}  // namespace talvor::scanner
