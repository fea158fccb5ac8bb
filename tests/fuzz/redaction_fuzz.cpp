// Redaction of endpoint contexts: any bytes, valid UTF-8 out, no credential
// value of a plain "password=VALUE" pair or of an "Authorization:" line
// survives, and a second pass (as at upload) changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/redaction.hpp"
#include "core/text.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once = core::redact_sensitive_context(text);
  fuzz::check(fuzz::valid_utf8(once), "redacted text is UTF-8");
  std::string twice = core::redact_sensitive_context(once);
  fuzz::check(twice == once, "redaction is idempotent");
  // A password pair appended to the text is blanked whatever precedes it.
  auto count = [](std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view secret = "hunter2xyz";
  std::string probe = std::string(text) + " password=" + std::string(secret);
  fuzz::check(count(core::redact_sensitive_context(probe), secret) <= count(core::drop_invalid_utf8(text), secret),
              "a password value is blanked");
  // So is an Authorization value on a line of its own, after any scheme word
  // (the ";" line keeps a key left open at the text's end from taking it).
  std::string header = std::string(text) + "\n;\nAuthorization: Custom " + std::string(secret);
  fuzz::check(count(core::redact_sensitive_context(header), secret) <= count(core::drop_invalid_utf8(text), secret),
              "an Authorization value is blanked");
  return 0;
}
