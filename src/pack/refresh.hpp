#pragma once
// Refreshing a pack's checksums without hiding a change. Commands that
// re-seal a pack as a side effect (diff into pack B, evidence, export, zip)
// first compare it with its checksums.json; only `checksums` accepts a
// changed pack on request.
//
// open_pack runs the check for the purposes that re-seal:
//   pack::Pack pack = pack::open_pack(path, pack::Purpose::compare_into);  // may throw
//   ... write the command's own files ...
//   pack::write_refreshed_checksums(pack, {pack::DIFF, pack::DIFF_MD});
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pack/checksums.hpp"

namespace talvor::pack {

struct Pack;

// The pack as one walk and hash pass saw it, for the list written after.
struct RefreshCheck {
  std::vector<core::WalkEntry> files;  // every file of the pack, walk order
  std::vector<FileDigest> digests;     // checksummed or listed files, walk order
};

// Walks and hashes the pack once and compares it with its checksums.json.
// Throws core::ValueError "Pack checksums do not match ({c} changed, {m}
// missing); ..." when a listed file is changed or missing, unless it is one
// of the release-diff and policy reports at the top of the pack, which later
// commands rewrite. Extra files, no checksums.json, or one that is not valid
// JSON block nothing; a checksums.json that is a link or not a regular file
// is the reader's error.
// A pack that is no directory is not walked.
RefreshCheck check_pack_refresh(const Pack& pack);

// Writes checksums.json and checksums.md from the digests of the pack's
// refresh check. The files in `rewritten` (written by the command since the
// check) and any file new since then are hashed again; nothing else is.
core::Json write_refreshed_checksums(const Pack& pack, std::initializer_list<std::string_view> rewritten = {});

}  // namespace talvor::pack
