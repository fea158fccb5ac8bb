#include "pack/layout.hpp"

#include <algorithm>

namespace talvor::pack {

const Member* find_member(std::string_view path) {
  for (const Member& m : LAYOUT) {
    if (m.path == path) return &m;
  }
  return nullptr;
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
  std::sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->upload_order < b->upload_order; });
  return out;
}

std::string cut_note(std::size_t shown, std::size_t total, const std::string& document) {
  if (total <= shown) return "";
  return std::to_string(shown) + " of " + std::to_string(total) + " shown; the full list is in " + document;
}

}  // namespace talvor::pack
