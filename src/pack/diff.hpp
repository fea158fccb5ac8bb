#pragma once
// Release diff: what changed between an earlier pack A and a later pack B.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvor::pack {

struct Pack;

// A composite key: the values of some fields of one record, in field order
// (an absent field is null).
using Key = std::vector<core::Json>;

// The key values joined with " | ", null written as the empty string.
std::string format_tuple(const Key& key);

// The keys of the object records in list `list_key` of one file of a loaded
// pack. With `required` set, records whose value under that field is empty
// are left out. An empty field list takes each entry itself as its key.
std::set<Key> key_set(const core::Json& loaded_pack, const std::string& filename, const std::string& list_key,
                      const std::vector<std::string>& fields, const char* required = nullptr);

// Loads both packs, compares the seven sections, writes the Markdown to
// output_path (else release-diff.md in pack B) and the JSON beside it, and
// refreshes pack B's checksums when no output path is given (pack B is then
// opened for Purpose::compare_into, else both for Purpose::compare). Nothing
// is ever written into pack A. Throws core::ValueError.
core::Json diff_packs(const Pack& pack_a, const Pack& pack_b,
                      const std::optional<std::string>& output_path = std::nullopt);

// "not comparable ({which} pack: {status}[; ...])" when the diff's
// vulnerability lists were left out because a pack has no finished
// vulnerability scan; empty when they were compared.
std::string vulnerability_comparison(const core::Json& diff);

// The text of release-diff.md.
std::string render_diff_markdown(const core::Json& diff);

// The JSON companion of a Markdown path: its extension replaced by ".json",
// or ".json" appended when it has none.
std::filesystem::path diff_json_path(const std::filesystem::path& markdown_path);

}  // namespace talvor::pack
