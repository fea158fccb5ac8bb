#pragma once
// Variable references and endpoint lines in runtime text files.
#include <filesystem>
#include <string>
#include <string_view>

#include "scanner/records.hpp"

namespace talvor::scanner {

// The characters of a variable name: [A-Za-z_] first, then [A-Za-z0-9_].
inline bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Variable references and endpoint lines of a runtime text file already read
// (the scan reads each file once), appended to `out`. `file`, the file's
// path in the project, must live as long as out (out.text holds it).
void detect_var_patterns_in(std::string_view text, std::string_view file, Records& out);
void detect_endpoints_in(std::string_view text, std::string_view file, Records& out);

bool line_looks_endpoint_related(std::string_view lower_line);

}  // namespace talvor::scanner
