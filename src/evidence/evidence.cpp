#include "evidence/evidence.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "evidence/html.hpp"
#include "evidence/junit.hpp"
#include "evidence/markdown.hpp"
#include "evidence/model.hpp"
#include "evidence/pdf.hpp"
#include "evidence/sarif.hpp"
#include "pack/checksums.hpp"
#include "pack/layout.hpp"

namespace talvor::evidence {
namespace fs = std::filesystem;

namespace {

// Writes the HTML and Markdown documents; returns their paths and the
// evidence data they were made from, for an export to reuse.
std::pair<EvidencePaths, core::Json> write_documents(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  std::error_code ec;
  if (!fs::is_regular_file(root / pack::MANIFEST, ec)) {
    throw core::ValueError("Not a Talvor release pack: " + core::display_path(root));
  }
  pack::write_pack_checksums(root);
  core::Json data = pack_json(root);
  EvidencePaths paths{root / pack::EVIDENCE_HTML, root / pack::EVIDENCE_MD};
  // The HTML lists the pack before either document of this run exists; the
  // Markdown lists it after the HTML is written.
  core::write_file_atomic(paths.html, html_document(root, data));
  core::write_file_atomic(paths.markdown, markdown_document(root, data));
  return {std::move(paths), std::move(data)};
}

}  // namespace

EvidencePaths generate_evidence(const fs::path& pack_dir) { return write_documents(pack_dir).first; }

fs::path export_evidence(const fs::path& pack_dir, const std::string& format) {
  auto [paths, data] = write_documents(pack_dir);
  std::string kind = core::to_lower(format);
  if (kind == "md" || kind == "markdown") return paths.markdown;
  if (kind == "html") return paths.html;
  // The machine-read formats for CI live in their own files.
  if (kind == "sarif") return write_sarif(paths.html.parent_path());
  if (kind == "junit") return write_junit(paths.html.parent_path());
  if (kind != "pdf") throw core::ValueError("Supported formats are html, markdown and pdf.");
  fs::path root = paths.html.parent_path();
  fs::path pdf = root / pack::EVIDENCE_PDF;
  generate_pdf(root, data, pdf);
  return pdf;
}

}  // namespace talvor::evidence
