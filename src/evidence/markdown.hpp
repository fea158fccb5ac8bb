#pragma once
// The Markdown evidence document: headings, bullets and counts for reviewers
// who work in text. No tables, badges or generation time.
#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace talvor::evidence {

// The whole document, ending with one line feed; lists artifact_list(pack_dir).
std::string markdown_document(const std::filesystem::path& pack_dir, const core::Json& evidence_data);

}  // namespace talvor::evidence
