#include "pack/refresh.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

namespace {

// Only the four reports at the top of the pack may differ from the list:
// diff and policy-check rewrite them without re-sealing.
bool blocks_refresh(std::string_view rel) { return is_guarded(rel) || !is_checksummed(rel); }

// The entries of checksums.json; empty when it is absent or not valid JSON.
core::Json listed_entries(const Pack& pack) {
  const core::Json* doc = nullptr;
  try {
    doc = read_json(pack, CHECKSUMS, Decoding::text);
  } catch (const DocumentError& e) {
    if (e.fault == DocumentError::Fault::unreadable) throw;
    return core::Json::array();  // not valid JSON: the command behaves as before
  }
  if (!doc || !doc->is_object()) return core::Json::array();
  auto files = doc->find("files");
  return files != doc->end() && files->is_array() ? *files : core::Json::array();
}

const std::string* entry_path(const core::Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto path = entry.find("path");
  if (path == entry.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return nullptr;
  return &path->get_ref<const std::string&>();
}

}  // namespace

RefreshCheck check_pack_refresh(const Pack& pack) {
  RefreshCheck check;
  if (!pack.is_directory) return check;  // the command reports it in its own words

  const core::Json entries = listed_entries(pack);
  std::unordered_set<std::string> listed;
  for (const auto& entry : entries) {
    if (const std::string* rel = entry_path(entry)) listed.insert(*rel);
  }
  // checksums.json holds names as written (invalid UTF-8 shown as U+FFFD).
  auto named = [&](std::string_view rel) {
    return listed.count(std::string(rel)) > 0 || listed.count(core::replace_invalid_utf8(rel)) > 0;
  };
  HashedPack walked = hash_pack(
      pack.root, [&](std::string_view rel) { return is_checksummed(rel) || (!listed.empty() && named(rel)); });
  check.files = std::move(walked.files);
  check.digests = std::move(walked.digests);
  if (listed.empty()) return check;

  std::unordered_map<std::string, const FileDigest*> by_name;
  for (const auto& d : check.digests) {
    by_name.emplace(d.rel, &d);
    by_name.emplace(core::replace_invalid_utf8(d.rel), &d);
  }
  std::size_t changed = 0, missing = 0;
  for (const auto& entry : entries) {
    const std::string* rel = entry_path(entry);
    if (rel == nullptr || !blocks_refresh(*rel)) continue;
    auto found = by_name.find(*rel);
    if (found == by_name.end()) {
      ++missing;  // also a path outside the pack or through a link: never walked
      continue;
    }
    auto sha = entry.find("sha256");
    const bool same = found->second->present && sha != entry.end() && sha->is_string() &&
                      sha->get_ref<const std::string&>() == found->second->sha256;
    if (!same) ++changed;
  }
  if (changed + missing > 0) {
    throw core::ValueError("Pack checksums do not match (" + std::to_string(changed) + " changed, " +
                           std::to_string(missing) +
                           " missing); run 'talvor checksums --verify' to list them, or 'talvor checksums' to "
                           "accept the pack as it is.");
  }
  return check;
}

core::Json write_refreshed_checksums(const Pack& pack, std::initializer_list<std::string_view> rewritten) {
  require_directory(pack);
  const RefreshCheck& check = *pack.refresh;
  if (rewritten.size() == 0) return write_checksums_listing(pack, check.digests);

  // Walking again is cheap; hashing again is not: reuse every digest of the
  // check but those of the files the command wrote.
  std::unordered_map<std::string_view, const FileDigest*> known;
  for (const auto& d : check.digests) {
    if (std::find(rewritten.begin(), rewritten.end(), d.rel) == rewritten.end()) known.emplace(d.rel, &d);
  }
  HashedPack walked =
      hash_pack(pack.root, [&](std::string_view rel) { return is_checksummed(rel) && !known.count(rel); });
  std::vector<FileDigest> digests;
  digests.reserve(walked.files.size());
  auto fresh = walked.digests.begin();
  for (const auto& e : walked.files) {
    if (!is_checksummed(e.rel)) continue;
    auto it = known.find(e.rel);
    digests.push_back(it != known.end() ? *it->second : std::move(*fresh++));
  }
  return write_checksums_listing(pack, digests);
}

}  // namespace talvor::pack
