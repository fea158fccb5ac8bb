#include "scanner/collect.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "core/progress.hpp"
#include "core/text.hpp"

namespace talvor::scanner {

const std::vector<std::string> SKIP_DIRS = {".git",    ".next",   ".venv",       ".tools",      ".pytest_cache",
                                            ".talvor", "tmp",     "data",        "dist",        "build",
                                            "backups", "reports", "__pycache__", "node_modules"};
const std::vector<std::string> DEFAULT_SENSITIVE_EXCLUDES = {
    ".env", ".env.local", ".env.development", ".env.production", ".env.test", "*.pem", "*.key", "secrets/**"};
const std::vector<std::string> TEXT_SUFFIXES = {".cs", ".config", ".csproj", ".env", ".example", ".go", ".java",
                                                ".js", ".json",   ".jsx",    ".md",  ".py",      ".sh", ".toml",
                                                ".ts", ".tsx",    ".txt",    ".xml", ".yaml",    ".yml"};
const std::vector<std::string> RUNTIME_TEXT_SUFFIXES = {".cs",   ".config", ".csproj", ".env", ".example", ".go",
                                                        ".java", ".js",     ".json",   ".jsx", ".py",      ".sh",
                                                        ".toml", ".ts",     ".tsx",    ".xml", ".yaml",    ".yml"};
const std::vector<std::string> PACKAGE_FILES = {"go.mod",          "package-lock.json", "package.json",
                                                "packages.config", "pnpm-lock.yaml",    "pom.xml",
                                                "pyproject.toml",  "requirements.txt",  "yarn.lock"};
const std::vector<std::string> COMPOSE_NAMES = {"compose.yml", "compose.yaml", "docker-compose.yml",
                                                "docker-compose.yaml"};
const std::vector<std::string> README_NAMES = {"README", "README.md", "README.txt", "INSTALL", "INSTALL.md"};

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// One token of a wildcard pattern, over code points.
struct Token {
  enum Kind { Literal, Any, Star, Set } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // for Set; lo > hi never matches
};

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(core::next_code_point(s, i));
    }
  }
  return out;
}

std::vector<Token> compile(std::string_view pattern) {
  std::vector<char32_t> p = code_points(pattern);
  std::vector<Token> tokens;
  std::size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == '*') {
      if (tokens.empty() || tokens.back().kind != Token::Star) tokens.push_back({Token::Star});
    } else if (c == '?') {
      tokens.push_back({Token::Any});
    } else if (c == '[') {
      std::size_t j = i;
      if (j < n && p[j] == '!') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') ++j;
      if (j >= n) {
        tokens.push_back({Token::Literal, '['});  // unclosed: an ordinary character
        continue;
      }
      Token set{Token::Set};
      std::size_t k = i;
      if (p[k] == '!') {
        set.negated = true;
        ++k;
      }
      while (k < j) {
        if (k + 2 < j && p[k + 1] == '-') {
          set.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(set));
      i = j + 1;
    } else {
      tokens.push_back({Token::Literal, c});
    }
  }
  return tokens;
}

bool token_matches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal:
      return t.ch == c;
    case Token::Any:
      return true;
    case Token::Set: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) {
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    case Token::Star:
      return true;
  }
  return false;
}

// Classic single-star backtracking: stars match any run, slashes included,
// so only the latest star ever needs to be revisited.
bool match_tokens(const std::vector<Token>& tokens, const std::vector<char32_t>& text) {
  std::size_t t = 0, s = 0;
  std::size_t star_t = std::string::npos, star_s = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Star) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens.size() && token_matches(tokens[t], text[s])) {
      ++t;
      ++s;
    } else if (star_t != std::string::npos) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Star) ++t;
  return t == tokens.size();
}

struct CompiledPattern {
  std::string written;
  bool empty = false;
  std::vector<Token> whole, below;  // the pattern, and the pattern + "/**"
};

CompiledPattern compile_exclusion(const std::string& written) {
  CompiledPattern c{written};
  std::string_view p = written;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) {
    c.empty = true;
    return c;
  }
  c.whole = compile(p);
  c.below = compile(std::string(p) + "/**");
  return c;
}

const std::string* first_match(const std::vector<CompiledPattern>& patterns, const std::vector<char32_t>& rel) {
  for (const auto& p : patterns) {
    if (p.empty) continue;
    if (match_tokens(p.whole, rel) || match_tokens(p.below, rel)) return &p.written;
  }
  return nullptr;
}

