// SHA256SUMS as a received pack holds it, and the signature and bundle text
// beside it: the parser either refuses with a one-line reason or yields
// lines that write back to the very same bytes, every name one a signature
// can list; those lines go through the signed statement's JSON unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/signature.hpp"
#include "fuzz_common.hpp"
#include "pack/attestation.hpp"
#include "pack/layout.hpp"
#include "pack/sha256sum.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  core::base64_decode(text, decoded);  // SHA256SUMS.sig and the bundle's fields: no crash, whatever they hold

  std::string error;
  auto lines = pack::parse_sha256sums(text, error);
  if (!lines) {
    fuzz::check(!error.empty() && error.find('\n') == std::string::npos, "one-line reason");
    return 0;
  }
  fuzz::check(pack::render_sha256sums(*lines) == text, "lines write back to the same bytes");
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& line = (*lines)[i];
    fuzz::check(pack::unlistable_name(line.path).empty(), "listable name");
    fuzz::check(pack::is_signed_file(line.path), "no signature file listed");
    fuzz::check(line.path.front() != '/' && line.path.back() != '/', "relative name");
    for (std::size_t from = 0; from <= line.path.size();) {
      std::size_t slash = std::min(line.path.find('/', from), line.path.size());
      std::string_view part = std::string_view(line.path).substr(from, slash - from);
      fuzz::check(!part.empty() && part != "." && part != "..", "name inside the pack");
      from = slash + 1;
    }
    fuzz::check(i == 0 || core::walk_less((*lines)[i - 1].path, line.path), "walk order");
  }
  const std::string payload = core::json_compact(pack::release_statement(*lines, core::Json::object()));
  fuzz::check(fuzz::valid_utf8(payload), "statement is UTF-8");
  const core::Json back = core::parse_json(payload);
  const core::Json& subjects = back["subject"];
  fuzz::check(subjects.size() == lines->size(), "one subject per line");
  for (std::size_t i = 0; i < lines->size(); ++i) {
    fuzz::check(subjects[i]["name"] == (*lines)[i].path, "subject name round trip");
    fuzz::check(subjects[i]["digest"]["sha256"] == (*lines)[i].sha256, "subject digest round trip");
  }
  const std::string pae = pack::dsse_pae(pack::IN_TOTO_PAYLOAD_TYPE, payload);
  fuzz::check(pae.size() > payload.size() && pae.ends_with(payload), "encoding ends with the payload");
  return 0;
}
