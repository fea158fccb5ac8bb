/*
 * Lower-cases text and classifies code points through the ICU functions that icu() returns, and
 * builds directory slugs from them. to_lower shares one root-locale case map for the whole
 * process, opened on first use. ASCII input takes paths that need no ICU at all.
 */
#include "core/unicode.hpp"

#include <memory>

#include "core/icu.hpp"
#include "core/text.hpp"

namespace talvor::core {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { icu().ucasemap_close(m); }
};

UCaseMap* root_case_map() {
  // Root locale, never the process locale (a Turkish locale lowers I to a dotless i).
  static std::unique_ptr<UCaseMap, CaseMapCloser> map([] {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root locale.
    return icu().ucasemap_open("", 0, &status);
  }());
  return map.get();
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  // The 16 bytes of slack let most texts lower in one call. Lowering can make UTF-8 longer: İ (C4
  // B0) becomes i plus a combining dot, three bytes.
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const IcuApi& api = icu();
  int32_t n = api.ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
  // On overflow n holds the length that is needed, so the second call fits exactly.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = api.ucasemap_utf8ToLower(root_case_map(), out.data(), n, text.data(), static_cast<int32_t>(text.size()),
                                 &status);
  }
  // Any other ICU failure falls back to ASCII-only lowering instead of failing.
  if (U_FAILURE(status)) return ascii_lower(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_letter_or_digit(char32_t cp) {
  // ASCII holds no letters or digits beyond these, and needs no ICU.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return (U_MASK(icu().u_charType(static_cast<UChar32>(cp))) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string slugify(std::string_view text) {
  std::string lowered = to_lower(trim(text));
  std::string out;
  bool pending_hyphen = false;
  // Works on bytes, so each byte of a non-ASCII character joins a hyphen run. Example: "Café 1"
  // becomes "caf-1".
  for (char c : lowered) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      if (pending_hyphen) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      pending_hyphen = true;
    }
  }
  if (pending_hyphen) out += '-';
  std::size_t b = out.find_first_not_of('-');
  // When nothing is kept, as for empty or all-symbol text, the slug is "release".
  if (b == std::string::npos) return "release";
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

}  // namespace talvor::core
