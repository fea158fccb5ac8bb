/*
 * Validates, repairs and reads UTF-8 text, and finds white space, line boundaries and code-point
 * cuts in it. utf8_sequence_length is the one validity rule: utf8_fault, is_valid_utf8, both
 * repair functions and the in-place repair inside read_text all walk the text with it, so they
 * agree on which bytes are invalid. read_text reads the raw bytes, drops invalid sequences, then
 * turns CR and CRLF into LF; decode_text applies the same two steps to bytes already in memory.
 * The trim and line functions decode with next_code_point, which expects text that is already
 * valid.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/platform.hpp"

namespace talvor::core {

// Rejects overlong forms (C0, C1, and E0 or F0 with a low second byte), surrogates (ED A0..BF) and
// values past U+10FFFF (F4 90.. and F5..FF) by narrowing the range of the second byte only; i must
// be below text.size(). Example: E0 80 80 returns 0 because E0 needs a second byte of at least
// 0xA0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  unsigned char b = s[i];
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid, and this check comes before any
  // continuation byte is read.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

std::string utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len > 0) {
      i += len;
      continue;
    }
    // Name the reason as a decoder does: a bad lead byte, a cut sequence or
    // a bad continuation byte.
    auto c = static_cast<unsigned char>(bytes[i]);
    // The length the lead byte announces, or 0 for a byte that can start no sequence (80..C1 and
    // F5..FF).
    std::size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    const char* why = "invalid start byte";
    if (want > 0) {
      why = "invalid continuation byte";
      // A sequence whose bytes so far are fine but that the text cuts short.
      bool prefix_ok = true;
      // Only the bytes that are present are checked. Example: E2 82 at the very end has a good
      // prefix and gives "unexpected end of data", while E2 41 gives "invalid continuation byte".
      for (std::size_t k = 1; k < want && i + k < bytes.size(); ++k) {
        auto b = static_cast<unsigned char>(bytes[i + k]);
        unsigned lo = 0x80, hi = 0xBF;
        if (k == 1 && c == 0xE0) lo = 0xA0;
        if (k == 1 && c == 0xED) hi = 0x9F;
        if (k == 1 && c == 0xF0) lo = 0x90;
        if (k == 1 && c == 0xF4) hi = 0x8F;
        if (b < lo || b > hi) prefix_ok = false;
      }
      if (prefix_ok && i + want > bytes.size()) why = "unexpected end of data";
    }
    char buf[128];
    // The position is a byte offset. The byte prints as two hex digits and the offset as at most
    // twenty, so 128 bytes holds the whole message.
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, why);
    return buf;
  }
  return {};
}

// ORs every byte together, so the result has bit 7 set only when some byte is 0x80 or above; empty
// text counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::size_t count_byte(std::string_view text, char byte) {
  std::size_t n = 0, i = 0;
#if defined(__SSE2__)
  // Matches are counted per byte lane (each compare gives -1), and the
  // lanes summed every 255 blocks, before a lane can overflow.
  const __m128i wanted = _mm_set1_epi8(byte), zero = _mm_setzero_si128();
  while (i + 16 <= text.size()) {
    __m128i lanes = zero;
    // Stopping after 255 blocks keeps every lane at 255 or below, the most an unsigned byte holds.
    for (int k = 0; k < 255 && i + 16 <= text.size(); ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, wanted));
    }
    // Summing absolute differences against zero adds the eight lanes of each half into words 0 and
    // 4, each at most 8 × 255 = 2040.
    const __m128i sums = _mm_sad_epu8(lanes, zero);  // one sum per eight lanes
    n += static_cast<std::size_t>(_mm_extract_epi16(sums, 0)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  // Counts the tail of fewer than sixteen bytes, and the whole text where SSE2 is absent.
  for (; i < text.size(); ++i) n += text[i] == byte;
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Whole content of a regular file into data (its storage reused); "" when
// it is not one or cannot be read.
void read_bytes(const std::filesystem::path& path, std::string& data) {
  InputFile file(path.c_str());
  if (!file.is_open()) {
    data.clear();
    return;
  }
  // One byte of headroom: end of file is seen without regrowing (and copying)
  // the buffer. Sized from what it held before, not from empty, so a reused
  // buffer is not filled with zeros only to be read over.
  data.resize(static_cast<std::size_t>(file.info().size) + 1);
  std::size_t got = 0;
  while (true) {
    // When the file yields more than its reported size, the buffer grows by 64 KiB and reading
    // goes on.
    if (got == data.size()) data.resize(data.size() + 65536);
    std::ptrdiff_t r = file.read(data.data() + got, data.size() - got);
    // A read error throws away the bytes already read, so a partly read file is never returned.
    if (r < 0) got = 0;  // unreadable: the empty text
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  data.resize(got);
}

// Drops invalid sequences in place; the text only shrinks.
void drop_invalid_in_place(std::string& text) {
  auto* s = reinterpret_cast<unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  // Most text is ASCII, where nothing moves: skipped sixteen bytes (or
  // eight) at a time.
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) != 0) break;
  }
#endif
  for (std::uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  // w is the write position. It never passes i, because each step writes at most as many bytes as
  // it reads.
  std::size_t w = i;
  while (i < n) {
    if (s[i] < 0x80) {
      s[w++] = s[i++];
      continue;
    }
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // Only the lead byte is dropped; the bytes after it are checked again on their own, so E2 41
      // keeps the 41.
      ++i;
      continue;
    }
    // memmove is used because source and destination overlap whenever the gap w..i is shorter than
    // len.
    if (w != i) std::memmove(s + w, s + i, len);
    w += len;
    i += len;
  }
  text.resize(w);
}

// CRLF and lone CR become LF, in place.
void normalise_newlines(std::string& text) {
  // Text without any CR is left as it is, with nothing copied.
  std::size_t i = text.find('\r');
  if (i == std::string::npos) return;
  std::size_t w = i;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      text[w++] = '\n';
      // Example: "a\r\nb" becomes "a\nb" by skipping the LF, and "a\rb" also becomes "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
}

}  // namespace

// Gives the same result as drop_invalid_in_place, but on a copy. The output never exceeds the
// input, so the reserve avoids any regrowth.
std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // ASCII fast path.
    std::size_t j = i;
    while (j < n && s[j] < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= n) break;
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      ++i;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      // Writes one U+FFFD for each byte it rejects. Example: F0 9F 41 gives two replacement
      // characters and then A, since 9F is then tried as a lead byte and fails.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

// Applies the same two steps as read_text, in the same order.
std::string decode_text(std::string_view bytes) {
  std::string text(bytes);
  drop_invalid_in_place(text);
  normalise_newlines(text);
  return text;
}

std::string read_text(const std::filesystem::path& path) {
  std::string text;
  read_text(path, text);
  return text;
}

// read_bytes resizes text rather than making a new string, so the storage of earlier calls is used
// again.
void read_text(const std::filesystem::path& path, std::string& text) {
  read_bytes(path, text);
  drop_invalid_in_place(text);
  normalise_newlines(text);
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The length comes from the lead byte's top bits alone. A stray continuation byte counts as
  // length 1 and is returned as its own value, and a sequence cut by the end stops with the bits
  // read so far. Example: E2 82 AC gives ((2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  char32_t cp = len == 4 ? (b & 0x07) : len == 3 ? (b & 0x0F) : len == 2 ? (b & 0x1F) : b;
  ++i;
  for (int k = 1; k < len && i < text.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t cp) {
  // Covers tab through carriage return, 1C..1F and space, which is ten of the 29 code points.
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  // No code point from 0x21 to 0x84 is white space, so most characters return here without the
  // list below.
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_left(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    // j is a copy, so i advances only past white space.
    if (!is_white_space(next_code_point(text, j))) break;
    i = j;
  }
  return text.substr(i);
}

std::string_view trim_right(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_code_point(text, j))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_right(trim_left(text)); }

bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  const std::size_t line_start = pos;
  std::size_t i = pos;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t boundary_len = 0;
    // These are the single-byte boundaries; 0x1F is white space but not a boundary.
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary_len = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      boundary_len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      boundary_len = 3;
    }
    if (boundary_len) {
      line = text.substr(line_start, i - line_start);
      pos = i + boundary_len;
      return true;
    }
    ++i;
  }
  // Handles the last line when it has no boundary. A boundary at the very end returns from the
  // loop with pos equal to the size, so the next call returns false and no empty line follows.
  line = text.substr(line_start);
  pos = text.size();
  return true;
}

// Looks for the same boundaries as next_line, except LF, with one search of the whole text per
// pattern.
bool has_boundary_besides_lf(std::string_view text) {
  for (char c : {'\x0B', '\x0C', '\x1C', '\x1D', '\x1E'}) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return text.find("\xC2\x85") != std::string_view::npos || text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  std::string_view line;
  while (next_line(text, pos, line)) lines.push_back(line);
  return lines;
}

std::string_view cut_code_points(std::string_view text, std::size_t max_code_points) {
  // The byte count bounds the code-point count, so a short text is returned without a scan.
  if (text.size() <= max_code_points) return text;  // no more code points than bytes
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counts lead bytes (those not of the form 10xxxxxx) and cuts just before the lead of code
    // point max_code_points + 1. Example: with a limit of 1, C3 A9 21 ("é!") is cut at index 2,
    // leaving "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == max_code_points) return text.substr(0, i);
      ++n;
    }
  }
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; an empty list gives "".
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above are left unchanged, so UTF-8 sequences pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace talvor::core
