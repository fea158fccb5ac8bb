#pragma once
// Release packs: assembly, the pack README and loading packs back.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "scanner/scanner.hpp"

namespace talvor::scanner {

// Scans the project into a fresh "release-pack-{product}-{version}" directory
// (inside output_root, else inside the project), writes README.md and the
// checksums, and returns the scan with output_dir the absolute pack directory.
// Throws core::ValueError.
ScanResult create_pack(const std::string& path, const std::string& product, const std::string& version,
                       const std::optional<std::string>& output_root, const ScanOptions& options);

// The text of the pack README.md from the scan's documents and records.
std::string pack_markdown(const core::Json& scan_data, const RecordSet& records);

}  // namespace talvor::scanner
