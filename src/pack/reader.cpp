/*
 * Reads one pack document by its pack-relative path and turns each failure into a DocumentError,
 * whose message is built from the fault, the path as shown and the reason. A missing file or a
 * directory yields nullopt; any other open failure, a size past MAX_DOCUMENT_BYTES or a read error
 * throws.
 */
#include "pack/reader.hpp"

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

namespace {

std::string document_message(DocumentError::Fault fault, const std::string& path, const std::string& reason) {
  switch (fault) {
    case DocumentError::Fault::unreadable:
      return "Cannot read " + path + ": " + reason;
    case DocumentError::Fault::encoding:
      return "Invalid UTF-8 in " + path;
    case DocumentError::Fault::syntax:
      break;
  }
  // A syntax fault, and any value outside the cases above, ends here; the encoding message leaves
  // out the reason.
  return "Invalid JSON in " + path + ": " + reason;
}

}  // namespace

DocumentError::DocumentError(Fault kind, std::string shown, std::string why)
    : core::ValueError(document_message(kind, shown, why)),
      fault(kind),
      path(std::move(shown)),
      reason(std::move(why)) {}

std::string document_path(const fs::path& pack_dir, std::string_view rel) {
  return core::display_path(pack_dir / fs::path(rel));
}

std::optional<std::string> read_document(const fs::path& pack_dir, std::string_view rel) {
  return read_document(pack_dir, rel, pack_dir);
}

// shown is only the base for the path in messages; the file itself is opened under pack_dir.
std::optional<std::string> read_document(const fs::path& pack_dir, std::string_view rel, const fs::path& shown) {
  core::InputFile in(pack_dir.c_str(), rel);
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    throw DocumentError(DocumentError::Fault::unreadable, document_path(shown, rel), why);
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
  // Sized from the stat at opening; when full, the buffer grows by 1 MiB up to one byte past the
  // limit. A 10-byte file: read 10, grow, the next read returns 0, trimmed back to 10.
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

}  // namespace talvor::pack
