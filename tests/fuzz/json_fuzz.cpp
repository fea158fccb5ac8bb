// JSON readers and writers: the strict reader either throws ValueError or
// yields a value whose document form reads back to the same document, and
// whose compact form reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Json value;
  try {
    value = core::parse_json(text);
  } catch (const core::ValueError& e) {
    fuzz::check(std::string_view(e.what()).find('\n') == std::string_view::npos, "one-line error message");
    return 0;
  }
  std::string doc = core::json_document(value);
  fuzz::check(fuzz::valid_utf8(doc) && !doc.empty() && doc.back() == '\n', "document form");
  core::Json back = core::parse_json(doc);
  fuzz::check(core::json_document(back) == doc, "document round trip");
  std::string compact = core::json_compact(value);
  fuzz::check(core::json_document(core::parse_json(compact)) == doc, "compact round trip");
  return 0;
}
