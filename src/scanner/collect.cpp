#include "scanner/collect.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "core/escape.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"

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
// Lock files are listed but never searched as runtime text: every
// "resolved" registry URL in them would count as an external endpoint.
const std::vector<std::string> LOCK_FILE_NAMES = {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml"};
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

// Leftmost start of the star-free tokens [b, e) in text[from, to), or npos.
// A literal run is found with Knuth-Morris-Pratt, in time linear in both.
std::size_t find_segment(const std::vector<Token>& tokens, std::size_t b, std::size_t e,
                         const std::vector<char32_t>& text, std::size_t from, std::size_t to) {
  constexpr std::size_t npos = std::string::npos;
  const std::size_t len = e - b;
  if (to < from || to - from < len) return npos;
  const bool literal =
      std::all_of(tokens.begin() + static_cast<std::ptrdiff_t>(b), tokens.begin() + static_cast<std::ptrdiff_t>(e),
                  [](const Token& t) { return t.kind == Token::Literal; });
  if (literal) {
    auto at = [&](std::size_t k) { return tokens[b + k].ch; };
    std::vector<std::size_t> fail(len, 0);
    for (std::size_t i = 1, k = 0; i < len; ++i) {
      while (k > 0 && at(i) != at(k)) k = fail[k - 1];
      if (at(i) == at(k)) ++k;
      fail[i] = k;
    }
    for (std::size_t i = from, k = 0; i < to; ++i) {
      while (k > 0 && text[i] != at(k)) k = fail[k - 1];
      if (text[i] == at(k)) ++k;
      if (k == len) return i + 1 - len;
    }
    return npos;
  }
  for (std::size_t p = from; p + len <= to; ++p) {
    std::size_t k = 0;
    while (k < len && token_matches(tokens[b + k], text[p + k])) ++k;
    if (k == len) return p;
  }
  return npos;
}

// Stars match any run, slashes included, so each piece between two stars
// may take its leftmost place after the piece before: no backtracking. The
// text before the first star and after the last one is fixed in length and
// compared in place first, so a pattern longer than a path costs nothing on
// it. Literal pieces are found in linear time; a piece with ? or [...] in
// O(text x piece) at worst; never exponential.
bool match_tokens(const std::vector<Token>& tokens, const std::vector<char32_t>& text) {
  std::size_t first_star = tokens.size(), last_star = tokens.size(), fixed = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].kind != Token::Star) {
      ++fixed;
    } else {
      if (first_star == tokens.size()) first_star = t;
      last_star = t;
    }
  }
  if (text.size() < fixed || (first_star == tokens.size() && text.size() != fixed)) return false;
  const std::size_t head = first_star;
  for (std::size_t t = 0; t < head; ++t) {
    if (!token_matches(tokens[t], text[t])) return false;
  }
  if (head == tokens.size()) return true;
  const std::size_t tail = tokens.size() - last_star - 1;
  for (std::size_t k = 0; k < tail; ++k) {
    if (!token_matches(tokens[last_star + 1 + k], text[text.size() - tail + k])) return false;
  }
  std::size_t s = head;
  const std::size_t s_end = text.size() - tail;
  for (std::size_t t = first_star; t < last_star;) {
    std::size_t next = t + 1;
    while (tokens[next].kind != Token::Star) ++next;
    std::size_t found = find_segment(tokens, t + 1, next, text, s, s_end);
    if (found == std::string::npos) return false;
    s = found + (next - t - 1);
    t = next;
  }
  return true;  // the last star takes what is left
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
  return !suffix.empty() && contains(RUNTIME_TEXT_SUFFIXES, suffix) && is_text_candidate(name) &&
         !contains(LOCK_FILE_NAMES, name);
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

namespace {

// The scan's own output directory as a path below root ("" for root itself),
// or nullopt when it lies elsewhere. Both are compared resolved.
std::optional<std::string> output_below_root(const fs::path& root, const fs::path& output) {
  if (output.empty()) return std::nullopt;
  fs::path rel = core::resolve_path(output).lexically_relative(core::resolve_path(root));
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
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

  auto is_output_dir = [&](std::string_view rel_dir, std::string_view name) {
    if (!output_rel || output_rel->empty()) return false;
    std::string_view out = *output_rel;
    if (rel_dir.empty()) return out == name;
    return out.size() == rel_dir.size() + 1 + name.size() && out.starts_with(rel_dir) && out[rel_dir.size()] == '/' &&
           out.ends_with(name);
  };
  core::ProgressStep walk("Walking the project (directories)");
  auto entries = core::walk_files(root, [&](std::string_view rel_dir, std::string_view name) {
    walk.advance();
    return is_skipped_component(name) || is_output_dir(rel_dir, name);
  });
  for (auto& entry : entries) {
    std::string_view rel = entry.rel;
    auto slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (is_skipped_component(name)) continue;
    if (output_rel && output_rel->empty() && is_own_output_file(rel)) continue;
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
  for (const auto& p : patterns) out += "- " + core::markdown_code(p) + "\n";
  out += "\n## Excluded Paths\n\n";
  if (excluded.empty()) {
    out += "- None detected.\n";
    return out;
  }
  std::size_t n = 0;
  for (const auto& rec : excluded) {
    if (n++ == 500) break;
    out += "- " + core::markdown_code(rec["path"].get<std::string>()) + " via " +
           core::markdown_code(rec["source"].get<std::string>()) + " pattern " +
           core::markdown_code(rec["pattern"].get<std::string>()) + "\n";
  }
  return out;
}

}  // namespace talvor::scanner
