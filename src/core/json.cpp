/*
 * Turns Json values into text by hand and parses text into them. json_document, json_compact and
 * write_json walk the value with write_indented or write_compact. Both recurse into containers,
 * visit object members through ObjectItems, and end in write_scalar and write_string, whose
 * escaping keeps every byte ASCII. write_json passes a drain, so the buffer goes to the streamed
 * atomic write about every megabyte. Reading first runs nesting_too_deep, so the recursive parser
 * stays bounded, and turns parser exceptions into ValueError with the bracketed id stripped.
 */
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace talvor::core {
namespace {

// Compared against the count of opening brackets outside strings in nesting_too_deep; it matches
// the 1000 in parse_json's message.
constexpr int kMaxDepth = 1000;
constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  // Only 0x20..0x7E can be true, so control bytes, DEL and every byte from 0x80 leave the fast
  // path.
  for (unsigned c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The end of the run of plain bytes from i: sixteen bytes at a time where
// the processor can compare them side by side.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // Only whole 16-byte blocks are loaded, so no read passes the end; a tail of up to 15 bytes goes
  // to the scalar loop below.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes from 0x80 compare below the space too.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // The lowest set bit of the mask is the first special byte in the block: a mask of 0b1000
    // means byte i+3.
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && PLAIN[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII are copied whole.
    const std::size_t run = plain_run_end(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // Stops when the run reached the end, since s[i] would then be past the string.
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Below 0x80 this can only be a control byte or DEL: plain bytes were taken by the run above.
    if (c < 0x80) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_u_escape(out, c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i;
    char32_t cp = next_code_point(s, j);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  out += '"';
}

using Item = std::pair<const std::string*, const Json*>;

// The members of an object as (key, value) pointers, sorted by key when
// asked. Small objects, every record among them, need no heap allocation.
class ObjectItems {
 public:
  // Up to 16 members use the inline array, and larger objects switch items_ to the vector. The
  // pointers refer into value, so they are valid only while value lives unchanged.
  ObjectItems(const Json& value, bool sort_keys) : size_(value.size()) {
    if (size_ > small_.size()) {
      large_.resize(size_);
      items_ = large_.data();
    }
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it) items_[i++] = {&it.key(), &it.value()};
    // std::string compares bytes as unsigned, which for UTF-8 keys is code point order.
    if (sort_keys) std::sort(begin(), end(), [](const Item& a, const Item& b) { return *a.first < *b.first; });
  }
  // A copy's items_ would still point into the source's inline array, so copying is disabled.
  ObjectItems(const ObjectItems&) = delete;
  ObjectItems& operator=(const ObjectItems&) = delete;
  Item* begin() { return items_; }
  Item* end() { return items_ + size_; }

 private:
  std::array<Item, 16> small_;
  std::vector<Item> large_;
  Item* items_ = small_.data();
  std::size_t size_;
};

template <typename T>
void append_number(std::string& out, T n) {
  // 24 bytes hold any int64 or uint64: at most 20 digits plus a sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Binary values and any type not listed are written as null.
void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_number(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_number(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // Non-finite floats have no JSON form, so their format_float text is written as a string,
      // e.g. "inf" in quotes.
      if (std::isfinite(d)) {
        out += format_float(d);
      } else {
        write_string(out, format_float(d));
      }
      break;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    default:
      out += "null";
  }
}

// A document written to a file leaves the buffer in chunks of about this
// size: a large document never sits in memory whole.
constexpr std::size_t kChunk = 1 << 20;
using Drain = std::function<void(std::string&)>;

// Uses two spaces per level and puts each member on its own line, writing empty containers as {}
// or []. Keys are always sorted here. With a drain, the buffer is handed on after any member that
// leaves it at kChunk bytes or more. Chunks therefore end between members and may exceed kChunk by
// the last member written.
void write_indented(std::string& out, const Json& value, int depth, const Drain* drain = nullptr) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, child] : ObjectItems(value, true)) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
      write_string(out, *key);
      out += ": ";
      write_indented(out, *child, depth + 1, drain);
      if (drain && out.size() >= kChunk) (*drain)(out);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& child : value) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
      write_indented(out, child, depth + 1, drain);
      if (drain && out.size() >= kChunk) (*drain)(out);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

// Same walk without newlines and without a drain, so the whole text is built in memory.
void write_compact(std::string& out, const Json& value, bool sort_keys) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, child] : ObjectItems(value, sort_keys)) {
      if (!first) out += ", ";
      first = false;
      write_string(out, *key);
      out += ": ";
      write_compact(out, *child, sort_keys);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& child : value) {
      if (!first) out += ", ";
      first = false;
      write_compact(out, child, sort_keys);
    }
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

