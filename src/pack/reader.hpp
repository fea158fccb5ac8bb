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
#include "core/json.hpp"

namespace talvor::pack {

// Generous for the largest document a pack holds: a vulnerability report of
// a large image runs to about 100 MB.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 512ull << 20;

// A document that cannot be read at all; the message is finished.
struct ReadError : core::ValueError {
  using core::ValueError::ValueError;
};

// The bytes of pack_dir/rel; nullopt when it is absent (nothing there, or a
// directory). Throws ReadError "Cannot read {pack_dir/rel}: not a
// regular file" for a link, FIFO or device, "...: larger than 512 MiB" past
// the limit, and "...: {reason}" for other failures; the path is shown in
// the printed-path normal form of pack_dir as the caller gives it.
std::optional<std::string> read_document(const std::filesystem::path& pack_dir, std::string_view rel);

// Throws the ReadError of read_document ("...: larger than 512 MiB") for
// the first JSON document of the layout that is past the limit, judged by
// the size of the open file without reading it. A command that reads
// documents checks this before it hashes the pack, so a giant document is
// refused at once instead of after it was hashed whole. Documents that
// cannot be opened are left to the reader.
void check_document_sizes(const std::filesystem::path& pack_dir);

// Whether pack_dir/rel is a regular file reached without a link.
bool is_document(const std::filesystem::path& pack_dir, std::string_view rel);

// The document parsed strictly (core::parse_json on the text as read_text
// decodes it); nullopt when absent. A parse failure throws core::ValueError
// with the parser's message, for the caller to word.
std::optional<core::Json> read_json(const std::filesystem::path& pack_dir, std::string_view rel);

// read_json, or the member's default document from the layout when absent.
core::Json read_json_or_default(const std::filesystem::path& pack_dir, std::string_view rel);

// Every JSON document of the scan that exists in the pack, parsed, keyed by
// its name. Throws core::ValueError "No Talvor scan files found in {pack_dir}"
// when none exists, "Invalid JSON in {path}: {reason}" or a ReadError.
core::Json load_pack(const std::filesystem::path& pack_dir);

// The path shown in messages for pack_dir/rel.
std::string document_path(const std::filesystem::path& pack_dir, std::string_view rel);

}  // namespace talvor::pack
