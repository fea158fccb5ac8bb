#include "pack/checksums.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/parallel.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/signature.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

std::string checksum_category(std::string_view rel) { return std::string(category_name(category_of(rel))); }

namespace {

// A digest the caller knows for root/rel, when the file is still a regular
// file of that size.
const core::FileDigest* known_digest(const fs::path& root, std::string_view rel, const KnownDigests& known) {
  auto it = known.find(rel);
  if (it == known.end()) return nullptr;
  std::error_code ec;
  const fs::path path = root / fs::path(rel);
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return nullptr;
  auto size = fs::file_size(path, ec);
  return !ec && size == it->second.size ? &it->second : nullptr;
}

}  // namespace

HashedPack hash_pack(const fs::path& root, const std::function<bool(std::string_view rel)>& wanted,
                     const KnownDigests& known) {
  core::HashedWalk walk =
      core::walk_and_hash(root, [&](std::string_view rel) { return wanted(rel) && known.find(rel) == known.end(); });
  HashedPack out;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const std::string& rel = walk.files[i].rel;
    if (!wanted(rel)) continue;
    FileDigest& d = out.digests.emplace_back();
    d.rel = rel;
    if (known.find(rel) != known.end()) {
      if (const core::FileDigest* digest = known_digest(root, rel, known)) {
        d.size = digest->size;
        d.sha256 = digest->sha256;
        d.present = true;
        continue;
      }
      try {
        auto digest = core::sha256_file(root, rel);
        d.size = digest.size;
        d.sha256 = std::move(digest.sha256);
        d.present = true;
      } catch (const std::runtime_error&) {
        // vanished or unreadable since the walk
      }
      continue;
    }
    core::HashedFile& h = walk.hashed[i];
    if (!h.present) continue;  // vanished or unreadable since it was listed
    d.size = h.digest.size;
    d.sha256 = std::move(h.digest.sha256);
    d.info = h.info;
    d.present = true;
  }
  out.files = std::move(walk.files);
  return out;
}

namespace {

// The checksums.json on disk when it says what `doc` says but for its
// stamp: then rewriting it would change nothing but generated_at, and void
// a signature over it for no reason.
const core::Json* same_listing(const Pack& pack, const core::Json& doc) {
  const core::Json* old = nullptr;
  try {
    old = read_json(pack, CHECKSUMS, Decoding::text);
  } catch (const DocumentError&) {
    return nullptr;  // unreadable or not JSON: written anew
  }
  if (!old || !old->is_object() || old->size() != doc.size()) return nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (key == "generated_at" || key == "files") continue;
    auto it = old->find(key);
    if (it == old->end() || *it != value) return nullptr;
  }
  auto stamp = old->find("generated_at");
  if (stamp == old->end() || !stamp->is_string()) return nullptr;
  const core::Json& files = doc["files"];
  const core::Json& old_files = core::list_field(*old, "files");
  if (old_files.size() != files.size()) return nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::Json& entry = old_files[i];
    if (!entry.is_object() || entry.size() != files[i].size()) return nullptr;
    for (const auto& [key, value] : files[i].items()) {
      auto it = entry.find(key);
      if (it == entry.end() || *it != value) return nullptr;
    }
  }
  return old;
}

}  // namespace

core::Json write_checksums_listing(const Pack& pack, const std::vector<FileDigest>& digests, OnSigned on_signed) {
  core::Json files = core::Json::array();
  for (const auto& d : digests) {
    if (!d.present || !is_checksummed(d.rel)) continue;
    files.push_back(
        {{"path", d.rel}, {"category", checksum_category(d.rel)}, {"size_bytes", d.size}, {"sha256", d.sha256}});
  }
  core::Json doc = {
      {"generated_at", core::utc_iso()},
      {"algorithm", "SHA-256"},
      {"scope", "release_pack_files"},
      {"file_count", files.size()},
      {"note",
       "Checksums cover generated release-pack metadata, scanner reports, summaries, policy results and update "
       "diffs. Self-referential viewer/export files and ZIP containers are excluded. Source code is not copied "
       "into the pack or uploaded by default."},
      {"files", std::move(files)}};
  if (const core::Json* unchanged = same_listing(pack, doc)) return *unchanged;
  if (on_signed == OnSigned::refuse && is_signed(pack.root)) {
    throw core::ValueError(
        "Pack is signed and its checksum entries would change; run 'talvor checksums --verify --key PUBLIC_KEY' to "
        "list what changed since it was signed, or remove SHA256SUMS.sig and release-pack.sigstore.json to accept "
        "the pack as it is.");
  }
  // The Markdown view is drawn while the list is written; it is written
  // only once the list is in place.
  std::string markdown;
  core::parallel_for(
      2,
      [&](std::size_t i) {
        if (i == 0) {
          core::write_json(pack.root / CHECKSUMS, doc);
        } else {
          markdown = render_checksums_markdown(doc);
        }
      },
      2);
  core::write_file_atomic(pack.root / CHECKSUMS_MD, markdown);
  // What was read of the old list is no longer the pack's.
  pack.documents.erase(std::string(CHECKSUMS));
  return doc;
}

