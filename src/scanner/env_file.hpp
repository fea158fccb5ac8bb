#pragma once
// Example environment files (.env.example and friends).
#include <filesystem>
#include <string_view>

#include "scanner/records.hpp"

namespace talvor::scanner {

Records parse_env_file(const std::filesystem::path& path, const std::filesystem::path& root);
// Same on text already read; rel is the file's pack-relative path.
Records parse_env_text(std::string_view text, std::string_view rel);

}  // namespace talvor::scanner
