#pragma once
// Pack checksums: checksums.json, checksums.md and verification.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace talvor::pack {

struct Pack;

std::string checksum_category(std::string_view rel);

// Digests of files the caller has just written, by pack-relative path: taken
// as they are for a file whose size still matches, instead of reading it.
using KnownDigests = std::map<std::string, core::FileDigest, std::less<>>;

// What writing the checksums does on a signed pack whose entries would
// change: go on (a refresh: the signature then reports the files changed
// since signing) or refuse, for `checksums`, which re-seals on request and
// must not quietly make a received pack's changes look original.
enum class OnSigned { go_on, refuse };

// Writes checksums.json and checksums.md, unless a listing that differs
// only in generated_at is already there: then neither file is touched and
// that listing is returned, so reading a signed pack never voids it. The
// pack must be a directory (open it for Purpose::seal).
core::Json write_pack_checksums(const Pack& pack, const KnownDigests& known = {}, OnSigned on_signed = OnSigned::go_on);

// One walked file and, when it could be read, its size and SHA-256.
struct FileDigest {
  std::string rel;
  bool present = false;  // hashed; false for a file that vanished or could not be read
  std::uintmax_t size = 0;
  std::string sha256;
  std::optional<core::FileInfo> info;  // its stat when it was hashed here (not for a known digest)
};

// A pack walked once: every file, and the digests of those `wanted` accepts.
struct HashedPack {
  std::vector<core::WalkEntry> files;  // walk order
  std::vector<FileDigest> digests;     // the wanted files, walk order
};

// Walks the pack and hashes the files whose path `wanted` accepts as the
// walk finds them (side by side); a known digest is taken instead of
// reading a file whose size still matches.
HashedPack hash_pack(const std::filesystem::path& root, const std::function<bool(std::string_view rel)>& wanted,
                     const KnownDigests& known = {});

// Writes checksums.json and checksums.md into the pack from digests in walk
// order, listing the present ones that checksums cover, as
// write_pack_checksums does. Returns the document.
core::Json write_checksums_listing(const Pack& pack, const std::vector<FileDigest>& digests,
                                   OnSigned on_signed = OnSigned::go_on);
std::string render_checksums_markdown(const core::Json& checksums);

struct ChecksumVerification {
  std::string status;
  std::vector<std::string> verified, changed, missing, extra;
};
ChecksumVerification verify_pack_checksums(const Pack& pack);

}  // namespace talvor::pack
