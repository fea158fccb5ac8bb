#include "scanner/patterns.hpp"

#include <algorithm>

#include "core/regex.hpp"

namespace talvor::scanner {
namespace {

const core::Regex& variable_reference() {
  static const core::Regex re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\})");
  return re;
}

}  // namespace

void detect_var_patterns_in(std::string_view text, std::string_view file, Records& out) {
  // Every match needs "${" and ends at a "}", so nothing after the last "}"
  // can match; cutting there also keeps an unclosed default text from being
  // rescanned to the end of the file at every "${".
  std::size_t first = text.find("${");
  if (first == std::string_view::npos) return;
  std::size_t last_brace = text.rfind('}');
  if (last_brace == std::string_view::npos || last_brace < first) return;
  std::string_view subject = text.substr(0, last_brace + 1);
  const core::Regex& re = variable_reference();
  core::RegexMatch m;
  std::size_t pos = first, counted = 0, line = 1;
  while (re.search(subject, pos, m)) {
    line += static_cast<std::size_t>(std::count(subject.begin() + static_cast<std::ptrdiff_t>(counted),
                                                subject.begin() + static_cast<std::ptrdiff_t>(m.begin), '\n'));
    counted = m.begin;
    out.env_vars.push_back({.name = out.text.store(m.group(subject, 1)),
                            .file = file,
                            .line = line,
                            .source = EnvSource::variable_pattern});
    pos = m.end;
  }
}

}  // namespace talvor::scanner
