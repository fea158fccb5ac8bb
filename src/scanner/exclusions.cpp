#include "scanner/exclusions.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/text.hpp"

namespace talvor::scanner {
namespace {

constexpr std::size_t npos = std::string::npos;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// One token of a wildcard pattern, over code points.
struct Token {
  enum Kind { Literal, Any, Star, Set } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // for Set; lo > hi never matches
};

void code_points(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(core::next_code_point(s, i));
    }
  }
}

std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<char32_t> p;
  code_points(pattern, p);
  std::vector<Token> tokens;
  std::size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == '*') {
      if (tokens.empty() || tokens.back().kind != Token::Star) tokens.push_back({Token::Star});
    } else if (c == '?') {
      tokens.push_back({Token::Any});
    } else if (c == '[') {
      std::size_t j = i;
      if (j < n && p[j] == '!') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') ++j;
      if (j >= n) {
        tokens.push_back({Token::Literal, '['});  // unclosed: an ordinary character
        continue;
      }
      Token set{Token::Set};
      std::size_t k = i;
      if (p[k] == '!') {
        set.negated = true;
        ++k;
      }
      while (k < j) {
        if (k + 2 < j && p[k + 1] == '-') {
          set.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(set));
      i = j + 1;
    } else {
      tokens.push_back({Token::Literal, c});
    }
  }
  return tokens;
}

bool token_matches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal:
      return t.ch == c;
    case Token::Any:
    case Token::Star:
      return true;
    case Token::Set: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) {
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
  }
  return false;
}

// A run of tokens between two stars. Its `?` tokens at either end are only
// lengths: the star before takes any run, so the piece's leftmost place is
// the core's leftmost place at least `lead` characters on.
struct Piece {
  std::size_t lead = 0, trail = 0;
  std::vector<Token> core;        // begins and ends with a token other than `?`, or is empty
  bool literal = false;           // the core is literal characters only
  std::vector<std::size_t> fail;  // Knuth-Morris-Pratt table of a literal core
  std::size_t length() const { return lead + core.size() + trail; }
};

Piece make_piece(std::vector<Token>::const_iterator begin, std::vector<Token>::const_iterator end) {
  Piece piece;
  while (begin != end && begin->kind == Token::Any) ++begin, ++piece.lead;
  while (end != begin && (end - 1)->kind == Token::Any) --end, ++piece.trail;
  piece.core.assign(begin, end);
  piece.literal =
      std::all_of(piece.core.begin(), piece.core.end(), [](const Token& t) { return t.kind == Token::Literal; });
  if (piece.literal && !piece.core.empty()) {
    const auto& c = piece.core;
    piece.fail.assign(c.size(), 0);
    for (std::size_t i = 1, k = 0; i < c.size(); ++i) {
      while (k > 0 && c[i].ch != c[k].ch) k = piece.fail[k - 1];
      if (c[i].ch == c[k].ch) ++k;
      piece.fail[i] = k;
    }
  }
  return piece;
}

// Leftmost start of the piece in text[from, to), or npos. A literal core is
// found in time linear in the text; any other in O(text x core) at worst.
std::size_t find_piece(const Piece& piece, const std::vector<char32_t>& text, std::size_t from, std::size_t to) {
  if (to < from || to - from < piece.length()) return npos;
  const std::size_t core_from = from + piece.lead, core_to = to - piece.trail;
  const auto& c = piece.core;
  if (c.empty()) return from;
  std::size_t found = npos;
  if (piece.literal) {
    for (std::size_t i = core_from, k = 0; i < core_to; ++i) {
      while (k > 0 && text[i] != c[k].ch) k = piece.fail[k - 1];
      if (text[i] == c[k].ch) ++k;
      if (k == c.size()) {
        found = i + 1 - c.size();
        break;
      }
    }
  } else {
    for (std::size_t p = core_from; p + c.size() <= core_to && found == npos; ++p) {
      std::size_t k = 0;
      while (k < c.size() && token_matches(c[k], text[p + k])) ++k;
      if (k == c.size()) found = p;
    }
  }
  return found == npos ? npos : found - piece.lead;
}