// Cheap pre-scan so that absurdly deep documents are refused before the
// recursive parser and writers could exhaust the stack.
bool nesting_too_deep(std::string_view text) {
  // Counts only brackets outside strings; a backslash skips the byte after it, so an escaped quote
  // does not end the string. Depth may go below zero on malformed input, which the parser then
  // rejects. 1001 opening brackets in a row return true.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Removes the library's bracketed exception id; a message without "] " is kept whole.
std::string reader_message(const std::exception& e) {
  std::string msg = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

}  // namespace

// Starts from the shortest scientific text of to_chars and reads its digits and exponent.
// Exponents from -4 to 15 are spelled out; others stay scientific with a signed exponent of at
// least two digits. For example 8e+01 gives 80.0 and 1.5e-05 stays 1.5e-05.
std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+07" or "5e-324".
  bool negative = sci[0] == '-';
  std::size_t start = negative ? 1 : 0;
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = start; i < epos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string out = negative ? "-" : "";
  // -5 + 1 is -4: 0.0001 is spelled out, 0.00001 is not.
  if (exponent >= -5 + 1 && exponent < 16) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // With fewer digits than integer places, zeros fill the rest and ".0" marks a float: 1.2e+03
      // gives 1200.0.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // Otherwise the dot goes inside the digits: 1.2345e+02 gives 123.45.
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // For a negative exponent, -exponent-1 zeros follow "0.": 1.5e-03 gives 0.0015.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int mag = exponent < 0 ? -exponent : exponent;
    // Exponents below ten get a leading zero, so 1e-05 keeps 05 while 1e+16 and 5e-324 need none.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// Builds the whole document in memory; write_json is the path that streams to a file.
std::string json_document(const Json& value) {
  std::string out;
  write_indented(out, value, 0);
  out += '\n';
  return out;
}

std::string json_compact(const Json& value, bool sort_keys) {
  std::string out;
  write_compact(out, value, sort_keys);
  return out;
}

// Numbers compare as double, so 0, 0u and -0.0 are all falsy; arrays and objects are falsy when
// empty().
bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    default:
      return value.empty();
  }
}

const Json* find_field(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const Json& field(const Json& map, std::string_view key) {
  // The result refers to a function-local static when absent, so it stays valid after the call.
  static const Json null_value;
  const Json* value = find_field(map, key);
  return value ? *value : null_value;
}

const Json& list_field(const Json& map, std::string_view key) {
  static const Json empty = Json::array();
  const Json& value = field(map, key);
  return value.is_array() ? value : empty;
}

const Json& map_field(const Json& map, std::string_view key) {
  static const Json empty = Json::object();
  const Json& value = field(map, key);
  return value.is_object() ? value : empty;
}

// Returns a copy; a member that is present but null comes back as null, not as fallback.
Json field_or(const Json& map, std::string_view key, const Json& fallback) {
  const Json* value = find_field(map, key);
  return value ? *value : fallback;
}

void write_json(const std::filesystem::path& path, const Json& value) {
  write_file_atomic_streamed(path, [&](const std::function<void(std::string_view)>& write) {
    std::string out;
    // Reserved a quarter above kChunk, so filling up to a drain rarely reallocates. Each drain
    // hands the text on and clears it, and the rest plus the final newline goes in one last write.
    out.reserve(kChunk + kChunk / 4);
    const Drain drain = [&](std::string& buffer) {
      write(buffer);
      buffer.clear();
    };
    write_indented(out, value, 0, &drain);
    out += '\n';
    write(out);
  });
}

Json parse_json(std::string_view text) {
  // A leading UTF-8 byte order mark is refused rather than skipped.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // Runs before the parser, so the recursive parser never sees input nested deeper than kMaxDepth.
  if (nesting_too_deep(text)) throw ValueError("JSON nesting is deeper than 1000 levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw ValueError(reader_message(e));
  }
}

Json load_json_file(const std::filesystem::path& path) { return parse_json(read_text(path)); }

Json read_json_file(const std::filesystem::path& path, const Json& fallback) {
  std::error_code ec;
  // A missing file sets ec and an empty one has size 0; both give the fallback. Only ValueError is
  // caught below, so other exception types still propagate.
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return fallback;
  try {
    return parse_json(read_text(path));
  } catch (const ValueError&) {
    return fallback;
  }
}

}  // namespace talvor::core
