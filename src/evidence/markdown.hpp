#pragma once
// The Markdown evidence document: headings, bullets and counts for reviewers
// who work in text. No tables, badges or generation time.
#include <filesystem>
#include <string>

#include "evidence/model.hpp"

namespace talvor::evidence {

// The whole document, ending with one line feed; lists artifact_list(pack).
std::string markdown_document(const EvidenceView& view);
// markdown_document written to output.
void write_markdown(const EvidenceView& view, const std::filesystem::path& output);

}  // namespace talvor::evidence
