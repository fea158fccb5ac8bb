#pragma once
// The one reader of pack documents. A pack may come from someone else, so a
// document is opened without following links (at any level below the pack),
// only as a regular file (never a FIFO or device, which could block or never
// end) and only up to a size limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace talvor::pack {

// Generous for the largest document a pack holds: a vulnerability report of
// a large image runs to about 100 MB.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 512ull << 20;

// A pack document that cannot be taken: the path shown in messages, why,
// and which fault it is. what() is the usual wording ("Cannot read {path}:
// {reason}", "Invalid UTF-8 in {path}", "Invalid JSON in {path}: {reason}");
// a command that words it otherwise does so once, from the fields.
struct DocumentError : core::ValueError {
  enum class Fault { unreadable, encoding, syntax };
  DocumentError(Fault kind, std::string shown, std::string why);
  Fault fault;
  std::string path, reason;
};
// The fault of read_document: the bytes cannot be had.
using ReadError = DocumentError;

// The bytes of pack_dir/rel; nullopt when it is absent (nothing there, or a
// directory). Throws DocumentError (unreadable) "Cannot read {pack_dir/rel}: not a
// regular file" for a link, FIFO or device, "...: larger than 512 MiB" past
// the limit, and "...: {reason}" for other failures; the path is shown in
// the printed-path normal form of pack_dir as the caller gives it.
std::optional<std::string> read_document(const std::filesystem::path& pack_dir, std::string_view rel);
// The same, the path in messages formed from `shown` (the pack as a
// command names it) instead of pack_dir.
std::optional<std::string> read_document(const std::filesystem::path& pack_dir, std::string_view rel,
                                         const std::filesystem::path& shown);

// The path shown in messages for pack_dir/rel.
std::string document_path(const std::filesystem::path& pack_dir, std::string_view rel);

}  // namespace talvor::pack
