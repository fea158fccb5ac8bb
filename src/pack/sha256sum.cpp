/*
 * Reads and writes file lists in the text form of sha256sum. render_sha256sums writes "digest, two
 * spaces, name" lines and parse_sha256sums takes back exactly that shape, checking each line with
 * is_digest, inside_pack and unlistable_name. sha256sum_list prints checksums.json's entries in
 * the same form, refusing only names outside the pack and bad digests and escaping backslashes and
 * line breaks rather than refusing them.
 */
#include "pack/sha256sum.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"

namespace talvor::pack {
namespace fs = std::filesystem;

namespace {

// Only lower-case hex passes, so a digest of the right length in upper case is refused.
bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Refuses an empty name, one starting with "/", and any with a ".." component, e.g. "a/../b" as
// well as "../b".
bool inside_pack(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::string unlistable_name(std::string_view rel) {
  if (!core::is_valid_utf8(rel)) return "is not UTF-8";
  // Runs after the UTF-8 check, so each byte of 0x80 or more here belongs to a valid multi-byte
  // sequence.
  for (std::size_t i = 0; i < rel.size(); ++i) {
    auto b = static_cast<unsigned char>(rel[i]);
    if (b == '\\') return "holds a backslash";
    if (b == '\n') return "holds a line break";
    if (b < 0x20 || b == 0x7F) return "holds a control character";
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < rel.size() && static_cast<unsigned char>(rel[i + 1]) <= 0x9F) {
      return "holds a control character";
    }
  }
  return {};
}

std::string render_sha256sums(const std::vector<SumsLine>& lines) {
  std::string out;
  std::size_t size = 0;
  // The 3 counts the two separating spaces and the line break: a 64-digit digest with the name
  // "a/b" takes 70 bytes.
  for (const auto& l : lines) size += l.sha256.size() + l.path.size() + 3;
  out.reserve(size);
  for (const auto& l : lines) {
    out += l.sha256;
    out += "  ";
    out += l.path;
    out += '\n';
  }
  return out;
}

std::optional<std::vector<SumsLine>> parse_sha256sums(std::string_view text, std::string& error) {
  std::vector<SumsLine> lines;
  std::size_t n = 0;
  auto bad = [&](const std::string& why) {
    error = "line " + std::to_string(n) + ": " + why;
    return std::nullopt;
  };
  for (std::size_t at = 0; at < text.size();) {
    ++n;
    const std::size_t end = text.find('\n', at);
    // A final line without its line break fails the whole text; an empty text never enters the
    // loop and gives an empty list.
    if (end == std::string_view::npos) return bad("no line break at its end");
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // 67 bytes is the least a line can be: 64 digits, two spaces and one name byte.
    if (line.size() < 67 || line.substr(64, 2) != "  ") return bad("not a digest, two spaces and a name");
    std::string digest(line.substr(0, 64));
    if (!is_digest(digest)) return bad("not a digest in lower-case hex");
    std::string_view path = line.substr(66);
    if (std::string why = unlistable_name(path); !why.empty()) return bad("the name " + why);
    if (!inside_pack(std::string(path)) || path.back() == '/') return bad("not a name inside the pack");
    // Splits on "/" up to and including the part after the last slash, which `<=` lets through; an
    // empty part catches "a//b" and a leading "/".
    for (std::size_t from = 0; from <= path.size();) {
      std::size_t slash = std::min(path.find('/', from), path.size());
      std::string_view part = path.substr(from, slash - from);
      if (part.empty() || part == "." || part == "..") return bad("not a name inside the pack");
      from = slash + 1;
    }
    // A name that is_signed_file refuses ends the parse rather than being skipped.
    if (!is_signed_file(path)) return bad("a signature file is not listed");
    // Each name must sort strictly after the one before under walk_less, which also refuses a name
    // given twice.
    if (!lines.empty() && !core::walk_less(lines.back().path, path)) return bad("names out of order");
    lines.push_back({std::move(digest), std::string(path)});
  }
  return lines;
}

std::string sha256sum_list(const Pack& pack) {
  const core::Json* listing = read_json(pack, CHECKSUMS, Decoding::text);
  if (!listing) throw core::ValueError("No " + std::string(CHECKSUMS) + " found in " + pack.name);
  const core::Json& doc = *listing;
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) {
    throw core::ValueError(std::string(CHECKSUMS) + " has no list of files.");
  }
  std::string out;
  std::size_t n = 0;
  for (const core::Json& entry : doc["files"]) {
    ++n;
    auto bad = [&](const char* why) {
      return core::ValueError(std::string(CHECKSUMS) + " entry " + std::to_string(n) + " " + why + ".");
    };
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) throw bad("has no path");
    const std::string& rel = entry["path"].get_ref<const std::string&>();
    // Only names leaving the pack are refused here; names that unlistable_name would refuse are
    // escaped below instead.
    if (!inside_pack(rel)) throw bad("names a path outside the pack");
    if (!entry.contains("sha256") || !entry["sha256"].is_string() || !is_digest(entry["sha256"].get<std::string>())) {
      throw bad("has no SHA-256 digest in lower-case hex");
    }
    std::string name;
    bool escaped = false;
    // Coreutils escaping: a backslash becomes two backslashes and a line break becomes
    // backslash-n, so the name a\b is written as a\\b.
    for (char c : rel) {
      if (c == '\\') {
        name += "\\\\";
        escaped = true;
      } else if (c == '\n') {
        name += "\\n";
        escaped = true;
      } else {
        name += c;
      }
    }
    // The leading backslash marks only escaped lines, telling sha256sum -c to unescape that name.
    out += (escaped ? "\\" : "") + entry["sha256"].get<std::string>() + "  " + name + "\n";
  }
  return out;
}

}  // namespace talvor::pack
