#include "scanner/patterns.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>

#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace talvor::scanner {
namespace {

using core::Json;

constexpr std::array<std::string_view, 10> ENDPOINT_TERMS = {
    "http://", "https://", "api.",   "telemetry", "sentry", "stripe", "login.microsoftonline.com",
    "auth",    "licence",  "license"};
// Terms that count only on a line that also holds an endpoint marker.
constexpr unsigned CONTEXT_DEPENDENT_TERMS = 0b1110111100;

constexpr std::array<std::string_view, 18> ENDPOINT_MARKERS = {
    "http://", "https://", ".com",  ".net",  ".org",     ".io",       ".local",       ".invalid", "_url",
    "url=",    "endpoint", "_host", "host=", "hostname", "authority", "redirect_uri", "callback", "webhook"};

constexpr std::size_t CONTEXT_MAX_CODE_POINTS = 240;

constexpr std::array<unsigned char, 256> LOWER = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

const core::Regex& variable_reference() {
  static const core::Regex re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\})");
  return re;
}

// Whether term (lower case) starts at s[i], comparing ASCII case-insensitively.
bool term_at(std::string_view s, std::size_t i, std::string_view term) {
  if (s.size() - i < term.size()) return false;
  for (std::size_t k = 0; k < term.size(); ++k) {
    if (LOWER[static_cast<unsigned char>(s[i + k])] != static_cast<unsigned char>(term[k])) return false;
  }
  return true;
}

// One pass over the line, noting which terms occur (bit n = term n). Returns
// false, having looked no further, when the line holds a non-ASCII byte.
bool ascii_terms(std::string_view s, unsigned& found) {
  found = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return false;
    switch (LOWER[c]) {
      case 'h':
        if (term_at(s, i, "http://")) found |= 1u << 0;
        if (term_at(s, i, "https://")) found |= 1u << 1;
        break;
      case 'a':
        if (term_at(s, i, "api.")) found |= 1u << 2;
        if (term_at(s, i, "auth")) found |= 1u << 7;
        break;
      case 't':
        if (term_at(s, i, "telemetry")) found |= 1u << 3;
        break;
      case 's':
        if (term_at(s, i, "sentry")) found |= 1u << 4;
        if (term_at(s, i, "stripe")) found |= 1u << 5;
        break;
      case 'l':
        if (term_at(s, i, "login.microsoftonline.com")) found |= 1u << 6;
        if (term_at(s, i, "licence")) found |= 1u << 8;
        if (term_at(s, i, "license")) found |= 1u << 9;
        break;
      default:
        break;
    }
  }
  return true;
}

unsigned lowered_terms(std::string_view lower) {
  unsigned found = 0;
  for (std::size_t t = 0; t < ENDPOINT_TERMS.size(); ++t) {
    if (lower.find(ENDPOINT_TERMS[t]) != std::string_view::npos) found |= 1u << t;
  }
  return found;
}

// The first term in list order that qualifies on this line, or -1.
// ascii_lowered is the line with A-Z lowered, used as is for an ASCII line;
// other lines are lowered the Unicode way into `lower`.
int endpoint_term(std::string_view line, std::string_view ascii_lowered, std::string& lower) {
  unsigned found;
  std::string_view lowered = ascii_lowered;
  if (ascii_terms(line, found)) {
    if (found == 0) return -1;
  } else {
    lower = core::to_lower(line);
    lowered = lower;
    found = lowered_terms(lowered);
    if (found == 0) return -1;
  }
  int marker = -1;  // unknown until a context-dependent term needs it
  for (unsigned t = 0; t < ENDPOINT_TERMS.size(); ++t) {
    if (!(found & (1u << t))) continue;
    if (!(CONTEXT_DEPENDENT_TERMS & (1u << t))) return static_cast<int>(t);
    if (marker < 0) marker = line_looks_endpoint_related(lowered) ? 1 : 0;
    if (marker == 1) return static_cast<int>(t);
  }
  return -1;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Redaction {
  core::Regex regex;
  // Lower-case text every match must contain; lets ASCII text skip the regex.
  std::string_view literal;
};

}  // namespace

bool line_looks_endpoint_related(std::string_view lower_line) {
  return std::any_of(ENDPOINT_MARKERS.begin(), ENDPOINT_MARKERS.end(),
                     [&](std::string_view m) { return lower_line.find(m) != std::string_view::npos; });
}

