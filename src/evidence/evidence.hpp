#pragma once
// Writing the evidence documents into a pack and exporting one of them.
// Each refreshes the pack's checksums first.
#include <array>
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

// The formats export_evidence writes (md is also taken for markdown).
inline constexpr std::array<const char*, 5> EXPORT_FORMATS = {"html", "markdown", "pdf", "sarif", "junit"};

// Throws core::ValueError "Supported formats are html, markdown, pdf, sarif
// and junit." unless the format names one of EXPORT_FORMATS or md, in any
// letter case.
void check_export_format(const std::string& format);

// generate_evidence, then the document of the format (html, markdown, md,
// pdf, sarif or junit, any letter case; the last three are written here).
// Any other format fails before anything is read or written.
std::filesystem::path export_evidence(const std::filesystem::path& pack_dir, const std::string& format);

}  // namespace talvor::evidence
