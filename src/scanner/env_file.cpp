/*
 * Turns an environment example file into env-var records, one per KEY=value line whose key passes
 * is_variable_name; blank lines, "#" comments and lines without "=" are skipped. parse_env_file
 * reads the file and passes its text and root-relative path to parse_env_text.
 */
#include "scanner/env_file.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "scanner/compose.hpp"

namespace talvor::scanner {

Records parse_env_text(std::string_view text, std::string_view rel) {
  Records out;
  const std::string_view file = out.text.store(rel);
  // Line numbers count from 1 and include the skipped lines.
  std::size_t number = 0;
  for (std::string_view raw : core::split_lines(text)) {
    ++number;
    std::string_view line = core::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::trim(line.substr(0, eq));
    // Only the lower-case "export " prefix with one blank is a shell export.
    if (key.starts_with("export ")) key = core::trim(key.substr(7));
    if (!is_variable_name(key)) continue;
    // has_default is set when anything but blanks follows the first "=": "A=" gives false, "A = x"
    // true.
    out.env_vars.push_back({.name = out.text.store(key),
                            .file = file,
                            .line = number,
                            .source = EnvSource::env_file,
                            .has_default = !core::trim(line.substr(eq + 1)).empty()});
  }
  return out;
}

Records parse_env_file(const std::filesystem::path& path, const std::filesystem::path& root) {
  return parse_env_text(core::read_text(path), core::relative(path, root));
}

}  // namespace talvor::scanner
