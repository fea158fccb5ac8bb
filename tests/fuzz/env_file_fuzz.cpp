// Example environment files: records name valid variables, at lines that
// exist, and never carry the value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_common.hpp"
#include "scanner/compose.hpp"
#include "scanner/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  // Decoded as files are read, so the records are checked against the text the scanner sees.
  std::string text = core::decode_text(std::string_view(reinterpret_cast<const char*>(data), size));
  scanner::Records parsed = scanner::parse_env_text(text, "app/.env.example");
  core::Json records = scanner::to_json(parsed.env_vars);
  // Every record's line number must fall between 1 and this count, and each record must sit on a
  // later line than the one before it.
  std::size_t lines = core::split_lines(text).size();
  std::size_t last = 0;
  for (const auto& r : records) {
    fuzz::check(r["name"].is_string() && scanner::is_variable_name(r["name"].get<std::string>()), "variable name");
    std::size_t line = r["line"].get<std::size_t>();
    fuzz::check(line >= 1 && line <= lines && line > last, "line numbers ascend within the file");
    last = line;
    // The record must say value_captured false and carry no value key at all.
    fuzz::check(r["value_captured"] == false && !r.contains("value"), "no value recorded");
  }
  // The result is discarded; only the conversion must not crash or throw.
  core::json_document(records);
  return 0;
}