// A pattern as head (before the first star), the pieces between stars, and
// tail (after the last star); without a star, the head is everything.
struct Wildcard {
  std::vector<Token> head, tail;
  std::vector<Piece> pieces;
  bool has_star = false;
  std::size_t fixed = 0;  // characters the pattern needs at least
};

Wildcard compile(std::string_view pattern) {
  std::vector<Token> tokens = tokenize(pattern);
  Wildcard w;
  auto first = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Token::Star; });
  w.head.assign(tokens.begin(), first);
  w.fixed = w.head.size();
  if (first == tokens.end()) return w;
  w.has_star = true;
  auto last =
      std::find_if(tokens.rbegin(), tokens.rend(), [](const Token& t) { return t.kind == Token::Star; }).base() - 1;
  w.tail.assign(last + 1, tokens.end());
  w.fixed += w.tail.size();
  for (auto it = first; it != last;) {
    auto next = std::find_if(it + 1, last + 1, [](const Token& t) { return t.kind == Token::Star; });
    w.pieces.push_back(make_piece(it + 1, next));
    w.fixed += w.pieces.back().length();
    it = next;
  }
  return w;
}

// Stars match any run, slashes included, so each piece between two stars
// may take its leftmost place after the piece before: no backtracking. Head
// and tail are fixed in length and compared in place first.
bool matches(const Wildcard& w, const std::vector<char32_t>& text) {
  if (text.size() < w.fixed || (!w.has_star && text.size() != w.fixed)) return false;
  for (std::size_t t = 0; t < w.head.size(); ++t) {
    if (!token_matches(w.head[t], text[t])) return false;
  }
  if (!w.has_star) return true;
  const std::size_t tail_at = text.size() - w.tail.size();
  for (std::size_t k = 0; k < w.tail.size(); ++k) {
    if (!token_matches(w.tail[k], text[tail_at + k])) return false;
  }
  std::size_t s = w.head.size();
  for (const Piece& piece : w.pieces) {
    std::size_t found = find_piece(piece, text, s, tail_at);
    if (found == npos) return false;
    s = found + piece.length();
  }
  return true;  // the last star takes what is left
}

// Bytes to trie nodes; each node keeps the first pattern (by index) of
// each shape that ends there.
class ByteTrie {
 public:
  struct Node {
    std::uint32_t whole = kNone;  // a pattern that must end here
    std::uint32_t any = kNone;    // a pattern that may end here, whatever follows
  };
  ByteTrie() : nodes_(1) {}

  Node& add(std::string_view bytes, bool reversed) {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(bytes[reversed ? bytes.size() - 1 - i : i]);
      auto [it, inserted] = edges_.try_emplace(key(at, b), static_cast<std::uint32_t>(nodes_.size()));
      if (inserted) nodes_.emplace_back();
      at = it->second;
    }
    return nodes_[at];
  }
  const Node& root() const { return nodes_[0]; }
  // The node after `b` from `at`, or kNone.
  std::uint32_t step(std::uint32_t at, unsigned char b) const {
    auto it = edges_.find(key(at, b));
    return it == edges_.end() ? kNone : it->second;
  }
  const Node& node(std::uint32_t at) const { return nodes_[at]; }
  bool empty() const { return nodes_.size() == 1 && nodes_[0].whole == kNone && nodes_[0].any == kNone; }

 private:
  static std::uint64_t key(std::uint32_t node, unsigned char b) { return std::uint64_t{node} << 8 | b; }
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

void keep_first(std::uint32_t& slot, std::uint32_t index) { slot = std::min(slot, index); }

bool is_literal(const std::vector<Token>& tokens) {
  return std::all_of(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Token::Literal; });
}

}  // namespace

struct ExclusionGroup::Impl {
  std::vector<std::string> written;
  // Literal names (path == L or below L) and prefixes (path begins with L).
  ByteTrie forward;
  // Suffixes `*L`, reversed: the path ends with L, or L + "/" occurs in it.
  ByteTrie backward;
  struct General {
    std::uint32_t index;
    Wildcard whole, below;  // the pattern, and the pattern + "/**"
  };
  std::vector<General> general;        // in list order
  std::vector<std::uint32_t> indexed;  // indices of the patterns in the tries (for paths that are not UTF-8)

  std::uint32_t first_indexed(std::string_view rel) const;
  bool general_match(const General& g, const std::vector<char32_t>& cps) const {
    return matches(g.whole, cps) || matches(g.below, cps);
  }
};

