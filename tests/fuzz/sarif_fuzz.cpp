// The SARIF writer on any grype report and policy results: the log is one
// JSON document that reads back the same, every result names a rule of its
// own run, and no artifact URI can lead out of the project (no ".."
// component, no absolute path, no scheme).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "evidence/sarif.hpp"
#include "fuzz_common.hpp"
#include "fuzz_json_input.hpp"

namespace {

void check_uri(const std::string& uri) {
  using talvor::fuzz::check;
  check(!uri.empty() && uri.front() != '/' && uri.find(':') == std::string::npos && uri.find('\\') == std::string::npos,
        "relative URI without a scheme");
  std::size_t start = 0;
  while (start <= uri.size()) {
    std::size_t end = uri.find('/', start);
    if (end == std::string::npos) end = uri.size();
    check(uri.substr(start, end - start) != "..", "no .. component");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::optional<core::Json> parsed = fuzz::json_input(data, size);
  if (!parsed) return 0;
  core::Json& input = *parsed;
  evidence::SarifInput sarif;
  if (input.is_object() && input.contains("report")) {
    sarif.report = &input["report"];
    if (input.contains("policy")) sarif.policy = &input["policy"];
  } else {
    sarif.report = &input;
  }
  const core::Json log = evidence::sarif_log(sarif, 64);
  const std::string doc = core::json_document(log);
  fuzz::check(fuzz::valid_utf8(doc), "UTF-8 document");
  fuzz::check(core::json_document(core::parse_json(doc)) == doc, "document round trip");
  const core::Json& run = log["runs"][0];
  const core::Json& rules = run["tool"]["driver"]["rules"];
  fuzz::check(run["results"].size() <= 64, "result limit");
  for (const auto& result : run["results"]) {
    const std::size_t index = result["ruleIndex"].get<std::size_t>();
    fuzz::check(index < rules.size() && rules[index]["id"] == result["ruleId"], "result names its rule");
    for (const auto& location : result["locations"]) {
      check_uri(location["physicalLocation"]["artifactLocation"]["uri"].get<std::string>());
    }
  }
  return 0;
}
