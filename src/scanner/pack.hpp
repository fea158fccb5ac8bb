#pragma once
// Release packs: assembly, the pack README and loading packs back.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "scanner/scanner.hpp"

namespace talvor::scanner {

// Returns the absolute path of the new pack directory.
std::filesystem::path create_pack(const std::string& path, const std::string& product, const std::string& version,
                                  const std::optional<std::string>& output_root, const ScanOptions& options);

}  // namespace talvor::scanner
