#pragma once
// JSON values, the document convention writer, the compact writer and the
// strict and tolerant readers. Every file and body the tool serialises
// itself goes through here; nlohmann's dump() is never used for output.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvor::core {

using Json = nlohmann::ordered_json;

// Document convention: 2-space indent, keys sorted by code point at every
// depth, ASCII-only with lower-case \u escapes, shortest floats, one final
// newline. Non-finite floats are written as the strings "inf"/"-inf"/"nan";
// invalid UTF-8 in strings becomes U+FFFD.
std::string json_document(const Json& value);

// One line with ", " and ": " separators and ASCII escapes. With sort_keys
// false, maps keep their insertion (build) order.
std::string json_compact(const Json& value, bool sort_keys = true);

// Appends text as a JSON string in the document convention: ASCII only,
// lower-case \u escapes, U+FFFD for each byte of an invalid sequence. For
// writers that produce a document straight from their own records.
void append_json_string(std::string& out, std::string_view text);

// Shortest round-trip decimal form of a double, always with a dot or an
// exponent (80.0, 1e+16, 1e-05); inf, -inf and nan for non-finite values.
std::string format_float(double value);

// Null, false, zero, "", [] and {}: what a condition treats as no value.
bool is_falsy(const Json& value);

// Safe member access for outside data (a pack or a tool report may hold any
// shape): never throws, never inserts. `field` is null when `map` is no map
// or lacks the key; `find_field` tells an absent member (nullptr) from a null
// one; `list_field` and `map_field` give an empty list or map unless the
// member has that type; `field_or` gives the fallback only when absent.
const Json& field(const Json& map, std::string_view key);
const Json* find_field(const Json& map, std::string_view key);
const Json& list_field(const Json& map, std::string_view key);
const Json& map_field(const Json& map, std::string_view key);
Json field_or(const Json& map, std::string_view key, const Json& fallback);

// Writes json_document(value) to path atomically, creating missing parents.
void write_json(const std::filesystem::path& path, const Json& value);

// Strict parse of a whole text. Throws ValueError carrying the reader's
// message for invalid JSON, a leading byte order mark, or nesting deeper
// than 1000 levels.
Json parse_json(std::string_view text);

// Reads and parses a file strictly (read_text first). Throws ValueError.
Json load_json_file(const std::filesystem::path& path);

// Tolerant reader: the default for a missing, empty, unreadable or invalid file.
Json read_json_file(const std::filesystem::path& path, const Json& fallback);

}  // namespace talvor::core
