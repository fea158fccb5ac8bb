// The JUnit writer on any policy results: either refused with a one-line
// error or an XML document that libxml2 reads as well-formed, whatever
// characters the results hold.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "evidence/junit.hpp"
#include "fuzz_common.hpp"
#include "fuzz_json_input.hpp"

namespace {

void ignore_errors(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::optional<core::Json> parsed = fuzz::json_input(data, size);
  if (!parsed) return 0;
  core::Json& input = *parsed;
  std::string xml;
  try {
    xml = evidence::junit_report(input);
  } catch (const core::ValueError& e) {
    fuzz::check(std::string_view(e.what()).find('\n') == std::string_view::npos, "one-line error message");
    return 0;
  }
  xmlSetGenericErrorFunc(nullptr, ignore_errors);
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "policy-results.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  fuzz::check(doc != nullptr, "well-formed XML");
  xmlFreeDoc(doc);
  return 0;
}
