#pragma once
// File lists in the form `sha256sum` writes and `sha256sum -c` reads, so a
// buyer can check a pack with coreutils alone: SHA256SUMS, the list a
// signature covers, and checksums.json printed the same way.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::pack {

struct Pack;

// Why a pack-relative name cannot stand in SHA256SUMS, or "" when it can. A
// line break or backslash would make coreutils escape the line, and control
// characters (C0, DEL, C1) could rewrite what a terminal shows of it; a name
// that is not UTF-8 has no faithful JSON form for the signed statement.
std::string unlistable_name(std::string_view rel);

struct SumsLine {
  std::string sha256;  // 64 lower-case hex digits
  std::string path;    // pack-relative, "/"-separated
};

// "{sha256}  {path}\n" per line, in the order given.
std::string render_sha256sums(const std::vector<SumsLine>& lines);

// The lines of a SHA256SUMS text exactly as render_sha256sums writes them:
// 64 lower-case hex digits, two spaces, a listable name inside the pack
// that is not one of the signature files, a final line break, names
// strictly in walk order (so none twice). Anything else is nullopt with
// `error` saying where ("line {n}: ..."). An empty text is an empty list.
std::optional<std::vector<SumsLine>> parse_sha256sums(std::string_view text, std::string& error);

// One line per entry of the pack's checksums.json, in its order: the digest,
// two spaces, the pack-relative path; a path holding a backslash or line
// break is escaped the coreutils way (the line then starts with "\").
// Nothing is hashed or written. Throws ValueError "No checksums.json found
// in {pack}", for invalid JSON, and for an entry that cannot be listed
// safely: a path outside the pack (sha256sum would read it) or a digest that
// is not 64 lower-case hex digits (our verification calls it changed).
std::string sha256sum_list(const Pack& pack);

}  // namespace talvor::pack
