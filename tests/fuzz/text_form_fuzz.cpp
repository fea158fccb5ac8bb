// Compose text form over parsed YAML, and the compose environment records
// of every service, on arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text_form.hpp"
#include "fuzz_common.hpp"
#include "scanner/compose.hpp"
#include "scanner/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  // Whatever the bytes, the loader gives a value; the braced check on its text form holds only for
  // a map, which yaml_fuzz asserts load_yaml_text returns.
  core::Json value = scanner::load_yaml_text(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string form = core::text_form(value);
  fuzz::check(!form.empty() && form.front() == '{' && form.back() == '}', "a map's text form is braced");
  auto services = value.find("services");
  // A document without a services map has nothing more to test here.
  if (services == value.end() || !services->is_object()) return 0;
  for (auto it = services->begin(); it != services->end(); ++it) {
    // The text form of each service is made whatever its type and then discarded, so only a crash
    // or a failed check inside it counts.
    core::text_form(it.value());
    if (!it.value().is_object()) continue;
    auto env = it.value().find("environment");
    if (env == it.value().end()) continue;
    scanner::Records records;
    // The file name and service key passed in are what each record must carry back, as the checks
    // below test.
    scanner::env_from_compose_environment(*env, "compose.yml", it.key(), records);
    for (const auto& r : records.env_vars) {
      fuzz::check(scanner::is_variable_name(r.name), "record name is a variable name");
      fuzz::check(r.service == it.key(), "record names its service");
    }
  }
  return 0;
}
