#pragma once
// The Markdown evidence document: headings, bullets and counts for reviewers
// who work in text. No tables, badges or generation time.
#include <filesystem>
#include <string>

#include "evidence/model.hpp"

namespace talvor::evidence {

// The whole document, ending with one line feed; lists artifact_list(pack_dir).
std::string markdown_document(const EvidenceView& view);

}  // namespace talvor::evidence