ExclusionGroup::ExclusionGroup(const std::vector<std::string>& patterns) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.written = patterns;
  for (std::uint32_t index = 0; index < patterns.size(); ++index) {
    std::string_view p = patterns[index];
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;  // only slashes: matches nothing
    // Literal text compares as bytes only when it is valid UTF-8 (the
    // matcher compares decoded code points).
    if (core::is_valid_utf8(p)) {
      std::vector<Token> tokens = tokenize(p);
      const bool star_first = !tokens.empty() && tokens.front().kind == Token::Star;
      const bool star_last = !tokens.empty() && tokens.back().kind == Token::Star;
      const std::size_t stars =
          std::count_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Token::Star; });
      if (stars == 0 && is_literal(tokens)) {
        keep_first(m.forward.add(p, false).whole, index);
        m.indexed.push_back(index);
        continue;
      }
      if (stars == 1 && star_last && is_literal({tokens.begin(), tokens.end() - 1})) {
        keep_first(m.forward.add(p.substr(0, p.find_last_not_of('*') + 1), false).any, index);
        m.indexed.push_back(index);
        continue;
      }
      if (stars == 1 && star_first && tokens.size() > 1 && is_literal({tokens.begin() + 1, tokens.end()})) {
        keep_first(m.backward.add(p.substr(p.find_first_not_of('*')), true).any, index);
        m.indexed.push_back(index);
        continue;
      }
    }
    m.general.push_back({index, compile(p), compile(std::string(p) + "/**")});
  }
}

ExclusionGroup::~ExclusionGroup() = default;
ExclusionGroup::ExclusionGroup(ExclusionGroup&&) noexcept = default;
ExclusionGroup& ExclusionGroup::operator=(ExclusionGroup&&) noexcept = default;

std::uint32_t ExclusionGroup::Impl::first_indexed(std::string_view rel) const {
  std::uint32_t best = kNone;
  if (!forward.empty()) {
    // Prefixes end anywhere; literal names where a component ends.
    keep_first(best, forward.root().any);
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < rel.size(); ++i) {
      at = forward.step(at, static_cast<unsigned char>(rel[i]));
      if (at == kNone) break;
      const ByteTrie::Node& n = forward.node(at);
      keep_first(best, n.any);
      if (i + 1 == rel.size() || rel[i + 1] == '/') keep_first(best, n.whole);
    }
  }
  if (!backward.empty()) {
    // The path's end, then each "/" (the suffix followed by "/**").
    auto walk_back = [&](std::size_t end) {
      std::uint32_t at = 0;
      for (std::size_t i = end; i > 0; --i) {
        at = backward.step(at, static_cast<unsigned char>(rel[i - 1]));
        if (at == kNone) return;
        keep_first(best, backward.node(at).any);
      }
    };
    walk_back(rel.size());
    for (std::size_t slash = rel.find('/'); slash != npos; slash = rel.find('/', slash + 1)) walk_back(slash);
  }
  return best;
}

const std::string* ExclusionGroup::first_match(std::string_view rel) const {
  const Impl& m = *impl_;
  std::uint32_t best = kNone;
  std::vector<char32_t> cps;
  bool decoded = false;
  auto decode = [&] {
    if (!decoded) code_points(rel, cps);
    decoded = true;
  };
  if (core::is_valid_utf8(rel)) {
    best = m.first_indexed(rel);
  } else {
    // Bytes that are not UTF-8 may decode like a pattern's characters:
    // compare the indexed patterns as the general ones are, one by one.
    decode();
    for (std::uint32_t index : m.indexed) {
      if (index >= best) break;
      std::string_view p = m.written[index];
      while (!p.empty() && p.front() == '/') p.remove_prefix(1);
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      if (matches(compile(p), cps) || matches(compile(std::string(p) + "/**"), cps)) best = index;
    }
  }
  for (const auto& g : m.general) {
    if (g.index >= best) break;
    decode();
    if (m.general_match(g, cps)) {
      best = g.index;
      break;
    }
  }
  return best == kNone ? nullptr : &m.written[best];
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::vector<char32_t> cps;
  code_points(text, cps);
  return matches(compile(pattern), cps);
}

}  // namespace talvor::scanner
