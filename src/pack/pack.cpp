#include "pack/pack.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"

namespace talvor::pack {

namespace fs = std::filesystem;

namespace {

// A command that reads documents refuses a giant one before it hashes the
// pack, instead of after hashing it whole: judged by the size of the open
// file, without reading it. Documents that cannot be opened are left to
// read_json.
void check_document_sizes(const Pack& pack) {
  const core::Fd root = core::open_directory(pack.root.c_str());
  if (!root) return;
  for (const Member& m : LAYOUT) {
    if (!m.path.ends_with(".json")) continue;
    core::InputFile in(root.get(), m.path);
    if (in.is_open() && in.info().size > MAX_DOCUMENT_BYTES) {
      throw DocumentError(DocumentError::Fault::unreadable, document_path(pack, m.path), "larger than 512 MiB");
    }
  }
}

// A directory that holds none of the files a pack is made of is no pack:
// scoring it would report a mistyped path as ready for approval.
bool holds_pack_documents(const Pack& pack) {
  std::error_code ec;
  for (const auto& m : LAYOUT) {
    if ((m.in_manifest || m.path == DIFF) && m.path.ends_with(".json") && fs::exists(pack.root / m.path, ec)) {
      return true;
    }
  }
  return false;
}

core::Json parse_document(const Pack& pack, std::string_view member, const std::string& bytes, Decoding decoding) {
  using Fault = DocumentError::Fault;
  if (decoding == Decoding::strict) {
    if (std::string fault = core::utf8_fault(bytes); !fault.empty()) {
      throw DocumentError(Fault::encoding, document_path(pack, member), fault);
    }
  }
  try {
    return decoding == Decoding::strict ? core::parse_json(bytes) : core::parse_json(core::decode_text(bytes));
  } catch (const core::ValueError& e) {
    throw DocumentError(Fault::syntax, document_path(pack, member), e.what());
  }
}

}  // namespace

void require_directory(const Pack& pack) {
  if (!pack.is_directory) throw core::ValueError("Pack path must be an existing directory: " + pack.name);
}

Pack open_pack(const fs::path& path, Purpose purpose) {
  Pack pack;
  pack.given = path;
  pack.root = core::resolve_path(path);
  pack.name = core::display_path(pack.root);
  const bool as_given = purpose == Purpose::compare || purpose == Purpose::compare_into || purpose == Purpose::score;
  pack.named_from = as_given ? path : pack.root;
  std::error_code ec;
  pack.is_directory = fs::is_directory(pack.root, ec);
  switch (purpose) {
    case Purpose::verify:
    case Purpose::compare:
    case Purpose::upload:
      break;
    case Purpose::seal:
      require_directory(pack);
      break;
    case Purpose::score:
      if (!pack.is_directory) throw core::ValueError("Release pack not found: " + core::display_path(path));
      if (!holds_pack_documents(pack)) {
        throw core::ValueError("Not a Talvor release pack: " + core::display_path(path));
      }
      break;
    case Purpose::compare_into:
      check_document_sizes(pack);
      pack.refresh = check_pack_refresh(pack);
      break;
    case Purpose::render:
      if (!fs::is_regular_file(pack.root / MANIFEST, ec)) {
        throw core::ValueError("Not a Talvor release pack: " + pack.name);
      }
      check_document_sizes(pack);
      pack.refresh = check_pack_refresh(pack);
      break;
    case Purpose::archive:
      require_directory(pack);
      pack.refresh = check_pack_refresh(pack);
      break;
  }
  return pack;
}

std::string document_path(const Pack& pack, std::string_view member) { return document_path(pack.named_from, member); }

const core::Json* read_json(const Pack& pack, std::string_view member, Decoding decoding) {
  auto known = pack.documents.find(member);
  if (known != pack.documents.end() && known->second.decoding == decoding) {
    return known->second.doc ? &*known->second.doc : nullptr;
  }
  Pack::Read read{decoding, std::nullopt};
  if (auto bytes = read_document(pack.root, member, pack.named_from)) {
    read.doc = parse_document(pack, member, *bytes, decoding);
  }
  auto& stored = pack.documents.insert_or_assign(std::string(member), std::move(read)).first->second;
  return stored.doc ? &*stored.doc : nullptr;
}

std::optional<std::string> read_bytes(const Pack& pack, std::string_view member) {
  return read_document(pack.root, member, pack.named_from);
}

bool has_document(const Pack& pack, std::string_view member) {
  core::InputFile in(pack.root.c_str(), member);
  return in.is_open();
}

core::Json load_pack(const Pack& pack) {
  core::Json loaded = core::Json::object();
  // Room made first: growing the map would copy the documents already in it.
  loaded.get_ref<core::Json::object_t&>().reserve(LAYOUT.size());
  for (const Member& m : LAYOUT) {
    if (!m.in_manifest || !m.path.ends_with(".json")) continue;
    if (!read_json(pack, m.path, Decoding::text)) continue;
    // Taken out of the store, not copied: a vulnerability report runs to 100 MB.
    auto read = pack.documents.extract(pack.documents.find(m.path));
    loaded[std::string(m.path)] = std::move(*read.mapped().doc);
  }
  if (loaded.empty()) throw core::ValueError("No Talvor scan files found in " + core::display_path(pack.named_from));
  return loaded;
}

}  // namespace talvor::pack
