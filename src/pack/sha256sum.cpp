#include "pack/sha256sum.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"

namespace talvor::pack {
namespace fs = std::filesystem;

namespace {

bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool inside_pack(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::string sha256sum_list(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  auto listing = read_json(root, CHECKSUMS);
  if (!listing) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + core::display_path(root));
  const core::Json& doc = *listing;
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) {
    throw core::ValueError(std::string(CHECKSUMS) + " has no list of files.");
  }
  std::string out;
  std::size_t n = 0;
  for (const core::Json& entry : doc["files"]) {
    ++n;
    auto bad = [&](const char* why) {
      return core::ValueError(std::string(CHECKSUMS) + " entry " + std::to_string(n) + " " + why + ".");
    };
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) throw bad("has no path");
    const std::string& rel = entry["path"].get_ref<const std::string&>();
    if (!inside_pack(rel)) throw bad("names a path outside the pack");
    if (!entry.contains("sha256") || !entry["sha256"].is_string() || !is_digest(entry["sha256"].get<std::string>())) {
      throw bad("has no SHA-256 digest in lower-case hex");
    }
    std::string name;
    bool escaped = false;
    for (char c : rel) {
      if (c == '\\') {
        name += "\\\\";
        escaped = true;
      } else if (c == '\n') {
        name += "\\n";
        escaped = true;
      } else {
        name += c;
      }
    }
    out += (escaped ? "\\" : "") + entry["sha256"].get<std::string>() + "  " + name + "\n";
  }
  return out;
}

}  // namespace talvor::pack
