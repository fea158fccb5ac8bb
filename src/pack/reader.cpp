#include "pack/reader.hpp"

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

std::string document_path(const fs::path& pack_dir, std::string_view rel) {
  return core::display_path(pack_dir / fs::path(rel));
}

std::optional<std::string> read_document(const fs::path& pack_dir, std::string_view rel) {
  core::InputFile in(pack_dir.c_str(), rel);
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    throw ReadError("Cannot read " + document_path(pack_dir, rel) + ": " + why);
  };
  if (!in.is_open()) {
    switch (in.error()) {
      case ENOENT:
      case EISDIR:
        return std::nullopt;
      case ELOOP:
      case EINVAL:
      case ENXIO:
        return fail("not a regular file");
      default:
        return fail(std::strerror(in.error()));
    }
  }
  if (in.info().size > MAX_DOCUMENT_BYTES) return fail("larger than 512 MiB");
  std::string bytes(static_cast<std::size_t>(in.info().size), '\0');
  std::size_t used = 0;
  while (true) {
    // One byte of room past the size seen at opening tells a growing file.
    if (used == bytes.size()) {
      if (used > MAX_DOCUMENT_BYTES) return fail("larger than 512 MiB");
      bytes.resize(std::min<std::size_t>(used + (1 << 20), MAX_DOCUMENT_BYTES + 1));
    }
    std::ptrdiff_t n = in.read(bytes.data() + used, bytes.size() - used);
    if (n < 0) return fail(std::strerror(in.error()));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

void check_document_sizes(const fs::path& pack_dir) {
  const core::Fd root = core::open_directory(pack_dir.c_str());
  if (!root) return;
  for (const Member& m : LAYOUT) {
    if (!m.path.ends_with(".json")) continue;
    core::InputFile in(root.get(), m.path);
    if (in.is_open() && in.info().size > MAX_DOCUMENT_BYTES) {
      throw ReadError("Cannot read " + document_path(pack_dir, m.path) + ": larger than 512 MiB");
    }
  }
}

bool is_document(const fs::path& pack_dir, std::string_view rel) {
  core::InputFile in(pack_dir.c_str(), rel);
  return in.is_open();
}

std::optional<core::Json> read_json(const fs::path& pack_dir, std::string_view rel) {
  auto bytes = read_document(pack_dir, rel);
  if (!bytes) return std::nullopt;
  return core::parse_json(core::decode_text(*bytes));
}

core::Json read_json_or_default(const fs::path& pack_dir, std::string_view rel) {
  if (auto doc = read_json(pack_dir, rel)) return std::move(*doc);
  const Member* m = find_member(rel);
  return m && !m->default_json.empty() ? core::parse_json(m->default_json) : core::Json();
}

core::Json load_pack(const fs::path& pack_dir) {
  core::Json loaded = core::Json::object();
  // Room made first: growing the map would copy the documents already in it.
  loaded.get_ref<core::Json::object_t&>().reserve(LAYOUT.size());
  for (const Member& m : LAYOUT) {
    if (!m.in_manifest || !m.path.ends_with(".json")) continue;
    std::optional<core::Json> doc;
    try {
      doc = read_json(pack_dir, m.path);
    } catch (const ReadError&) {
      throw;
    } catch (const core::ValueError& e) {
      throw core::ValueError("Invalid JSON in " + document_path(pack_dir, m.path) + ": " + e.what());
    }
    if (doc) loaded[std::string(m.path)] = std::move(*doc);
  }
  if (loaded.empty()) throw core::ValueError("No Talvor scan files found in " + core::display_path(pack_dir));
  return loaded;
}

}  // namespace talvor::pack
