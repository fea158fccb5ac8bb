// Base64 decoding of text from a signature bundle: any text is either
// refused or decodes to bytes whose encoding decodes to the same bytes, and
// any bytes survive encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/signature.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (core::base64_decode(text, decoded)) {
    fuzz::check(decoded.size() <= text.size() * 3 / 4 + 3, "decoded size");
    std::string again;
    fuzz::check(core::base64_decode(core::base64_encode(decoded), again) && again == decoded,
                "decoded bytes round trip");
  }
  std::string back;
  fuzz::check(core::base64_decode(core::base64_encode(text), back) && back == text, "encoding round trip");
  return 0;
}
