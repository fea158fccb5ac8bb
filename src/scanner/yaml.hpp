#pragma once
// YAML 1.1 loading on libyaml's event API with our own composer, resolver
// and constructor: implicit scalar types, anchors, aliases and merge keys.
//
// Values without a JSON form: timestamps and !!binary keep their own text as
// strings; .inf/.nan are stored as double infinity/NaN; integers beyond 64
// bits become doubles; a map key that is not a string becomes its text form
// (80, True, None), and keys with the same text form are one key.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace talvor::scanner {

// Alias expansion budget: a document may expand to at most this many values
// beyond the nodes actually written in it (an alias bomb is refused early).
inline constexpr std::uint64_t YAML_ALIAS_BUDGET = 1'000'000;
// The scalar text a document may expand to through aliases: this many
// bytes, or this many times the file's size when that is more.
inline constexpr std::uint64_t YAML_EXPANSION_MIN_BYTES = std::uint64_t{64} << 20;
inline constexpr std::uint64_t YAML_EXPANSION_FILE_FACTOR = 10;
// Deepest nesting accepted, aliases counted as the nesting they expand to.
inline constexpr std::size_t YAML_MAX_DEPTH = 1000;

// The document's top-level map; an empty map for a parse error, more than
// one document, a non-standard tag, a non-scalar key, an alias budget
// overrun (values or bytes), or a top level that is not a map. Compose's
// own tags are read as compose reads them: `!reset` takes away the entry or
// list item it tags (a key that a merge `<<` brought in included; a value
// with nowhere to be taken from reads as null); `!override` keeps the value
// as written, replacing a merged one; either tag on a key is ignored.
core::Json load_yaml_text(std::string_view text);
core::Json load_yaml(const std::filesystem::path& path);

}  // namespace talvor::scanner
