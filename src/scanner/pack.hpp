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
// checksums, and returns the absolute pack directory. Throws core::ValueError.
std::filesystem::path create_pack(const std::string& path, const std::string& product, const std::string& version,
                                  const std::optional<std::string>& output_root, const ScanOptions& options);

// The text of the pack README.md from the scan's data map and the pack's
// SBOM and vulnerability summaries.
std::string pack_markdown(const std::filesystem::path& pack_dir, const core::Json& scan_data);

// Writes README.md into the pack directory.
void render_pack_markdown(const std::filesystem::path& pack_dir, const core::Json& scan_data);

// Every JSON scan file that exists in the pack, parsed, keyed by its name.
// Throws core::ValueError "No Talvor scan files found in {pack_dir}" when
// none exists, or the reader's message for a file that is not valid JSON.
core::Json load_pack(const std::string& pack_dir);

// One parsed pack file, or fallback when the file does not exist.
core::Json load_optional_pack_json(const std::filesystem::path& pack_dir, const std::string& relative_path,
                                   const core::Json& fallback);

}  // namespace talvor::scanner
