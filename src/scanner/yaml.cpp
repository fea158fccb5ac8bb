#include "scanner/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "core/text_arena.hpp"
#include "core/text_form.hpp"

namespace talvor::scanner {
namespace {

using core::Json;

// Thrown inside the loader for anything that makes the document invalid.
struct Refused {};

enum class Tag : std::uint8_t {
  None,
  NonSpecific,
  Str,
  Int,
  Float,
  Bool,
  Null,
  Timestamp,
  Binary,
  Merge,
  Value,
  Map,
  Seq,
  Set,
  Omap,
  Pairs,
  Reset,    // compose's !reset: the value is reset (and a merged key dropped)
  Override  // compose's !override: the value as written replaces a merged one
};

// Only the standard tags and compose's own two are accepted; anything else
// refuses the document.
Tag tag_of(const yaml_char_t* raw) {
  if (!raw) return Tag::None;
  std::string_view t(reinterpret_cast<const char*>(raw));
  if (t == "!") return Tag::NonSpecific;
  // The two local tags that compose itself defines for its merge rules.
  if (t == "!reset") return Tag::Reset;
  if (t == "!override") return Tag::Override;
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  if (!t.starts_with(prefix)) throw Refused{};
  t.remove_prefix(prefix.size());
  static constexpr std::pair<std::string_view, Tag> table[] = {
      {"str", Tag::Str},       {"int", Tag::Int},     {"float", Tag::Float},
      {"bool", Tag::Bool},     {"null", Tag::Null},   {"timestamp", Tag::Timestamp},
      {"binary", Tag::Binary}, {"merge", Tag::Merge}, {"value", Tag::Value},
      {"map", Tag::Map},       {"seq", Tag::Seq},     {"set", Tag::Set},
      {"omap", Tag::Omap},     {"pairs", Tag::Pairs}};
  for (const auto& [name, tag] : table) {
    if (t == name) return tag;
  }
  throw Refused{};
}

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

struct Node {
  Kind kind = Kind::Scalar;
  Tag tag = Tag::None;
  bool plain = false;     // resolve the scalar's type from its text
  bool closed = false;    // an alias may only name a finished node
  bool anchored = false;  // may be shared, so its value is memoised
  std::uint32_t height = 1;
  std::uint64_t size = 1;            // values after alias expansion
  std::uint64_t bytes = 0;           // scalar text after alias expansion
  std::string_view text;             // held by the composer's arena
  std::vector<std::uint32_t> items;  // a mapping holds key, value, key, value...
};

// ---------------------------------------------------------------------------
// Composer: events to a node graph in which aliases share their target.

class Composer {
 public:
  explicit Composer(std::string_view text)
      : byte_budget_(std::max<std::uint64_t>(YAML_EXPANSION_MIN_BYTES, YAML_EXPANSION_FILE_FACTOR * text.size())) {
    // About one node per eight bytes of YAML: the list rarely grows.
    nodes.reserve(text.size() / 8 + 16);
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // Root node of the single document, nullopt for an empty stream.
  std::optional<std::uint32_t> run() {
    int documents = 0;
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser_, &ev.e)) throw Refused{};
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT:
          return root_;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw Refused{};
          break;
        case YAML_ALIAS_EVENT:
          alias(ev.e.data.alias.anchor);
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.e.data.scalar;
          Node n;
          n.tag = tag_of(s.tag);
          // Compose's tags leave a plain scalar its implicit type.
          n.plain = s.plain_implicit != 0 ||
                    ((n.tag == Tag::Override || n.tag == Tag::Reset) && s.style == YAML_PLAIN_SCALAR_STYLE);
          n.closed = true;
          n.text = text_.store(std::string_view(reinterpret_cast<const char*>(s.value), s.length));
          n.bytes = s.length;
          add(std::move(n), s.anchor);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
          Node n;
          n.kind = seq ? Kind::Sequence : Kind::Mapping;
          n.tag = tag_of(seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag);
          auto id = add(std::move(n), seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor);
          if (open_.size() >= YAML_MAX_DEPTH) throw Refused{};
          open_.push_back(id);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        default:
          break;
      }
    }
  }

  std::vector<Node> nodes;

 private:
  struct Event {
    yaml_event_t e{};
    ~Event() { yaml_event_delete(&e); }
  };

  void attach(std::uint32_t id) {
    if (open_.empty()) {
      root_ = id;
      return;
    }
    Node& parent = nodes[open_.back()];
    // Keys must be scalars: a list or map as a key refuses the document.
    if (parent.kind == Kind::Mapping && parent.items.size() % 2 == 0 && nodes[id].kind != Kind::Scalar) {
      throw Refused{};
    }
    parent.items.push_back(id);
  }

  std::uint32_t add(Node&& n, const yaml_char_t* anchor) {
    auto id = static_cast<std::uint32_t>(nodes.size());
    if (anchor) {
      n.anchored = true;
      // A redefined anchor is allowed; later aliases take the latest node.
      anchors_[reinterpret_cast<const char*>(anchor)] = id;
    }
    nodes.push_back(std::move(n));
    attach(id);
    return id;
  }

  void alias(const yaml_char_t* anchor) {
    auto it = anchors_.find(reinterpret_cast<const char*>(anchor));
    // An undefined alias, or one naming a node still open (a cycle), refuses.
    if (it == anchors_.end() || !nodes[it->second].closed) throw Refused{};
    attach(it->second);
  }

  void close() {
    Node& n = nodes[open_.back()];
    open_.pop_back();
    std::uint32_t height = 0;
    std::uint64_t size = 1, bytes = 0;
    constexpr std::uint64_t cap = std::uint64_t{1} << 62;
    for (auto child : n.items) {
      height = std::max(height, nodes[child].height);
      size = std::min(cap, size + nodes[child].size);
      bytes = std::min(cap, bytes + nodes[child].bytes);
    }
    n.height = height + 1;
    n.size = size;
    n.bytes = bytes;
    n.closed = true;
    // Few values can still be large: a long string repeated by aliases is
    // bounded by the text it expands to.
    if (n.height > YAML_MAX_DEPTH || n.size > YAML_ALIAS_BUDGET + nodes.size() || n.bytes > byte_budget_) {
      throw Refused{};
    }
  }

  const std::uint64_t byte_budget_;
  core::TextArena text_;
  yaml_parser_t parser_{};
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::optional<std::uint32_t> root_;
};

