// Endpoint lines of runtime text files.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/platform.hpp"
#include "core/redaction.hpp"
#include "core/start_filter.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "scanner/patterns.hpp"

namespace talvor::scanner {
namespace {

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

// Whether term (lower case) starts at s[i], comparing ASCII case-insensitively.
bool term_at(std::string_view s, std::size_t i, std::string_view term) {
  if (s.size() - i < term.size()) return false;
  for (std::size_t k = 0; k < term.size(); ++k) {
    if (LOWER[static_cast<unsigned char>(s[i + k])] != static_cast<unsigned char>(term[k])) return false;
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

// The first term in list order that qualifies on this line, or -1. For an
// ASCII line `found` holds its terms (bit n = term n); other lines are
// lowered the Unicode way into `lower` and searched again.
int endpoint_term(std::string_view line, unsigned found, std::string& lower) {
  const bool lowered = !core::is_ascii(line);
  if (lowered) {
    lower = core::to_lower(line);
    found = lowered_terms(lower);
  }
  if (found == 0) return -1;
  int marker = -1;  // unknown until a context-dependent term needs it
  for (unsigned t = 0; t < ENDPOINT_TERMS.size(); ++t) {
    if (!(found & (1u << t))) continue;
    if (!(CONTEXT_DEPENDENT_TERMS & (1u << t))) return static_cast<int>(t);
    if (marker < 0) {
      if (!lowered) {
        lower.assign(line);
        for (char& c : lower) c = static_cast<char>(LOWER[static_cast<unsigned char>(c)]);
      }
      marker = line_looks_endpoint_related(lower) ? 1 : 0;
    }
    if (marker == 1) return static_cast<int>(t);
  }
  return -1;
}

// The terms' distinct first four bytes, 0x20 set in each, as both filters
// below take them.
struct TermWords {
  std::array<std::array<char, 4>, ENDPOINT_TERMS.size()> words{};
  std::size_t count = 0;
};

constexpr TermWords kTermWords = [] {
  TermWords t;
  for (std::string_view term : ENDPOINT_TERMS) {
    std::array<char, 4> w{};
    for (std::size_t k = 0; k < 4; ++k) w[k] = static_cast<char>(term[k] | 0x20);
    bool seen = false;
    for (std::size_t j = 0; j < t.count; ++j) seen = seen || t.words[j] == w;
    if (!seen) t.words[t.count++] = w;
  }
  return t;
}();

// Where a term may start. Every term is at least four bytes long, and its
// first four, with 0x20 set in each byte (which lowers ASCII letters and
// leaves the term's other characters as they are), are one of a handful of
// words. Each position's word is hashed into a bit set that holds those
// words' bits: one multiply and one look-up per byte, no branch but on the
// rare hit. A hit is then checked exactly.
class TermFilter {
 public:
  TermFilter() : bits_(std::make_unique<std::array<std::uint64_t, kWords>>()) {
    bits_->fill(0);
    for (std::size_t w = 0; w < kTermWords.count; ++w) {
      const std::size_t h = slot(word(kTermWords.words[w].data()));
      (*bits_)[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }

  bool may_start(const char* p) const {
    const std::size_t h = slot(word(p));
    return ((*bits_)[h >> 6] >> (h & 63)) & 1;
  }

 private:
  static constexpr unsigned kBits = 20;
  static constexpr std::size_t kWords = (std::size_t{1} << kBits) / 64;

  static std::uint32_t word(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w | 0x20202020u;
  }
  static std::size_t slot(std::uint32_t w) { return (w * 0x9E3779B1u) >> (32 - kBits); }

  std::unique_ptr<std::array<std::uint64_t, kWords>> bits_;
};

const TermFilter& term_filter() {
  static const TermFilter filter;
  return filter;
}

// The term that starts at text[i], or -1. (No two terms start alike.)
int term_starting_at(std::string_view text, std::size_t i) {
  for (std::size_t t = 0; t < ENDPOINT_TERMS.size(); ++t) {
    if (term_at(text, i, ENDPOINT_TERMS[t])) return static_cast<int>(t);
  }
  return -1;
}

struct Hit {
  std::size_t at;
  unsigned term;
};

// Hits are gathered a batch at a time, so that a text full of terms is
// not held twice over as a list of hits.
constexpr std::size_t kHitBatch = 4096;

// A hit at i when a term starts there; true when the batch is full.
bool check_hit(std::string_view text, std::size_t i, std::vector<Hit>& hits) {
  if (int term = term_starting_at(text, i); term >= 0) {
    hits.push_back({i, static_cast<unsigned>(term)});
    return hits.size() == kHitBatch;
  }
  return false;
}

#if defined(__x86_64__)
// The terms' words, one to a group: the filter passes exactly the positions
// whose four bytes, 0x20 set in each, are one of them.
constexpr core::StartFilter<4> kTermStarts = [] {
  core::StartFilter<4> f;
  for (std::size_t w = 0; w < kTermWords.count; ++w) {
    f.add(w % 8, std::string_view(kTermWords.words[w].data(), 4));
  }
  return f;
}();
static_assert(kTermWords.count <= 8, "more words than groups: the filter would pass more than they");

// The filter 32 positions at a time; passing positions are checked
// exactly, in order.
__attribute__((target("avx2"))) std::size_t find_terms_avx2(std::string_view text, std::size_t from,
                                                            std::vector<Hit>& hits) {
  const char* data = text.data();
  std::size_t i = from;
  // Each block reads 35 bytes: four from each of 32 positions.
  for (; i + 35 <= text.size(); i += 32) {
    for (std::uint32_t mask = kTermStarts.candidates(data + i); mask != 0; mask &= mask - 1) {
      const std::size_t at_hit = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (check_hit(text, at_hit, hits)) return at_hit + 1;
    }
  }
  return i;
}
#endif

// From `from` on: the terms in the text and where they start, in order, up
// to a batch of them. Returns where the search stopped.
std::size_t find_terms(std::string_view text, std::size_t from, std::vector<Hit>& hits) {
  hits.clear();
  if (text.size() < 4) return text.size();
#if defined(__x86_64__)
  if (core::cpu_has_avx2()) {
    from = find_terms_avx2(text, from, hits);
    if (hits.size() == kHitBatch) return from;
  }
#endif
  const TermFilter& filter = term_filter();
  const std::size_t last = text.size() - 4;
  for (std::size_t i = from; i <= last; ++i) {
    if (filter.may_start(text.data() + i) && check_hit(text, i, hits)) return i + 1;
  }
  return text.size();
}

struct LineExaminer {
  std::string_view file;
  Records& out;
  std::string lower;    // reused
  std::string scratch;  // reused

  // `found`: the terms of the line as the hits tell them, which is all of
  // them when the line is ASCII.
  void operator()(std::string_view line, std::size_t number, unsigned found) {
    const int term = endpoint_term(line, found, lower);
    if (term < 0) return;
    const std::string_view context = core::redact_sensitive_context(core::trim(line), scratch);
    out.endpoints.push_back({.term = ENDPOINT_TERMS[static_cast<std::size_t>(term)],
                             .file = file,
                             .context = out.text.store(core::cut_code_points(context, CONTEXT_MAX_CODE_POINTS)),
                             .line = number});
  }
};

}  // namespace

bool line_looks_endpoint_related(std::string_view lower_line) {
  return std::any_of(ENDPOINT_MARKERS.begin(), ENDPOINT_MARKERS.end(),
                     [&](std::string_view m) { return lower_line.find(m) != std::string_view::npos; });
}

void detect_endpoints_in(std::string_view text, std::string_view file, Records& out) {
  // Only a line whose ASCII lower-case form holds a term can qualify: full
  // lower-casing turns no other character into a term's letters (the Kelvin
  // sign gives a "k", which no term has; a dotted capital I gives an "i"
  // followed by a combining dot, and no term ends in "i"). So the terms are
  // found in the text first, and only the lines they fall on are examined.
  // Terms hold no line boundary: a term lies in one line.
  thread_local std::vector<Hit> hits;
  LineExaminer examine{file, out, {}};
  const bool other_boundaries = core::has_boundary_besides_lf(text);
  std::size_t number = 0;   // the line last counted
  std::size_t counted = 0;  // where the next line starts
  std::string_view line;
  for (std::size_t from = 0; from < text.size();) {
    from = find_terms(text, from, hits);
    for (auto hit = hits.begin(); hit != hits.end();) {
      if (hit->at < counted) {  // on a line already examined
        ++hit;
        continue;
      }
      std::size_t start, end;
      if (other_boundaries) {
        // Rare: lines are split as core::next_line splits them.
        do {
          core::next_line(text, counted, line);
          ++number;
        } while (static_cast<std::size_t>(line.data() - text.data()) + line.size() <= hit->at && counted < text.size());
        start = static_cast<std::size_t>(line.data() - text.data());
        end = start + line.size();
      } else {
        // Lines end at LF only: the line feeds up to the hit are counted,
        // and its line is walked back over once.
        start = hit->at;
        while (start > counted && text[start - 1] != '\n') --start;
        number += 1 + core::count_byte(text.substr(counted, start - counted), '\n');
        const void* after = std::memchr(text.data() + hit->at, '\n', text.size() - hit->at);
        end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - text.data()) : text.size();
        counted = end + 1;
      }
      unsigned found = 0;
      for (; hit != hits.end() && hit->at < end; ++hit) found |= 1u << hit->term;
      examine(text.substr(start, end - start), number, found);
    }
  }
  if (hits.capacity() > kHitBatch) std::vector<Hit>().swap(hits);
}

}  // namespace talvor::scanner
