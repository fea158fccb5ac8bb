#pragma once
// A release pack opened once, as the one value every command that reads a
// pack takes. The path is resolved once, the command's preconditions and the
// checksum refresh check run once (where its purpose asks for them), and
// each document is read once, on demand, through read_json: the one place
// that opens a pack document and parses it.
//
//   pack::Pack pack = pack::open_pack(path, pack::Purpose::render);  // may throw
//   const core::Json* summary = pack::read_json(pack, pack::VULN_SUMMARY, pack::Decoding::strict);
//   ... write the command's own files ...
//   pack::write_refreshed_checksums(pack);
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pack/reader.hpp"
#include "pack/refresh.hpp"

namespace talvor::pack {

// What a command opens a pack for: each asks for its own preconditions, in
// the order its messages are checked.
enum class Purpose {
  verify,        // checksums --verify / --format: resolved only
  seal,          // checksums, sign: "Pack path must be an existing directory: {pack}"
  compare,       // diff, pack A: documents named by the path as given
  compare_into,  // diff into pack B: as compare, then the refresh check
  score,         // policy-check: "Release pack not found" / "Not a Talvor release pack" (as given)
  render,        // evidence, export: "Not a Talvor release pack: {pack}", then the refresh check
  archive,       // zip: an existing directory, then the refresh check
  upload,        // upload: resolved only; the upload words its own errors
};

// How a document's bytes become text: `text` drops invalid byte sequences
// (as read_text does); `strict` refuses a document that is not UTF-8.
enum class Decoding { text, strict };

struct Pack {
  std::filesystem::path given;  // as the command was given it
  std::filesystem::path root;   // resolved, links followed
  std::string name;             // how messages show the pack: the resolved path
  // The base that messages name documents from: the root, or for diff and
  // policy-check the path as given.
  std::filesystem::path named_from;
  bool is_directory = false;
  // The walk and hash of the refresh check, for a purpose that re-seals.
  std::optional<RefreshCheck> refresh;
  // Documents read so far, by member: each is read once.
  struct Read {
    Decoding decoding;
    std::optional<core::Json> doc;
  };
  mutable std::map<std::string, Read, std::less<>> documents;
};

// Opens the pack at path for purpose. Throws core::ValueError with the
// purpose's precondition message, DocumentError for a document past the
// size limit, and the refresh check's "Pack checksums do not match ...".
Pack open_pack(const std::filesystem::path& path, Purpose purpose);

// The document `member` (pack-relative) parsed, or nullptr when absent
// (nothing there, or a directory). Read and parsed once per pack; the
// pointer stays valid while the pack lives. Throws DocumentError: the
// path, and why it cannot be read, is not UTF-8 (strict) or is not JSON.
const core::Json* read_json(const Pack& pack, std::string_view member, Decoding decoding);

// The bytes of member, nullopt when absent; a document that is not JSON
// (the evidence PDF). Throws DocumentError (unreadable) as read_json does.
std::optional<std::string> read_bytes(const Pack& pack, std::string_view member);

// Whether member is a regular file reached without a link.
bool has_document(const Pack& pack, std::string_view member);

// The path messages show for member.
std::string document_path(const Pack& pack, std::string_view member);

// Every JSON document of the scan that exists in the pack, keyed by its
// name (text decoding), taken out of the pack's store. Throws core::ValueError "No Talvor scan files found
// in {pack}" when none exists, and the DocumentError of a document.
core::Json load_pack(const Pack& pack);

// Throws core::ValueError "Pack path must be an existing directory: {pack}"
// unless the pack is one.
void require_directory(const Pack& pack);

}  // namespace talvor::pack
