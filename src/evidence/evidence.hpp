#pragma once
// Writing the evidence documents into a pack and exporting one of them, and
// the table of export formats that help, errors and completion are made
// from. A new format is one renderer, one layout row and one row here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/html.hpp"
#include "evidence/junit.hpp"
#include "evidence/markdown.hpp"
#include "evidence/model.hpp"
#include "evidence/pdf.hpp"
#include "evidence/sarif.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"

namespace talvor::evidence {

// One evidence document: the word `export --format` names it by (any letter
// case) and another it accepts, the pack member it is written to, whether
// `evidence` writes it (then every export writes it first), whether help
// and the "Supported formats" message name it, and its renderer, which only
// consumes the view.
struct Format {
  std::string_view name;
  std::string_view alias = {};
  std::string_view member;
  bool with_evidence = false;
  bool listed = true;
  void (*write)(const EvidenceView& view, const std::filesystem::path& output);
};

// In the order help and the "Supported formats" message name them.
inline constexpr Format FORMATS[] = {
    {.name = "html", .member = pack::EVIDENCE_HTML, .with_evidence = true, .write = write_html},
    {.name = "markdown", .alias = "md", .member = pack::EVIDENCE_MD, .with_evidence = true, .write = write_markdown},
    {.name = "pdf", .member = pack::EVIDENCE_PDF, .write = generate_pdf},
    {.name = "sarif", .member = pack::EVIDENCE_SARIF, .write = write_sarif},
    {.name = "junit", .member = pack::POLICY_JUNIT, .write = write_junit},
};

// The names of the listed formats, in table order.
std::vector<std::string> listed_format_names();

struct EvidencePaths {
  std::filesystem::path html;      // absolute path of evidence-pack.html
  std::filesystem::path markdown;  // absolute path of evidence-pack.md
};

// Writes evidence-pack.html and evidence-pack.md into the pack, opened for
// pack::Purpose::render, and refreshes its checksums first.
EvidencePaths generate_evidence(const pack::Pack& pack);

// Throws core::ValueError "Supported formats are html, markdown, pdf, sarif
// and junit." (the listed names) unless the word names a format by its name
// or alias, in any letter case.
void check_export_format(const std::string& format);

// generate_evidence, then the document of the format (checked before the
// pack was opened), from the same view. Returns its path.
std::filesystem::path export_evidence(const pack::Pack& pack, const std::string& format);

}  // namespace talvor::evidence
