#include "core/redaction.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "core/regex.hpp"
#include "core/start_filter.hpp"
#include "core/text.hpp"

namespace talvor::core {
namespace {

struct Redaction {
  core::Regex regex;
  // Lower-case texts one of which every match contains; lets ASCII text
  // skip the regex (most endpoint lines hold no credential).
  std::vector<std::string_view> literals;
  // Every match has the literal followed by white space and then ':' or
  // '=' (the key = value patterns), so an occurrence without is no sign.
  bool assignment = false;
};

// The patterns' \s is core::is_white_space; the text here is ASCII.
bool assignment_follows(std::string_view text, std::size_t at) {
  while (at < text.size() && core::is_white_space(static_cast<unsigned char>(text[at]))) ++at;
  return at < text.size() && (text[at] == ':' || text[at] == '=');
}

// Which redactions' literals occur in a lower-case text, found in one pass
// over it rather than one search per literal. A position is looked at
// further only when its first two bytes begin some literal (a bit set of
// byte pairs), or its byte is a one-byte literal.
template <std::size_t N>
class LiteralIndex {
 public:
  explicit LiteralIndex(const std::array<Redaction, N>& redactions) : pairs_(std::make_unique<Pairs>()) {
    std::vector<std::string_view> starts;
    for (std::size_t r = 0; r < N; ++r) {
      for (std::string_view literal : redactions[r].literals) {
        by_first_[byte(literal[0])].push_back({literal, r, redactions[r].assignment});
        if (literal.size() == 1) {
          single_[byte(literal[0])] = true;
        } else {
          pairs_->set(pair(literal[0], literal[1]));
        }
        // Each distinct start takes the filter's groups in turn; those that
        // share one let a few more positions through to the exact test.
        const std::string_view start = literal.substr(0, 3);
        if (std::find(starts.begin(), starts.end(), start) == starts.end()) {
          starts_.add(starts.size() % 8, start);
          starts.push_back(start);
        }
      }
    }
  }

  // Bit r is set when the ASCII text holds a literal of redaction r, in
  // any case (followed by an assignment where the redaction needs one).
  std::uint64_t present(std::string_view text) const {
    std::uint64_t found = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (core::cpu_has_avx2()) i = present_avx2(text, found);
#endif
    for (; i < text.size(); ++i) look_at(text, i, found);
    return found;
  }

 private:
  // The exact test at one position.
  void look_at(std::string_view text, std::size_t i, std::uint64_t& found) const {
    const char c = lower(text[i]);
    const bool pair_starts = i + 1 < text.size() && pairs_->test(pair(c, lower(text[i + 1])));
    if (!pair_starts && !single_[byte(c)]) return;
    for (const Entry& e : by_first_[byte(c)]) {
      if (text.size() - i < e.literal.size() || !lower_equals(text.substr(i, e.literal.size()), e.literal)) continue;
      if (!e.assignment || assignment_follows(text, i + e.literal.size())) {
        found |= std::uint64_t{1} << e.redaction;
      }
    }
  }

#if defined(__x86_64__)
  // The literals' first three bytes looked for 32 positions at a time; only
  // passing positions get the exact test, which a literal's match always
  // passes. The last block ends at the text's end, overlapping the one
  // before. Returns where the blocks end.
  __attribute__((target("avx2"))) std::size_t present_avx2(std::string_view text, std::uint64_t& found) const {
    // Each block reads 34 bytes: three from each of 32 positions.
    if (text.size() < 34) return 0;
    const std::size_t last = text.size() - 34;
    for (std::size_t i = 0, done = 0;; i = std::min(i + 32, last)) {
      std::uint32_t mask = starts_.candidates(text.data() + i);
      if (done > i) mask &= ~0u << (done - i);  // positions the block before has looked at
      for (; mask != 0; mask &= mask - 1) look_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)), found);
      done = i + 32;
      if (i == last) return done;
    }
  }
