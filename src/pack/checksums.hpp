#pragma once
// Pack checksums: checksums.json, checksums.md and verification.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace talvor::pack {

std::string checksum_category(std::string_view rel);

// Digests of files the caller has just written, by pack-relative path: taken
// as they are for a file whose size still matches, instead of reading it.
using KnownDigests = std::map<std::string, core::FileDigest, std::less<>>;

core::Json write_pack_checksums(const std::filesystem::path& pack_dir, const KnownDigests& known = {});

// One walked file and, when it could be read, its size and SHA-256.
struct FileDigest {
  std::string rel;
  bool present = false;  // hashed; false for a file that vanished or could not be read
  std::uintmax_t size = 0;
  std::string sha256;
};

// Hashes the walked files whose path `wanted` accepts (side by side), in
// walk order; files not wanted are left out of the result.
std::vector<FileDigest> hash_pack_files(const std::filesystem::path& root, const std::vector<core::WalkEntry>& entries,
                                        const std::function<bool(std::string_view rel)>& wanted,
                                        const KnownDigests& known = {});

// Writes checksums.json and checksums.md under root from digests in walk
// order, listing the present ones that checksums cover. Returns the document.
core::Json write_checksums_listing(const std::filesystem::path& root, const std::vector<FileDigest>& digests);
std::string render_checksums_markdown(const core::Json& checksums);

struct ChecksumVerification {
  std::string status;
  std::vector<std::string> verified, changed, missing, extra;
};
ChecksumVerification verify_pack_checksums(const std::filesystem::path& pack_dir);

}  // namespace talvor::pack