std::string redact_sensitive_context(std::string_view text) {
  // Private-key blocks, the nine assignment patterns, then credentials that
  // need no key name: user-info passwords in URLs, HTTP Authorization
  // values, a netrc login's password and well-known token shapes. Each keeps
  // what names the credential and blanks the value with the same marker, so
  // a second pass changes nothing.
  static const std::array<Redaction, 13> redactions = {
      Redaction{core::Regex(R"((?i)(api[_-]?key\s*[:=]\s*)[^\s&]+)"), "key"},
      Redaction{core::Regex(R"((?i)(token\s*[:=]\s*)[^\s&]+)"), "token"},
      Redaction{core::Regex(R"((?i)(access_token\s*[:=]\s*)[^\s&]+)"), "access_token"},
      Redaction{core::Regex(R"((?i)(client_secret\s*[:=]\s*)[^\s&]+)"), "client_secret"},
      Redaction{core::Regex(R"((?i)(secret\s*[:=]\s*)[^\s&]+)"), "secret"},
      Redaction{core::Regex(R"((?i)(password\s*[:=]\s*)[^\s&]+)"), "password"},
      Redaction{core::Regex(R"((?i)(passwd\s*[:=]\s*)[^\s&]+)"), "passwd"},
      Redaction{core::Regex(R"((?i)(dsn\s*[:=]\s*)[^\s&]+)"), "dsn"},
      Redaction{core::Regex(R"((?i)([?&](?:token|access_token|api_key|client_secret|password|secret)=)[^&\s]+)"), "="},
      // scheme://user:PASSWORD@host; anchored at "://" so no run of letters
      // is tried as a scheme from every position.
      Redaction{core::Regex(R"((://[^\s/@:]*:)[^\s/@]+(?=@))"), "://"},
      // Authorization: Bearer VALUE (the scheme word stays), also quoted as
      // in JSON or a curl -H argument.
      Redaction{
          core::Regex(
              R"((?i)(authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token|digest|negotiate|ntlm|apikey|bot)\s+)?)[^\s&"']+)"),
          "authorization"},
      // netrc: login NAME password VALUE
      Redaction{core::Regex(R"((?i)(\blogin\s+[^\s&]+\s+password\s+)[^\s&]+)"), "password"},
      // Token shapes: GitHub, Slack, Stripe live keys, AWS access key ids.
      Redaction{
          core::Regex(
              R"(()(?<![A-Za-z0-9])(?:gh[pos]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|xox[a-z]-[A-Za-z0-9-]{8,}|[rs]k_live_[A-Za-z0-9]{8,}|(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9])))"),
          ""},
  };
  // A private key block: its BEGIN line stays, the key up to its END line
  // (or to the end of the text) goes.
  static const core::Regex private_key(
      R"((-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)(?s:.*?)(-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))");
  std::string out = core::drop_invalid_utf8(text);  // the matcher needs valid UTF-8
  // Keys first: an assignment pattern would otherwise take "-----BEGIN" as
  // a value and leave the key below it unmarked.
  if (out.find("PRIVATE KEY-----") != std::string::npos) {
    out = private_key.replace_all(out, [](std::string_view subject, const core::RegexMatch& m) {
      std::string replaced(m.group(subject, 1));
      replaced += "[REDACTED]";
      replaced += m.group(subject, 2);
      return replaced;
    });
  }
  // Unicode case folding (a Kelvin sign for k, a long s for s) defeats the
  // literal check, so it only applies to ASCII text. Replacements never
  // create a literal that the original text lacked.
  std::string lower = is_ascii(out) ? core::ascii_lower(out) : std::string();
  for (const auto& r : redactions) {
    if (!lower.empty() && lower.find(r.literal) == std::string::npos) continue;
    out = r.regex.replace_all(out, [](std::string_view subject, const core::RegexMatch& m) {
      std::string replaced(m.group(subject, 1));
      replaced += "[REDACTED]";
      return replaced;
    });
  }
  return out;
}

void detect_var_patterns_in(std::string_view text, const std::string& rel, Json& out) {
  // Every match needs "${" and ends at a "}", so nothing after the last "}"
  // can match; cutting there also keeps an unclosed default text from being
  // rescanned to the end of the file at every "${".
  std::size_t first = text.find("${");
  if (first == std::string_view::npos) return;
  std::size_t last_brace = text.rfind('}');
  if (last_brace == std::string_view::npos || last_brace < first) return;
  std::string_view subject = text.substr(0, last_brace + 1);
  const core::Regex& re = variable_reference();
  core::RegexMatch m;
  std::size_t pos = first, counted = 0, line = 1;
  while (re.search(subject, pos, m)) {
    line += static_cast<std::size_t>(std::count(subject.begin() + static_cast<std::ptrdiff_t>(counted),
                                                subject.begin() + static_cast<std::ptrdiff_t>(m.begin), '\n'));
    counted = m.begin;
    out.push_back({{"name", std::string(m.group(subject, 1))},
                   {"source", "variable_pattern"},
                   {"file", rel},
                   {"line", line},
                   {"value_captured", false}});
    pos = m.end;
  }
}

namespace {

// Files are searched a block of whole lines at a time, so what the search
// holds besides the text is about one block, not a copy of the whole file
// and an entry per line.
constexpr std::size_t kEndpointBlock = std::size_t{1} << 20;

// End of the block starting at pos: just after the last line feed within
// kEndpointBlock bytes, else after the first one beyond (a long line stays
// whole), else the end of the text. A line feed always ends a line.
std::size_t block_end(std::string_view text, std::size_t pos) {
  if (text.size() - pos <= kEndpointBlock) return text.size();
  if (const void* nl = ::memrchr(text.data() + pos, '\n', kEndpointBlock)) {
    return static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  const std::size_t from = pos + kEndpointBlock;
  if (const void* nl = ::memchr(text.data() + from, '\n', text.size() - from)) {
    return static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return text.size();
}

// First occurrence of term in lowered at or after `from`, or npos.
std::size_t find_term(std::string_view lowered, std::string_view term, std::size_t from) {
  if (from >= lowered.size()) return std::string_view::npos;
  const void* hit = ::memmem(lowered.data() + from, lowered.size() - from, term.data(), term.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - lowered.data()) : std::string_view::npos;
}

}  // namespace

void detect_endpoints_in(std::string_view text, const std::string& rel, Json& out) {
  // Only a line whose ASCII lower-case form holds a term can qualify: full
  // lower-casing turns no other character into a term's letters (the Kelvin
  // sign gives a "k", which no term has; a dotted capital I gives an "i"
  // followed by a combining dot, and no term ends in "i"). So the terms are
  // looked for in a whole block at once, and only the lines they fall on are
  // examined.
  std::string lowered;  // the block, A-Z lowered; reused
  std::string lower;    // a non-ASCII line, lowered; reused
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = block_end(text, pos);
    const std::string_view block = text.substr(pos, end - pos);
    pos = end;
    lowered.resize(block.size());
    std::transform(block.begin(), block.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(LOWER[static_cast<unsigned char>(c)]); });
    // The next occurrence of each term; terms hold no line boundary, so a
    // hit that starts in a line ends there.
    std::array<std::size_t, ENDPOINT_TERMS.size()> next{};
    for (std::size_t t = 0; t < ENDPOINT_TERMS.size(); ++t) next[t] = find_term(lowered, ENDPOINT_TERMS[t], 0);
    std::size_t nearest = *std::min_element(next.begin(), next.end());
    std::size_t at = 0;
    std::string_view line;
    while (core::next_line(block, at, line)) {
      ++number;
      const std::size_t start = static_cast<std::size_t>(line.data() - block.data());
      const std::size_t stop = start + line.size();
      if (nearest >= stop) continue;
      for (std::size_t t = 0; t < ENDPOINT_TERMS.size(); ++t) {
        if (next[t] < stop) next[t] = find_term(lowered, ENDPOINT_TERMS[t], stop);
      }
      nearest = *std::min_element(next.begin(), next.end());
      int term = endpoint_term(line, std::string_view(lowered).substr(start, line.size()), lower);
      if (term < 0) continue;
      std::string context = redact_sensitive_context(core::trim(line));
      context.resize(core::cut_code_points(context, CONTEXT_MAX_CODE_POINTS).size());
      out.push_back({{"type", "potential endpoint"},
                     {"term", std::string(ENDPOINT_TERMS[static_cast<std::size_t>(term)])},
                     {"file", rel},
                     {"line", number},
                     {"context", std::move(context)}});
    }
  }
}

}  // namespace talvor::scanner
