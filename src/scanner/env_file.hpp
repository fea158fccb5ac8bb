#pragma once
// Example environment files (.env.example and friends).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvor::scanner {

core::Json parse_env_file(const std::filesystem::path& path, const std::filesystem::path& root);
// Same on text already read; rel is the file's pack-relative path.
core::Json parse_env_text(std::string_view text, const std::string& rel);

}  // namespace talvor::scanner
