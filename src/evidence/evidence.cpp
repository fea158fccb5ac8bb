#include "evidence/evidence.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "pack/refresh.hpp"

namespace talvor::evidence {
namespace fs = std::filesystem;

namespace {

const Format* find_format(const std::string& word) {
  const std::string kind = core::to_lower(word);
  for (const Format& f : FORMATS) {
    if (kind == f.name || (!f.alias.empty() && kind == f.alias)) return &f;
  }
  return nullptr;
}

// Refreshes the pack's checksums, then writes the documents of `evidence`
// (in table order, so the HTML lists the pack before either document of this
// run exists and the Markdown lists it after the HTML is written). Then
// `also`, unless `evidence` wrote it, from the same view.
void write_documents(const pack::Pack& pack, const Format* also = nullptr) {
  pack::write_refreshed_checksums(pack);
  const core::Json data = pack_json(pack);
  const EvidenceView view = evidence_view(pack, data);
  for (const Format& f : FORMATS) {
    if (f.with_evidence) f.write(view, pack.root / f.member);
  }
  if (also && !also->with_evidence) also->write(view, pack.root / also->member);
}

}  // namespace

std::vector<std::string> listed_format_names() {
  std::vector<std::string> out;
  for (const Format& f : FORMATS) {
    if (f.listed) out.emplace_back(f.name);
  }
  return out;
}

EvidencePaths generate_evidence(const pack::Pack& pack) {
  write_documents(pack);
  return {pack.root / pack::EVIDENCE_HTML, pack.root / pack::EVIDENCE_MD};
}

void check_export_format(const std::string& format) {
  if (find_format(format)) return;
  const std::vector<std::string> names = listed_format_names();
  std::string out = "Supported formats are ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  throw core::ValueError(out + ".");
}

fs::path export_evidence(const pack::Pack& pack, const std::string& format) {
  check_export_format(format);
  const Format* f = find_format(format);
  write_documents(pack, f);
  return pack.root / f->member;
}

}  // namespace talvor::evidence
