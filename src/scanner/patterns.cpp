#include "scanner/patterns.hpp"

#include "core/text.hpp"

namespace talvor::scanner {
namespace {

// The reference ${NAME} or ${NAME:-default} at text[at], where "${" is: its
// name and where it ends. The pattern cannot backtrack into anything else
// (a shorter name is followed by a name character, neither "}" nor ":-"),
// so one pass decides. A default runs to the first "}" after it; `open`
// is set when there is none, and then no later reference can close either.
bool reference_at(std::string_view text, std::size_t at, std::string_view& name, std::size_t& end, bool& open) {
  std::size_t i = at + 2;
  if (i >= text.size() || !is_name_start(text[i])) return false;
  std::size_t j = i + 1;
  while (j < text.size() && is_name_char(text[j])) ++j;
  if (j < text.size() && text[j] == '}') {
    end = j + 1;
  } else if (j + 1 < text.size() && text[j] == ':' && text[j + 1] == '-') {
    const std::size_t close = text.find('}', j + 2);
    if (close == std::string_view::npos) {
      open = true;
      return false;
    }
    end = close + 1;
  } else {
    return false;
  }
  name = text.substr(i, j - i);
  return true;
}

}  // namespace

// Matches as the pattern \$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\} does,
// leftmost first, each search going on after the previous match.
void detect_var_patterns_in(std::string_view text, std::string_view file, Records& out) {
  std::size_t pos = 0, counted = 0, line = 1;
  bool open = false;
  while (!open && (pos = text.find("${", pos)) != std::string_view::npos) {
    std::string_view name;
    std::size_t end;
    if (!reference_at(text, pos, name, end, open)) {
      ++pos;
      continue;
    }
    line += core::count_byte(text.substr(counted, pos - counted), '\n');
    counted = pos;
    out.env_vars.push_back(
        {.name = out.text.store(name), .file = file, .line = line, .source = EnvSource::variable_pattern});
    pos = end;
  }
}

}  // namespace talvor::scanner