#endif

  static_assert(N <= 64);
  using Pairs = std::bitset<1 << 16>;
  static unsigned byte(char c) { return static_cast<unsigned char>(c); }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
  static bool lower_equals(std::string_view text, std::string_view literal) {
    for (std::size_t k = 0; k < literal.size(); ++k) {
      if (lower(text[k]) != literal[k]) return false;
    }
    return true;
  }
  static std::size_t pair(char a, char b) { return byte(a) << 8 | byte(b); }

  struct Entry {
    std::string_view literal;
    std::size_t redaction;
    bool assignment;
  };
  std::array<std::vector<Entry>, 256> by_first_;  // by the literal's first byte
  std::unique_ptr<Pairs> pairs_;
  std::array<bool, 256> single_{};
  StartFilter<3> starts_;  // the literals' first three bytes
};

// Authorization: everything after it but a known scheme word. The value
// ends at the quote that opens it (a quoted value, or a header inside a
// quoted string: 'Authorization: Bearer x'; backquotes count), else at the
// line's end; after
// "=" (an assignment) at white space, "&" or a quote, as for the other keys.
// Groups: 2 a quote before the word, 3 one after it, 4 a colon separator,
// 5 a quote opening the value.
std::string authorization_pattern() {
  // Scheme words that may stay in front of the blanked value; any other
  // first word may be part of the credential and goes with it.
  constexpr std::string_view schemes =
      "(?:bearer|basic|token|digest|negotiate|ntlm|apikey|bot|oauth|jwt|key|ssws|dpop|hoba|mutual|vapid|gnap|"
      "scram-sha-(?:1|256)|aws4-hmac-sha256)";
  std::string p = R"((?i)((["'`])?+authorization(["'`])?+\s*+(?:(:)|=)\s*+(["'`])?+(?:)";
  p += schemes;
  p += R"(\s++(?=[^\s"'`]))?))";
  p += R"((?(5)(?:(?!\5)[^\n])+|(?(4)(?(2)(?(3)[^\n]+|(?:(?!\2)[^\n])+)|[^\n]+)|[^\s&"']+)))";
  return p;
}

