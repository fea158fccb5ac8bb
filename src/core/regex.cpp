#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <new>
#include <stdexcept>

namespace talvor::core {
namespace {

constexpr std::string_view kSpaceClassBody =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}";

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// Match data is per thread, so one compiled pattern serves every thread; it
// is sized for the most capture groups a pattern may have.
constexpr uint32_t kMaxPairs = 32;

pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(kMaxPairs, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (!holder.data) throw std::bad_alloc();
  return holder.data;
}

}  // namespace

std::string rewrite_pattern(std::string_view pattern, bool caseless) {
  std::string out;
  if (pattern.starts_with("(?i)")) pattern.remove_prefix(4);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 's') {
        if (in_class) {
          out += kSpaceClassBody;
        } else {
          out += '[';
          out += kSpaceClassBody;
          out += ']';
        }
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += '^';
        ++i;
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        out += ']';
        ++i;
      }
      continue;
    }
    if (c == ']' && in_class) {
      in_class = false;
      out += c;
      continue;
    }
    if (caseless && (c == 'i' || c == 'I')) {
      // Dotted and dotless i fold to i in the reference behaviour.
      out += in_class ? "iI\\x{130}\\x{131}" : "[iI\\x{130}\\x{131}]";
      continue;
    }
    out += c;
  }
  return out;
}

std::string_view RegexMatch::group(std::string_view subject, std::size_t n) const {
  if (n == 0) return subject.substr(begin, end - begin);
  if (n > groups.size() || groups[n - 1].first == std::string::npos) return {};
  return subject.substr(groups[n - 1].first, groups[n - 1].second - groups[n - 1].first);
}

Regex::Regex(std::string_view pattern, bool caseless) {
  // A leading (?i) is taken as the caseless option so the i rewrite applies.
  if (pattern.starts_with("(?i)")) caseless = true;
  std::string rewritten = rewrite_pattern(pattern, caseless);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(), options, &errcode,
                                   &erroffset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    throw std::invalid_argument("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buf));
  }
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures >= kMaxPairs) {
    pcre2_code_free(code);
    throw std::invalid_argument("bad pattern " + std::string(pattern) + ": too many groups");
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
  groups_ = captures;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

bool Regex::search(std::string_view subject, std::size_t start, RegexMatch& match) const {
  // Subjects come from read_text (valid UTF-8): the per-call check would
  // re-validate the whole subject each time.
  pcre2_match_data* data = thread_match_data();
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc < 0) return false;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  uint32_t pairs = groups_ + 1;
  match.begin = ov[0];
  match.end = ov[1];
  match.groups.clear();
  for (uint32_t g = 1; g < pairs; ++g) {
    if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET) {
      match.groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
    } else {
      match.groups.emplace_back(std::string::npos, std::string::npos);
    }
  }
  return true;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(std::string_view, const RegexMatch&)>& replace) const {
  std::string out;
  std::size_t pos = 0, copied = 0;
  RegexMatch m;
  while (pos <= subject.size() && search(subject, pos, m)) {
    out.append(subject.substr(copied, m.begin - copied));
    out += replace(subject, m);
    copied = m.end;
    if (m.end == m.begin) {
      // Empty match: step over one code point to avoid looping.
      if (m.end >= subject.size()) break;
      std::size_t next = m.end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject.substr(m.end, next - m.end));
      copied = next;
      pos = next;
    } else {
      pos = m.end;
    }
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace talvor::core
