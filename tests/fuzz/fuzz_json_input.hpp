#pragma once
// The input of the fuzz targets that take a JSON document: the bytes
// parsed, or nothing when they are not JSON (such inputs test the parser,
// which json_fuzz covers).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace talvor::fuzz {

inline std::optional<core::Json> json_input(const std::uint8_t* data, std::size_t size) {
  try {
    return core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace talvor::fuzz
