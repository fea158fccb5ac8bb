#include "pack/checksums.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"
#include "pack/signature.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string checksum_category(std::string_view rel) {
  if (rel.starts_with("sbom/")) return "sbom";
  if (rel.starts_with("security/")) return "vulnerability-reporting";
  if (rel.starts_with("policy-results")) return "policy";
  if (rel.starts_with("evidence-pack") || rel.starts_with("release-diff") || rel == README) return "buyer-evidence";
  for (auto name : {PORTS, SERVICES, SCAN_SUMMARY, FILES_SCANNED, MANIFEST, ENDPOINTS, ENVIRONMENT}) {
    if (rel == name) return "metadata";
  }
  return "generated-artifact";
}

core::Json write_pack_checksums(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Pack path must be an existing directory: " + core::display_path(root));
  }
  const auto entries = core::walk_files(root);
  // Files are hashed side by side; each result keeps its walk-order slot.
  struct Hashed {
    bool present = false;
    std::uintmax_t size = 0;
    std::string digest;
  };
  std::vector<Hashed> hashed(entries.size());
  core::parallel_for(
      entries.size(),
      [&](std::size_t i) {
        if (!is_checksummed(entries[i].rel)) return;
        try {
          auto digest = core::sha256_file(entries[i].path);
          hashed[i].size = digest.size;
          hashed[i].digest = std::move(digest.sha256);
        } catch (const std::runtime_error&) {
          return;  // vanished or unreadable since the walk
        }
        hashed[i].present = true;
      },
      core::kFileThreads);
  core::Json files = core::Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!hashed[i].present) continue;
    const std::string& rel = entries[i].rel;
    files.push_back({{"path", rel},
                     {"category", checksum_category(rel)},
                     {"size_bytes", hashed[i].size},
                     {"sha256", std::move(hashed[i].digest)}});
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
  if (has_signature(root)) drop_stale_signature(root, core::json_document(doc));
  core::write_json(root / CHECKSUMS, doc);
  core::write_file_atomic(root / CHECKSUMS_MD, render_checksums_markdown(doc));
  return doc;
}

std::string render_checksums_markdown(const core::Json& checksums) {
  auto str = [](const core::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  std::string out = "# Release Pack Checksums\n\n";
  out += "- Algorithm: `" + str(checksums["algorithm"]) + "`\n";
  out += "- Generated: `" + str(checksums["generated_at"]) + "`\n";
  out += "- Files covered: " + str(checksums["file_count"]) + "\n";
  out += "\n" + str(checksums["note"]) + "\n\n";
  out += "## Files\n\n| File | Category | Size | SHA-256 |\n| --- | --- | ---: | --- |\n";
  for (const auto& f : checksums["files"]) {
    out += "| `" + str(f["path"]) + "` | " + str(f["category"]) + " | " + str(f["size_bytes"]) + " | `" +
           str(f["sha256"]) + "` |\n";
  }
  out +=
      "\n## Verify\n\nRun `talvor checksums PACK_PATH --verify` on the received pack to recompute hashes and "
      "detect changed or missing files.\n";
  return out;
}

ChecksumVerification verify_pack_checksums(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  auto listing = read_json(root, CHECKSUMS);
  if (!listing) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + core::display_path(root));
  const core::Json& doc = *listing;
  ChecksumVerification result;
  std::unordered_set<std::string> listed;
  // checksums.json holds file names as written (invalid UTF-8 bytes shown
  // as U+FFFD); map that form back to the files on disk.
  std::unordered_map<std::string, fs::path> on_disk;
  const auto files_on_disk = core::walk_files(root);
  for (const auto& entry : files_on_disk) on_disk.emplace(core::replace_invalid_utf8(entry.rel), entry.path);
  const core::Json empty = core::Json::array();
  const core::Json& files = doc.is_object() && doc.contains("files") && doc["files"].is_array() ? doc["files"] : empty;
  // Each listed file is checked in its own slot (hashing runs side by side);
  // the lists keep the order of checksums.json.
  enum class Outcome : unsigned char { skipped, verified, changed, missing };
  std::vector<Outcome> outcomes(files.size(), Outcome::skipped);
  for (const auto& entry : files) {
    if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
      listed.insert(entry["path"].get<std::string>());
    }
  }
  core::parallel_for(
      files.size(),
      [&](std::size_t i) {
        const core::Json& entry = files[i];
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return;
        const std::string& rel = entry["path"].get_ref<const std::string&>();
        if (rel.empty()) return;
        fs::path p(rel);
        bool unsafe = p.is_absolute() || rel.front() == '/';
        for (const auto& part : p) {
          if (part == "..") unsafe = true;
        }
        fs::path file = root / p;
        if (!unsafe && !is_regular(file)) {
          auto found = on_disk.find(rel);
          if (found != on_disk.end()) file = found->second;
        }
        if (unsafe || !is_regular(file)) {
          outcomes[i] = Outcome::missing;
          return;
        }
        std::string digest;
        try {
          digest = core::sha256_file(file).sha256;
        } catch (const std::runtime_error&) {
          outcomes[i] = Outcome::changed;
          return;
        }
        bool same =
            entry.contains("sha256") && entry["sha256"].is_string() && entry["sha256"].get<std::string>() == digest;
        outcomes[i] = same ? Outcome::verified : Outcome::changed;
      },
      core::kFileThreads);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i] == Outcome::skipped) continue;
    std::string rel = files[i]["path"].get<std::string>();
    auto& list = outcomes[i] == Outcome::verified  ? result.verified
                 : outcomes[i] == Outcome::changed ? result.changed
                                                   : result.missing;
    list.push_back(std::move(rel));
  }
  for (const auto& entry : files_on_disk) {
    if (!is_checksummed(entry.rel) || listed.count(entry.rel) || listed.count(core::replace_invalid_utf8(entry.rel))) {
      continue;
    }
    result.extra.push_back(entry.rel);
  }
  result.status = result.changed.empty() && result.missing.empty() && result.extra.empty() ? "ok" : "failed";
  return result;
}

}  // namespace talvor::pack
