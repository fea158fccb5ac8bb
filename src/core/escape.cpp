/*
 * Rewrites untrusted text for three destinations: terminals, Markdown, and HTML or XML markup. The
 * terminal and Markdown paths share a fast check that returns the text as is. Otherwise they share
 * one UTF-8 walk, where per-destination callbacks handle invalid bytes and code points that must
 * be replaced.
 */
#include "core/escape.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"

namespace talvor::core {
namespace {

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  }
  out += buf;
}

// Any byte of 0x80 or above forces the full walk, because the bidi controls can only be found
// after decoding.
bool needs_work(std::string_view text, bool markdown) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Every hostile character outside ASCII begins with a byte >= 0xC2.
    if ((b < 0x20 && b != '\t') || b == 0x7F || b >= 0x80 || (markdown && b == '<')) return true;
  }
  return false;
}

// Invalid sequences are handed over one byte at a time. special returns true when it has written a
// replacement; otherwise the original bytes are copied.
template <typename Invalid, typename Special>
std::string rewrite(std::string_view text, Invalid invalid, Special special) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      invalid(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (!special(out, cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Covers C0 controls except tab, DEL and C1 controls, bidi embeddings and overrides, and bidi
// isolates.
bool is_hostile_code_point(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape_for_terminal(std::string_view text) {
  if (!needs_work(text, false)) return std::string(text);
  return rewrite(
      text, [](std::string& out, unsigned char b) { append_escape(out, b); },
      [](std::string& out, char32_t cp) {
        if (!is_hostile_code_point(cp)) return false;
        append_escape(out, cp);
        return true;
      });
}

// Invalid bytes become U+FFFD here rather than escapes. Line and paragraph separators are escaped
// as well.
std::string markdown_text(std::string_view text) {
  if (!needs_work(text, true)) return std::string(text);
  return rewrite(
      text, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; },
      [](std::string& out, char32_t cp) {
        if (cp == '<') {
          out += "&lt;";
          return true;
        }
        if (!is_hostile_code_point(cp) && cp != 0x2028 && cp != 0x2029) return false;
        append_escape(out, cp);
        return true;
      });
}

// The fence is one backtick longer than the longest run inside. For example, "a``b" gets "```".
// Padding spaces keep a leading or trailing backtick, or text with spaces at both ends, from
// merging with the fence.
std::string markdown_code(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad =
      !text.empty() &&
      (text.front() == '`' || text.back() == '`' ||
       (text.front() == ' ' && text.back() == ' ' && text.find_first_not_of(' ') != std::string_view::npos));
  const char* space = pad ? " " : "";
  return fence + space + markdown_text(text) + space + fence;
}

// HTML mode copies non-ASCII bytes unchanged, even invalid ones. XML mode replaces invalid bytes
// with U+FFFD and drops U+FFFE and U+FFFF.
std::string markup_text(std::string_view text, Markup mode) {
  const bool xml = mode == Markup::xml;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      std::size_t len = utf8_sequence_length(text, i);
      if (!xml) {
        out.append(text.substr(i, len ? len : 1));
        i += len ? len : 1;
        continue;
      }
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      std::size_t start = i;
      char32_t cp = next_code_point(text, i);
      if (cp != 0xFFFE && cp != 0xFFFF) out.append(text.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += xml ? "&apos;" : "&#x27;";
        break;
      case '\n':
        out += xml ? "&#10;" : "\n";
        break;
      case '\r':
        out += xml ? "&#13;" : "\r";
        break;
      case '\t':
        out += xml ? "&#9;" : "\t";
        break;
      default:
        // XML drops other control bytes below 0x20. HTML keeps them.
        if (!xml || b >= 0x20) out.push_back(c);
    }
  }
  return out;
}

}  // namespace talvor::core
