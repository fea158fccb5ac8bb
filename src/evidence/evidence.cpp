#include "evidence/evidence.hpp"

#include <string_view>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "evidence/html.hpp"
#include "evidence/junit.hpp"
#include "evidence/markdown.hpp"
#include "evidence/model.hpp"
#include "evidence/pdf.hpp"
#include "evidence/sarif.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"
#include "pack/refresh.hpp"

namespace talvor::evidence {
namespace fs = std::filesystem;

namespace {

// One evidence document: the word `export --format` names it by (any letter
// case) and another it accepts, the pack member it is written to, whether
// `evidence` writes it (then every export writes it first), and its renderer.
// A new format is one renderer and one row here.
struct Format {
  std::string_view name;
  std::string_view alias;
  std::string_view member;
  bool with_evidence;
  void (*write)(const EvidenceView& view, const fs::path& output);
};

void write_html(const EvidenceView& view, const fs::path& output) {
  core::write_file_atomic(output, html_document(view));
}

void write_markdown(const EvidenceView& view, const fs::path& output) {
  core::write_file_atomic(output, markdown_document(view));
}

// clang-format off
constexpr Format FORMATS[] = {
    {"html",     {},   pack::EVIDENCE_HTML, true,  write_html},
    {"markdown", "md", pack::EVIDENCE_MD,   true,  write_markdown},
    {"pdf",      {},   pack::EVIDENCE_PDF,  false, generate_pdf},
};
// clang-format on

// "Supported formats are html, markdown, pdf, sarif and junit."
std::string supported_formats() {
  std::string out = "Supported formats are ";
  const std::size_t n = EXPORT_FORMATS.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += EXPORT_FORMATS[i];
  }
  return out + ".";
}

const Format* find_format(const std::string& word) {
  const std::string kind = core::to_lower(word);
  for (const Format& f : FORMATS) {
    if (kind == f.name || (!f.alias.empty() && kind == f.alias)) return &f;
  }
  return nullptr;
}

// Refreshes the pack's checksums, then writes the documents of `evidence`
// (in table order, so the HTML lists the pack before either document of this
// run exists and the Markdown lists it after the HTML is written). Returns
// the evidence data, for an export to reuse.
core::Json write_documents(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / pack::MANIFEST, ec)) {
    throw core::ValueError("Not a Talvor release pack: " + core::display_path(root));
  }
  pack::check_document_sizes(root);
  pack::write_refreshed_checksums(pack::check_pack_refresh(root));
  core::Json data = pack_json(root);
  const EvidenceView view = evidence_view(root, data);
  for (const Format& f : FORMATS) {
    if (f.with_evidence) f.write(view, root / f.member);
  }
  return data;
}

}  // namespace

EvidencePaths generate_evidence(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  write_documents(root);
  return {root / pack::EVIDENCE_HTML, root / pack::EVIDENCE_MD};
}

void check_export_format(const std::string& format) {
  const std::string kind = core::to_lower(format);
  if (find_format(kind)) return;
  for (const char* name : EXPORT_FORMATS) {
    if (kind == name) return;
  }
  throw core::ValueError(supported_formats());
}

fs::path export_evidence(const fs::path& pack_dir, const std::string& format) {
  check_export_format(format);
  fs::path root = core::resolve_path(pack_dir);
  const core::Json data = write_documents(root);
  // The machine-read formats for CI read the pack's reports, not the view.
  const std::string kind = core::to_lower(format);
  if (kind == "sarif") return write_sarif(root);
  if (kind == "junit") return write_junit(root);
  const Format* f = find_format(format);
  if (!f->with_evidence) f->write(evidence_view(root, data), root / f->member);
  return root / f->member;
}

}  // namespace talvor::evidence