core::Json write_pack_checksums(const Pack& pack, const KnownDigests& known, OnSigned on_signed) {
  require_directory(pack);
  core::remove_stale_temporaries(pack.root);
  return write_checksums_listing(pack, hash_pack(pack.root, is_checksummed, known).digests, on_signed);
}

namespace {

// A table cell: a "|" would end it, even inside a code span.
std::string table_cell(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string render_checksums_markdown(const core::Json& checksums) {
  auto str = [](const core::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  std::string out = "# Release Pack Checksums\n\n";
  out += "- Algorithm: " + core::markdown_code(str(checksums["algorithm"])) + "\n";
  out += "- Generated: " + core::markdown_code(str(checksums["generated_at"])) + "\n";
  out += "- Files covered: " + str(checksums["file_count"]) + "\n";
  out += "\n" + str(checksums["note"]) + "\n\n";
  out += "## Files\n\n| File | Category | Size | SHA-256 |\n| --- | --- | ---: | --- |\n";
  for (const auto& f : checksums["files"]) {
    out += "| " + table_cell(core::markdown_code(str(f["path"]))) + " | " + str(f["category"]) + " | " +
           str(f["size_bytes"]) + " | " + table_cell(core::markdown_code(str(f["sha256"]))) + " |\n";
  }
  out +=
      "\n## Verify\n\nRun `talvor checksums PACK_PATH --verify` on the received pack to recompute hashes and "
      "detect changed or missing files.\n";
  return out;
}

ChecksumVerification verify_pack_checksums(const Pack& pack) {
  const fs::path& root = pack.root;
  const core::Json* listing = read_json(pack, CHECKSUMS, Decoding::text);
  if (!listing) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + pack.name);
  const core::Json& doc = *listing;
  ChecksumVerification result;
  const core::Json empty = core::Json::array();
  const core::Json& files = doc.is_object() && doc.contains("files") && doc["files"].is_array() ? doc["files"] : empty;
  // checksums.json holds names as written, invalid UTF-8 bytes shown as
  // U+FFFD, so names that differ only there share a written form. Such
  // files are told apart by order: the list names them in walk order too.
  std::unordered_set<std::string> listed;
  for (const auto& entry : files) {
    if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
      listed.insert(entry["path"].get<std::string>());
    }
  }
  // Only files that the pack walk lists are ever opened: no link, nothing
  // through a linked directory, no "a/../b" or "./x" spelling of a name.
  // Those listed are hashed as the walk finds them.
  core::HashedWalk walk = core::walk_and_hash(
      root, [&](std::string_view rel) { return listed.count(core::replace_invalid_utf8(rel)) > 0; });
  const std::vector<core::WalkEntry>& on_disk = walk.files;
  std::unordered_map<std::string, std::vector<std::size_t>> by_written_name;
  for (std::size_t k = 0; k < on_disk.size(); ++k) {
    by_written_name[core::replace_invalid_utf8(on_disk[k].rel)].push_back(k);
  }
  enum class Outcome : unsigned char { skipped, verified, changed, missing };
  struct Check {
    Outcome outcome = Outcome::skipped;
    std::string name;
    std::optional<std::size_t> file;  // index into on_disk
  };
  std::vector<Check> checks(files.size());
  std::vector<bool> matched(on_disk.size(), false);
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::Json& entry = files[i];
    Check& check = checks[i];
    // An entry that names no file in a readable way cannot be checked: it
    // fails the verification instead of passing unnoticed.
    if (!entry.is_object() || (entry.contains("path") && !entry["path"].is_string())) {
      check.outcome = Outcome::missing;
      check.name = entry.is_object() ? entry["path"].dump() : entry.dump();
      continue;
    }
    if (!entry.contains("path") || entry["path"].get_ref<const std::string&>().empty()) continue;
    check.name = entry["path"].get<std::string>();
    check.outcome = Outcome::missing;
    auto found = by_written_name.find(check.name);
    if (found == by_written_name.end()) continue;
    const auto& candidates = found->second;
    std::size_t rank = seen[check.name]++;
    if (candidates.size() == 1) rank = 0;
    if (rank >= candidates.size()) continue;
    check.file = candidates[rank];
    matched[candidates[rank]] = true;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    Check& check = checks[i];
    if (!check.file) continue;
    const core::HashedFile& hashed = walk.hashed[*check.file];
    const core::Json& entry = files[i];
    auto sha = entry.find("sha256");
    const bool same = hashed.present && sha != entry.end() && sha->is_string() &&
                      sha->get_ref<const std::string&>() == hashed.digest.sha256;
    check.outcome = same ? Outcome::verified : Outcome::changed;
  }
  for (auto& check : checks) {
    if (check.outcome == Outcome::skipped) continue;
    auto& list = check.outcome == Outcome::verified  ? result.verified
                 : check.outcome == Outcome::changed ? result.changed
                                                     : result.missing;
    list.push_back(std::move(check.name));
  }
  for (std::size_t k = 0; k < on_disk.size(); ++k) {
    if (!matched[k] && is_checksummed(on_disk[k].rel)) result.extra.push_back(on_disk[k].rel);
  }
  result.status = result.changed.empty() && result.missing.empty() && result.extra.empty() ? "ok" : "failed";
  return result;
}

}  // namespace talvor::pack
