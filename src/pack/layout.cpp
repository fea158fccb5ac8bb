/*
 * Answers questions about pack members from the LAYOUT table: a file's row, its category and
 * flags, and the upload order. A path the table does not name is covered by checksums and by the
 * signature, and takes the category of a row that covers it, else generated_artifact.
 */
#include "pack/layout.hpp"

#include <algorithm>

namespace talvor::pack {

const Member* find_member(std::string_view path) {
  for (const Member& m : LAYOUT) {
    // Directory rows are skipped, so "sbom" never matches as a file.
    if (m.path == path && !m.directory) return &m;
  }
  return nullptr;
}

Category category_of(std::string_view path) {
  if (const Member* m = find_member(path)) return m->category;
  // An exact row wins; otherwise the first covering row in table order decides, e.g.
  // "release-diff-old.md" takes the DIFF row's buyer_evidence.
  for (const Member& m : LAYOUT) {
    if (!m.covers.empty() && path.starts_with(m.covers)) return m.category;
  }
  return Category::generated_artifact;
}

std::string_view category_name(Category category) {
  switch (category) {
    case Category::metadata:
      return "metadata";
    case Category::sbom:
      return "sbom";
    case Category::vulnerability_reporting:
      return "vulnerability-reporting";
    case Category::policy:
      return "policy";
    case Category::buyer_evidence:
      return "buyer-evidence";
    case Category::generated_artifact:
      break;
  }
  return "generated-artifact";
}

bool is_checksummed(std::string_view path) {
  const Member* m = find_member(path);
  return m == nullptr || m->checksummed;
}

bool is_guarded(std::string_view path) {
  const Member* m = find_member(path);
  return m == nullptr || (m->checksummed && m->guarded);
}

bool is_signed_file(std::string_view path) {
  const Member* m = find_member(path);
  return m == nullptr || m->signed_by_pack;
}

std::vector<const Member*> uploaded_members() {
  std::vector<const Member*> out;
  for (const Member& m : LAYOUT) {
    if (m.upload_order > 0) out.push_back(&m);
  }
  // The upload_order values in the table are distinct, so the order is fixed: manifest, scan
  // summary, SBOM summary, vulnerability summary, endpoints, environment, diff.
  std::sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->upload_order < b->upload_order; });
  return out;
}

std::string cut_note(std::size_t shown, std::size_t total, const std::string& document) {
  // cut_note(50, 120, "x") gives "50 of 120 shown; the full list is in x".
  if (total <= shown) return "";
  return std::to_string(shown) + " of " + std::to_string(total) + " shown; the full list is in " + document;
}

}  // namespace talvor::pack