// Private-key blocks, the nine assignment patterns, then credentials that
// need no key name: user-info passwords in URLs, HTTP Authorization values,
// a netrc login's password, presigned URL signatures and well-known token
// shapes. Each keeps what names the credential and blanks the value with
// the same marker, so a second pass changes nothing.
struct Redactions {
  std::array<Redaction, 15> list = {
      Redaction{core::Regex(R"((?i)(api[_-]?key\s*[:=]\s*)[^\s&]+)"), {"key"}, true},
      Redaction{core::Regex(R"((?i)(token\s*[:=]\s*)[^\s&]+)"), {"token"}, true},
      Redaction{core::Regex(R"((?i)(access_token\s*[:=]\s*)[^\s&]+)"), {"access_token"}, true},
      Redaction{core::Regex(R"((?i)(client_secret\s*[:=]\s*)[^\s&]+)"), {"client_secret"}, true},
      Redaction{core::Regex(R"((?i)(secret\s*[:=]\s*)[^\s&]+)"), {"secret"}, true},
      Redaction{core::Regex(R"((?i)(password\s*[:=]\s*)[^\s&]+)"), {"password"}, true},
      Redaction{core::Regex(R"((?i)(passwd\s*[:=]\s*)[^\s&]+)"), {"passwd"}, true},
      Redaction{core::Regex(R"((?i)(dsn\s*[:=]\s*)[^\s&]+)"), {"dsn"}, true},
      Redaction{core::Regex(R"((?i)([?&](?:token|access_token|api_key|client_secret|password|secret)=)[^&\s]+)"),
                {"token=", "api_key=", "password=", "secret="}},
      // scheme://user:PASSWORD@host; anchored at "://" so no run of letters
      // is tried as a scheme from every position. The password runs to the
      // last "@" before the host (as URL parsers read it), which is followed
      // by no further "@" before the path or the end.
      Redaction{core::Regex(R"((://[^\s/@:]*:)[^\s/]+(?=@[^\s/@]*(?:[\s/]|\z)))"), {"@"}},
      Redaction{core::Regex(authorization_pattern()), {"authorization"}},
      // netrc: login NAME password VALUE
      Redaction{core::Regex(R"((?i)(\blogin\s+[^\s&]+\s+password\s+)[^\s&]+)"), {"login"}},
      // Presigned object-store URLs: the signature is the credential.
      Redaction{core::Regex(R"((?i)(x-amz-signature=)[^&\s]+)"), {"x-amz-signature="}},
      // Token shapes: GitHub, Slack, Stripe live keys, AWS access key ids,
      // GitLab, npm, Google API keys, OpenAI-style keys, JSON Web Tokens.
      Redaction{
          core::Regex(
              R"(()(?<![A-Za-z0-9])(?:gh[pos]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|xox[a-z]-[A-Za-z0-9-]{8,}|[rs]k_live_[A-Za-z0-9]{8,}|(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9])))"),
          {"ghp_", "gho_", "ghs_", "github_pat_", "xox", "k_live_", "akia", "asia"}},
      Redaction{
          core::Regex(
              R"(()(?<![A-Za-z0-9_-])(?:glpat-[A-Za-z0-9_-]{20,}|npm_[A-Za-z0-9]{36}(?![A-Za-z0-9])|AIza[0-9A-Za-z_-]{35}|sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,}|sk-[A-Za-z0-9]{20,}|eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*))"),
          {"glpat-", "npm_", "aiza", "sk-", "eyj"}},
  };
  // A private key block (PEM, OpenSSH, PGP armour): its BEGIN line stays,
  // the key up to its END line (or to the end of the text) goes.
  core::Regex private_key{
      R"((-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)(?s:.*?)(-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))"};
  LiteralIndex<15> index{list};
};

const Redactions& redactions() {
  static const Redactions r;
  return r;
}

constexpr std::string_view kKeyMark = "PRIVATE KEY";

}  // namespace

std::string redact_sensitive_context(std::string_view text) {
  const Redactions& r = redactions();
  const bool ascii = core::is_ascii(text);
  std::string out = ascii ? std::string(text) : core::drop_invalid_utf8(text);  // the matcher needs valid UTF-8
  // Keys first: an assignment pattern would otherwise take "-----BEGIN" as
  // a value and leave the key below it unmarked.
  if (out.find(kKeyMark) != std::string::npos) {
    out = r.private_key.replace_all(out, [](std::string_view subject, const core::RegexMatch& m) {
      std::string replaced(m.group(subject, 1));
      replaced += "[REDACTED]";
      replaced += m.group(subject, 2);
      return replaced;
    });
  }
  // Unicode case folding (a Kelvin sign for k, a long s for s) defeats the
  // literal check, so it only applies to ASCII text. Replacements never
  // create a literal that the original text lacked.
  const std::uint64_t present = ascii ? r.index.present(out) : ~std::uint64_t{0};
  for (std::size_t k = 0; k < r.list.size(); ++k) {
    if (!(present & (std::uint64_t{1} << k))) continue;
    out = r.list[k].regex.replace_all(out, [](std::string_view subject, const core::RegexMatch& m) {
      std::string replaced(m.group(subject, 1));
      replaced += "[REDACTED]";
      return replaced;
    });
  }
  return out;
}

std::string_view redact_sensitive_context(std::string_view text, std::string& scratch) {
  const Redactions& r = redactions();
  // Most endpoint lines are ASCII and hold no credential: they stay as they are.
  if (core::is_ascii(text) && text.find(kKeyMark) == std::string_view::npos && r.index.present(text) == 0) return text;
  scratch = redact_sensitive_context(text);
  return scratch;
}

}  // namespace talvor::core
