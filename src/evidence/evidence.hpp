#pragma once
// Writing the evidence documents into a pack and exporting one of them.
// Each refreshes the pack's checksums first.
#include <filesystem>
#include <optional>
#include <string>

namespace talvor::evidence {

struct EvidencePaths {
  std::filesystem::path html;      // absolute path of evidence-pack.html
  std::filesystem::path markdown;  // absolute path of evidence-pack.md
};

// Writes evidence-pack.html and evidence-pack.md into the pack. Throws
// core::ValueError "Not a Talvor release pack: {pack}" without a manifest.
EvidencePaths generate_evidence(const std::filesystem::path& pack_dir);

// generate_evidence, then the document of the format (html, markdown, md or
// pdf, any letter case; pdf is written here). Any other format fails after
// the documents are written.
std::filesystem::path export_evidence(const std::filesystem::path& pack_dir, const std::string& format);

}  // namespace talvor::evidence
