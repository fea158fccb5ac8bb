// YAML loader: any bytes load to a map (possibly empty) without crashing,
// and the loaded value always writes as a valid JSON document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_common.hpp"
#include "scanner/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Json value = scanner::load_yaml_text(text);
  fuzz::check(value.is_object(), "load_yaml_text returns a map");
  std::string doc = core::json_document(value);
  fuzz::check(fuzz::valid_utf8(doc), "document is UTF-8");
  core::Json back = core::parse_json(doc);  // throws (and so crashes) on invalid JSON
  fuzz::check(core::json_document(back) == doc, "document round trip");
  return 0;
}
