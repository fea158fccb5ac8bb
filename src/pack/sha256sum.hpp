#pragma once
// checksums.json in the form `sha256sum -c` reads, so a buyer can check the
// files with coreutils alone.
#include <filesystem>
#include <string>

namespace talvor::pack {

// One line per entry of the pack's checksums.json, in its order: the digest,
// two spaces, the pack-relative path; a path holding a backslash or line
// break is escaped the coreutils way (the line then starts with "\").
// Nothing is hashed or written. Throws ValueError "No checksums.json found
// in {pack}", for invalid JSON, and for an entry that cannot be listed
// safely: a path outside the pack (sha256sum would read it) or a digest that
// is not 64 lower-case hex digits (our verification calls it changed).
std::string sha256sum_list(const std::filesystem::path& pack_dir);

}  // namespace talvor::pack