// ---------------------------------------------------------------------------
// Resolver: the implicit types of plain scalars (YAML 1.1).

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(c) || c == '_'; });
}

std::string_view strip_sign(std::string_view s, bool& negative) {
  negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// A base-60 group after the first: [0-5]?[0-9].
bool sexagesimal_group(std::string_view g) {
  if (g.size() == 1) return is_digit(g[0]);
  return g.size() == 2 && g[0] >= '0' && g[0] <= '5' && is_digit(g[1]);
}

// [0-9_]+(:[0-5]?[0-9])+ on an unsigned body; callers check the first digit.
bool sexagesimal_shape(std::string_view b) {
  auto colon = b.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!all_of(b.substr(0, colon), is_digit)) return false;
  std::string_view rest = b.substr(colon + 1);
  while (true) {
    auto next = rest.find(':');
    if (!sexagesimal_group(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

bool int_shape(std::string_view s) {
  bool negative;
  std::string_view b = strip_sign(s, negative);
  if (b.empty()) return false;
  if (b.starts_with("0b")) return b.size() > 2 && all_of(b.substr(2), [](char c) { return c == '0' || c == '1'; });
  if (b.starts_with("0x")) return b.size() > 2 && all_of(b.substr(2), is_hex);
  if (b == "0") return true;
  if (b[0] == '0') return all_of(b.substr(1), [](char c) { return c >= '0' && c <= '7'; });
  if (b[0] < '1' || b[0] > '9') return false;
  if (b.find(':') != std::string_view::npos) return sexagesimal_shape(b);
  return all_of(b, is_digit);
}

bool exponent_ok(std::string_view e) {
  // [eE][-+][0-9]+ or nothing
  if (e.empty()) return true;
  if (e.size() < 3 || (e[0] != 'e' && e[0] != 'E') || (e[1] != '-' && e[1] != '+')) return false;
  return std::all_of(e.begin() + 2, e.end(), is_digit);
}

bool float_shape(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  bool negative;
  std::string_view b = strip_sign(s, negative);
  if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
  if (b.empty()) return false;
  auto dot = b.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view head = b.substr(0, dot), tail = b.substr(dot + 1);
  if (head.empty()) {
    // .5, .5e+3: no sign allowed, a digit right after the dot
    if (b.size() != s.size() || tail.empty() || !is_digit(tail[0])) return false;
  } else if (head.find(':') != std::string_view::npos) {
    // 1:30.5 (base 60, no exponent)
    return is_digit(head[0]) && sexagesimal_shape(head) && all_of(tail, is_digit);
  } else if (!is_digit(head[0]) || !all_of(head, is_digit)) {
    return false;
  }
  auto e = tail.find_first_of("eE");
  std::string_view frac = tail.substr(0, e);
  if (!all_of(frac, is_digit)) return false;
  return e == std::string_view::npos || exponent_ok(tail.substr(e));
}

bool timestamp_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& value) {
  std::size_t start = i;
  value = 0;
  while (i < s.size() && i - start < max && is_digit(s[i])) value = value * 10 + (s[i++] - '0');
  return i - start >= min;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether s has the shape of a YAML 1.1 timestamp; `valid` tells whether it
// also names a real date and time.
bool timestamp_shape(std::string_view s, bool& valid) {
  std::size_t i = 0;
  int year, month, day;
  if (!timestamp_digits(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return false;
  std::size_t month_at = i;
  if (!timestamp_digits(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return false;
  std::size_t day_at = i;
  if (!timestamp_digits(s, i, 1, 2, day)) return false;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  valid = year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
          day <= month_days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (i == s.size()) return day_at - month_at == 3 && i - day_at == 2;  // a date needs two-digit fields
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  int hour, minute, second;
  if (!timestamp_digits(s, i, 1, 2, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!timestamp_digits(s, i, 2, 2, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!timestamp_digits(s, i, 2, 2, second)) return false;
  valid = valid && hour <= 23 && minute <= 59 && second <= 59;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return false;
  ++i;
  int tz_hour, tz_minute = 0;
  if (!timestamp_digits(s, i, 1, 2, tz_hour)) return false;
  if (i < s.size()) {
    if (s[i++] != ':' || !timestamp_digits(s, i, 2, 2, tz_minute) || i != s.size()) return false;
  }
  valid = valid && tz_hour * 60 + tz_minute < 24 * 60;
  return true;
}

bool bool_word(std::string_view s, bool& value) {
  static constexpr std::string_view truths[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view falsehoods[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : truths) {
    if (s == w) return value = true;
  }
  for (auto w : falsehoods) {
    if (s == w) return !(value = false);
  }
  return false;
}

// The tag a plain scalar resolves to, in the resolver order of YAML 1.1:
// bool, float, int, merge, null, timestamp, value; anything else is a string.
Tag resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Tag::Null;
  bool b;
  if (bool_word(s, b)) return Tag::Bool;
  char c = s[0];
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    if (float_shape(s)) return Tag::Float;
    if (int_shape(s)) return Tag::Int;
    bool valid;
    if (is_digit(c) && timestamp_shape(s, valid)) return Tag::Timestamp;
  }
  if (s == "<<") return Tag::Merge;
  if (s == "=") return Tag::Value;
  return Tag::Str;
}

// ---------------------------------------------------------------------------
// Scalar values.

struct Magnitude {
  std::uint64_t value = 0;
  long double approx = 0;  // used once the value no longer fits 64 bits
  bool overflow = false;
};

void push_digits(Magnitude& m, std::uint64_t base, std::uint64_t digit) {
  m.approx = m.approx * static_cast<long double>(base) + static_cast<long double>(digit);
  if (m.overflow) return;
  if (m.value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
    m.overflow = true;
  } else {
    m.value = m.value * base + digit;
  }
}

unsigned digit_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

Json int_json(bool negative, const Magnitude& m) {
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (m.overflow) {
    auto d = static_cast<double>(m.approx);
    return Json(negative ? -d : d);
  }
  if (!negative) return m.value <= int_max ? Json(static_cast<std::int64_t>(m.value)) : Json(m.value);
  if (m.value <= int_max) return Json(-static_cast<std::int64_t>(m.value));
  if (m.value == int_max + 1) return Json(std::numeric_limits<std::int64_t>::min());
  return Json(-static_cast<double>(m.value));
}

// The integer of a scalar with an int shape; nullopt when it names none
// (0b_, 0x_).
std::optional<Json> int_value(std::string_view s) {
  if (!int_shape(s)) return std::nullopt;
  bool negative;
  std::string_view b = strip_sign(s, negative);
  std::string digits;
  for (char c : b) {
    if (c != '_') digits += c;
  }
  Magnitude m;
  std::uint64_t base = 10;
  std::string_view d = digits;
  if (d == "0") return Json(0);
  if (d.starts_with("0b")) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.starts_with("0x")) {
    base = 16;
    d.remove_prefix(2);
  } else if (d[0] == '0') {
    base = 8;
  } else if (d.find(':') != std::string_view::npos) {
    // Base 60: colon-separated decimal groups, the first one unbounded.
    std::uint64_t group = 0;
    std::size_t colon = d.find(':');
    for (char c : d.substr(0, colon)) push_digits(m, 10, digit_value(c));
    for (char c : d.substr(colon + 1)) {
      if (c == ':') {
        push_digits(m, 60, group);
        group = 0;
      } else {
        group = group * 10 + digit_value(c);
      }
    }
    push_digits(m, 60, group);
    return int_json(negative, m);
  }
  if (d.empty()) return std::nullopt;
  for (char c : d) push_digits(m, base, digit_value(c));
  if (m.overflow && base == 10) {
    // Beyond 64 bits: the correctly rounded double of the decimal digits.
    double v = std::strtod(std::string(d).c_str(), nullptr);
    return Json(negative ? -v : v);
  }
  return int_json(negative, m);
}

double parse_decimal(const std::string& text, bool& ok) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  ok = !text.empty() && end == begin + text.size();
  return v;
}

// The float of a scalar: underscores dropped, case ignored, .inf/.nan, base
// 60 summed like the reference (lowest group first). With `strict` the text
// must have a float shape; an explicit !!float takes any decimal number.
std::optional<double> float_value(std::string_view s, bool strict) {
  if (strict && !float_shape(s)) return std::nullopt;
  std::string v;
  for (char c : s) {
    if (c == 'x' || c == 'X' || c == '(') return std::nullopt;  // no hex floats, no nan(...)
    if (c != '_') v += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  }
  bool negative = !v.empty() && v[0] == '-';
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.erase(0, 1);
  double sign = negative ? -1.0 : 1.0;
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  bool ok = true;
  if (v.find(':') != std::string::npos) {
    std::vector<double> parts;
    std::size_t start = 0;
    while (ok) {
      auto colon = v.find(':', start);
      parts.push_back(parse_decimal(v.substr(start, colon - start), ok));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (!ok) return std::nullopt;
    double value = 0, base = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return sign * value;
  }
  double value = parse_decimal(v, ok);
  if (!ok) return std::nullopt;
  return sign * value;
}

// ---------------------------------------------------------------------------
// Constructor: node graph to JSON values, merge keys applied.

// Insertion into an ordered map that keeps a repeated key's first position
// and takes its last value; large maps get a hash index instead of the
// linear search of ordered_json.
class MapBuilder {
 public:
  explicit MapBuilder(Json& out, std::size_t expected = 0) : map_(out.get_ref<Json::object_t&>()) {
    base().reserve(expected);
  }

  bool contains(const std::string& key) { return find(key) != npos; }
  void reserve(std::size_t entries) { base().reserve(entries); }

  void set(const std::string& key, Json value) {
    std::size_t at = find(key);
    if (at != npos) {
      base()[at].second = std::move(value);
      return;
    }
    if (!index_.empty()) index_.emplace(key, map_.size());
    base().emplace_back(key, std::move(value));
    if (index_.empty() && map_.size() > kIndexFrom) {
      for (std::size_t i = 0; i < map_.size(); ++i) index_.emplace(base()[i].first, i);
    }
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Up to this many keys a linear search costs less than building an index
  // (one allocation per key); compose environment blocks stay below it.
  static constexpr std::size_t kIndexFrom = 64;
  using Base = std::vector<std::pair<const std::string, Json>>;
  Base& base() { return static_cast<Base&>(map_); }

  std::size_t find(const std::string& key) {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < map_.size(); ++i) {
      if (base()[i].first == key) return i;
    }
    return npos;
  }

  Json::object_t& map_;
  std::unordered_map<std::string, std::size_t> index_;
};

class Constructor {
 public:
  explicit Constructor(const std::vector<Node>& nodes) : nodes_(nodes) {}

  Json build(std::uint32_t id) {
    const Node& n = nodes_[id];
    if (!n.anchored) return make(n);
    auto it = memo_.find(id);
    if (it == memo_.end()) it = memo_.emplace(id, make(n)).first;
    return it->second;
  }

 private:
  Json make(const Node& n) {
    switch (n.kind) {
      case Kind::Scalar:
        return scalar(n);
      case Kind::Sequence:
        return sequence(n);
      case Kind::Mapping:
        return mapping(n);
    }
    throw Refused{};
  }

  static bool untagged(const Node& n) {
    return n.tag == Tag::None || n.tag == Tag::NonSpecific || n.tag == Tag::Override;
  }

  static Tag effective_tag(const Node& n) {
    if (untagged(n)) return n.plain ? resolve_plain(n.text) : Tag::Str;
    return n.tag;
  }

  static Json scalar(const Node& n) {
    Tag tag = effective_tag(n);
    bool implicit = untagged(n);
    switch (tag) {
      case Tag::Str:
      case Tag::Binary:
        return Json(std::string(n.text));
      case Tag::Null:
      case Tag::Reset:
        return Json(nullptr);
      case Tag::Bool: {
        bool value;
        if (bool_word(n.text, value)) return Json(value);
        std::string lower = core::ascii_lower(n.text);
        if (lower == "yes" || lower == "true" || lower == "on") return Json(true);
        if (lower == "no" || lower == "false" || lower == "off") return Json(false);
        throw Refused{};
      }
      case Tag::Int:
        if (auto v = int_value(n.text)) return *v;
        if (implicit) return Json(std::string(n.text));  // int-shaped but names none: a string
        throw Refused{};
      case Tag::Float:
        if (auto v = float_value(n.text, implicit)) return Json(*v);
        if (implicit) return Json(std::string(n.text));
        throw Refused{};
      case Tag::Timestamp: {
        // Kept as its own text; an invalid date stays a plain string.
        bool valid = false;
        if (implicit || (timestamp_shape(n.text, valid) && valid)) return Json(std::string(n.text));
        throw Refused{};
      }
      default:
        throw Refused{};  // merge or value as a value, collection tags
    }
  }

  Json sequence(const Node& n) {
    Json out = Json::array();
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(n.items.size());
    if (n.tag == Tag::Omap || n.tag == Tag::Pairs) {
      // A list of single-entry maps.
      for (auto id : n.items) {
        const Node& item = nodes_[id];
        if (item.kind != Kind::Mapping || item.items.size() != 2) throw Refused{};
        Json entry = Json::object();
        MapBuilder(entry).set(key_text(item.items[0]), build(item.items[1]));
        list.push_back(std::move(entry));
      }
      return out;
    }
    if (n.tag == Tag::Reset) return out;
    if (!untagged(n) && n.tag != Tag::Seq) throw Refused{};
    // An item tagged !reset is taken out of the list, as compose does.
    for (auto id : n.items) {
      if (nodes_[id].tag != Tag::Reset) list.push_back(build(id));
    }
    return out;
  }

  bool is_merge_key(std::uint32_t id) const { return effective_tag(nodes_[id]) == Tag::Merge; }

  // Map keys become their text form; keys with the same text are one key.
  // A plain "=" is an error as a value but an ordinary key.
  std::string key_text(std::uint32_t id) {
    const Node& n = nodes_[id];
    // Compose reads its own tags on values only: a tagged key is the key itself.
    if (n.tag == Tag::Reset || n.tag == Tag::Override) {
      if (n.kind != Kind::Scalar) throw Refused{};
      Node untagged_key = n;
      untagged_key.tag = Tag::None;
      Json key = scalar(untagged_key);
      return key.is_string() ? key.get<std::string>() : core::text_form(key);
    }
    const Tag tag = effective_tag(n);
    if (tag == Tag::Value || tag == Tag::Str) return std::string(nodes_[id].text);
    Json key = build(id);
    return key.is_string() ? key.get<std::string>() : core::text_form(key);
  }

  // The map a merge key brings in: an alias's shared value itself (merges
  // copy what they take from it), or a map built here into `holder`.
  const Json& merged_map(std::uint32_t id, Json& holder) {
    const Node& n = nodes_[id];
    if (n.kind != Kind::Mapping) throw Refused{};
    const Json* m = &holder;
    if (n.anchored) {
      auto it = memo_.find(id);
      if (it == memo_.end()) it = memo_.emplace(id, make(n)).first;
      m = &it->second;
    } else {
      holder = make(n);
    }
    if (!m->is_object()) throw Refused{};
    return *m;
  }

  Json mapping(const Node& n) {
    bool set = n.tag == Tag::Set;
    if (!set && !untagged(n) && n.tag != Tag::Map && n.tag != Tag::Reset) throw Refused{};
    Json out = Json::object();
    if (n.tag == Tag::Reset) return out;
    MapBuilder builder(out, n.items.size() / 2);
    // Room for the entries of anchored merged maps is made at once: each
    // growth of the map would copy every key so far (its keys are const).
    std::size_t merged_entries = 0;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& v = nodes_[n.items[i + 1]];
      if (is_merge_key(n.items[i]) && v.kind == Kind::Mapping && v.anchored && v.tag != Tag::Reset) {
        Json unused;
        merged_entries += merged_map(n.items[i + 1], unused).size();
      }
    }
    if (merged_entries > 0) builder.reserve(n.items.size() / 2 + merged_entries);
    // Merged entries come first; in a list of maps the earlier map wins a
    // shared key. The mapping's own entries then override, keeping the
    // merged key's position. A merge tagged !reset merges nothing.
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      if (!is_merge_key(n.items[i])) continue;
      std::uint32_t value = n.items[i + 1];
      const Node& v = nodes_[value];
      if (v.tag == Tag::Reset) continue;
      if (v.kind == Kind::Mapping) {
        Json holder;
        const Json& other = merged_map(value, holder);
        for (auto it = other.begin(); it != other.end(); ++it) builder.set(it.key(), it.value());
      } else if (v.kind == Kind::Sequence && (v.tag == Tag::None || v.tag == Tag::NonSpecific || v.tag == Tag::Seq)) {
        Json acc = Json::object();
        MapBuilder acc_builder(acc);
        for (auto item : v.items) {
          if (nodes_[item].tag == Tag::Reset) continue;
          Json holder;
          const Json& other = merged_map(item, holder);
          for (auto it = other.begin(); it != other.end(); ++it) {
            if (!acc_builder.contains(it.key())) acc_builder.set(it.key(), it.value());
          }
        }
        for (auto& [k, val] : acc.items()) builder.set(k, std::move(val));
      } else {
        throw Refused{};
      }
    }
    // An entry tagged !reset takes its key away, a merged one included, as
    // compose does; it holds the key's place until the end in case a later
    // repeat of the key sets it again.
    std::unordered_set<std::string> dropped;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      if (is_merge_key(n.items[i])) continue;
      std::string key = key_text(n.items[i]);
      if (nodes_[n.items[i + 1]].tag == Tag::Reset) {
        builder.set(key, Json(nullptr));
        dropped.insert(std::move(key));
        continue;
      }
      dropped.erase(key);
      builder.set(key, set ? Json(nullptr) : build(n.items[i + 1]));
    }
    if (dropped.empty()) return out;
    Json kept = Json::object();
    for (auto& [k, val] : out.items()) {
      if (!dropped.count(k)) kept.get_ref<Json::object_t&>().emplace_back(k, std::move(val));
    }
    return kept;
  }

  const std::vector<Node>& nodes_;
  std::unordered_map<std::uint32_t, Json> memo_;
};

}  // namespace

Json load_yaml_text(std::string_view text) {
  try {
    Composer composer(text);
    auto root = composer.run();
    if (!root || composer.nodes[*root].kind != Kind::Mapping) return Json::object();
    Json value = Constructor(composer.nodes).build(*root);
    return value.is_object() ? value : Json::object();
  } catch (const Refused&) {
    return Json::object();
  } catch (const std::bad_alloc&) {
    return Json::object();
  }
}

Json load_yaml(const std::filesystem::path& path) { return load_yaml_text(core::read_text(path)); }

}  // namespace talvor::scanner
