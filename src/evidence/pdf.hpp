#pragma once
// The PDF evidence document and the update diff PDF.
#include <filesystem>

#include "core/json.hpp"

namespace talvor::evidence {

// Lays the evidence data (see model.hpp) of a pack out as an A4 PDF at output.
void generate_pdf(const std::filesystem::path& pack_dir, const core::Json& evidence_data,
                  const std::filesystem::path& output);

// Renders the pack's release-diff.json. Throws core::ValueError when it is absent.
void generate_update_diff_pdf(const std::filesystem::path& pack_dir, const std::filesystem::path& output);

}  // namespace talvor::evidence
