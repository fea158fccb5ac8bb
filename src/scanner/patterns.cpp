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
int endpoint_term(std::string_view line, std::string& lower) {
  unsigned found;
  bool ascii = ascii_terms(line, found);
  if (ascii) {
    if (found == 0) return -1;
    lower.assign(line);
    for (auto& c : lower) c = static_cast<char>(LOWER[static_cast<unsigned char>(c)]);
  } else {
    lower = core::to_lower(line);
    found = lowered_terms(lower);
    if (found == 0) return -1;
  }
  int marker = -1;  // unknown until a context-dependent term needs it
  for (unsigned t = 0; t < ENDPOINT_TERMS.size(); ++t) {
    if (!(found & (1u << t))) continue;
    if (!(CONTEXT_DEPENDENT_TERMS & (1u << t))) return static_cast<int>(t);
    if (marker < 0) marker = line_looks_endpoint_related(lower) ? 1 : 0;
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
  static const std::array<Redaction, 9> redactions = {
      Redaction{core::Regex(R"((?i)(api[_-]?key\s*[:=]\s*)[^\s&]+)"), "key"},
      Redaction{core::Regex(R"((?i)(token\s*[:=]\s*)[^\s&]+)"), "token"},
      Redaction{core::Regex(R"((?i)(access_token\s*[:=]\s*)[^\s&]+)"), "access_token"},
      Redaction{core::Regex(R"((?i)(client_secret\s*[:=]\s*)[^\s&]+)"), "client_secret"},
      Redaction{core::Regex(R"((?i)(secret\s*[:=]\s*)[^\s&]+)"), "secret"},
      Redaction{core::Regex(R"((?i)(password\s*[:=]\s*)[^\s&]+)"), "password"},
      Redaction{core::Regex(R"((?i)(passwd\s*[:=]\s*)[^\s&]+)"), "passwd"},
      Redaction{core::Regex(R"((?i)(dsn\s*[:=]\s*)[^\s&]+)"), "dsn"},
      Redaction{core::Regex(R"((?i)([?&](?:token|access_token|api_key|client_secret|password|secret)=)[^&\s]+)"), "="}};
  std::string out = core::drop_invalid_utf8(text);  // the matcher needs valid UTF-8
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

void detect_endpoints_in(std::string_view text, const std::string& rel, Json& out) {
  // Only a line whose ASCII lower-case form holds a term can qualify: full
  // lower-casing turns no other character into a term's letters (the Kelvin
  // sign gives a "k", which no term has; a dotted capital I gives an "i"
  // followed by a combining dot, and no term ends in "i"). So the terms are
  // first looked for in the whole file at once, and only the lines they fall
  // on are examined.
  std::string lowered(text.size(), '\0');
  std::transform(text.begin(), text.end(), lowered.begin(),
                 [](char c) { return static_cast<char>(LOWER[static_cast<unsigned char>(c)]); });
  std::vector<std::size_t> hits;
  for (std::string_view term : ENDPOINT_TERMS) {
    const char* base = lowered.data();
    const char* end = base + lowered.size();
    for (const char* p = base; p < end;) {
      const void* found = ::memmem(p, static_cast<std::size_t>(end - p), term.data(), term.size());
      if (!found) break;
      p = static_cast<const char*>(found);
      hits.push_back(static_cast<std::size_t>(p - base));
      ++p;
    }
  }
  if (hits.empty()) return;
  std::sort(hits.begin(), hits.end());

  std::string lower;  // reused for every line
  std::size_t number = 0, next = 0;
  for (std::string_view line : core::split_lines(text)) {
    ++number;
    // Terms hold no line boundary, so a hit that starts in a line ends there.
    auto start = static_cast<std::size_t>(line.data() - text.data());
    while (next < hits.size() && hits[next] < start) ++next;
    if (next == hits.size()) break;
    if (hits[next] >= start + line.size()) continue;
    int term = endpoint_term(line, lower);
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

}  // namespace talvor::scanner