std::vector<CompiledPattern> compile_all(const std::vector<std::string>& patterns) {
  std::vector<CompiledPattern> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(compile_exclusion(p));
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return match_tokens(compile(pattern), code_points(text));
}

std::optional<std::string> matched_ignore_pattern(std::string_view rel, const std::vector<std::string>& patterns) {
  auto compiled = compile_all(patterns);
  if (const std::string* hit = first_match(compiled, code_points(rel))) return *hit;
  return std::nullopt;
}

std::string_view file_suffix(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return {};
  return name.substr(dot);
}

bool is_skipped_component(std::string_view name) {
  return contains(SKIP_DIRS, name) || name.starts_with("release-pack-");
}
bool is_compose_name(std::string_view name) { return contains(COMPOSE_NAMES, name); }
bool is_dockerfile_name(std::string_view name) { return name == "Dockerfile" || name.starts_with("Dockerfile."); }
bool is_env_example_name(std::string_view name) { return name == ".env.sample" || name.ends_with(".env.example"); }
bool is_readme_name(std::string_view name) {
  return contains(README_NAMES, name) || core::ascii_lower(name) == "install.md";
}
bool is_package_file_name(std::string_view name) {
  return contains(PACKAGE_FILES, name) || file_suffix(name) == ".csproj";
}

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
  return !suffix.empty() && contains(RUNTIME_TEXT_SUFFIXES, suffix) && is_text_candidate(name);
}

std::vector<std::string> load_ignore_patterns(const fs::path& root) {
  std::vector<std::string> patterns;
  fs::path file = root / ".talvorignore";
  std::error_code ec;
  if (!fs::exists(file, ec)) return patterns;
  std::string text = core::read_text(file);
  for (std::string_view line : core::split_lines(text)) {
    std::string_view t = core::trim(line);
    if (t.empty() || t.front() == '#') continue;
    patterns.emplace_back(t);
  }
  return patterns;
}

Collected collect_files(const fs::path& root, const std::vector<std::string>& extra_excludes) {
  Collected result;
  std::vector<std::string> ignore = load_ignore_patterns(root);
  std::vector<std::string> cli;
  for (const auto& p : extra_excludes) {
    if (!core::trim(p).empty()) cli.push_back(p);
  }
  std::unordered_set<std::string> seen;
  const std::vector<std::string>* all_groups[] = {&DEFAULT_SENSITIVE_EXCLUDES, &ignore, &cli};
  for (const auto* group : all_groups) {
    for (const auto& p : *group) {
      if (seen.insert(p).second) result.patterns.push_back(p);
    }
  }
  const std::vector<CompiledPattern> groups[] = {compile_all(DEFAULT_SENSITIVE_EXCLUDES), compile_all(ignore),
                                                 compile_all(cli)};
  static const char* const group_sources[] = {"default_sensitive_exclude", ".talvorignore", "--exclude"};

  core::ProgressStep walk("Walking the project (directories)");
  auto entries = core::walk_files(root, [&walk](std::string_view, std::string_view name) {
    walk.advance();
    return is_skipped_component(name);
  });
  for (auto& entry : entries) {
    std::string_view rel = entry.rel;
    auto slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (is_skipped_component(name)) continue;
    std::vector<char32_t> cps = code_points(rel);
    bool excluded = false;
    for (int g = 0; g < 3 && !excluded; ++g) {
      if (const std::string* hit = first_match(groups[g], cps)) {
        result.excluded.push_back({{"path", entry.rel}, {"source", group_sources[g]}, {"pattern", *hit}});
        excluded = true;
      }
    }
    if (!excluded) result.kept.push_back(std::move(entry));
  }
  return result;
}

std::string render_excluded_files_markdown(const Json& excluded, const std::vector<std::string>& patterns) {
  std::string out =
      "# Excluded Files\n\nThese files were excluded from Talvor's local scanner inventory before evidence "
      "summaries were generated.\n\n## Active Exclusion Patterns\n\n";
  for (const auto& p : patterns) out += "- `" + p + "`\n";
  out += "\n## Excluded Paths\n\n";
  if (excluded.empty()) {
    out += "- None detected.\n";
    return out;
  }
  std::size_t n = 0;
  for (const auto& rec : excluded) {
    if (n++ == 500) break;
    out += "- `" + rec["path"].get<std::string>() + "` via `" + rec["source"].get<std::string>() + "` pattern `" +
           rec["pattern"].get<std::string>() + "`\n";
  }
  return out;
}

}  // namespace talvor::scanner
