/*
 * Checks container image references against the image reference grammar and rewrites valid ones
 * that syft would misread as source schemes. image_reference_problem first rejects a leading "-"
 * and any white space or control code point, then runs grammar_problem. That function cuts off the
 * digest after "@" and the tag after the last colon past the last slash, then an optional registry
 * before the first slash, and checks each remaining name component. A reference that fails the
 * grammar and whose word before the first colon is a syft scheme gets the scheme message instead
 * of the grammar's. syft_image_source uses the same scheme_word test to decide on its rewrite.
 */
#include "scanner/image_ref.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace talvor::scanner {
namespace {

constexpr std::string_view kPrefix = "Image reference not scanned: ";
// kNameMax bounds the reference once digest and tag are cut off, registry included; kTagMax bounds
// the text after the tag's colon.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTagMax = 128;
constexpr std::size_t kDigestHexMin = 32;

// Words that syft reads before a ":" as the kind of source to scan rather
// than as an image name.
constexpr std::array<std::string_view, 12> kSyftSchemes = {"containerd", "dir",         "docker",      "docker-archive",
                                                           "file",       "oci-archive", "oci-dir",     "oci-registry",
                                                           "podman",     "registry",    "singularity", "snap"};

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool alnum(char c) { return lower_alnum(c) || upper(c); }
bool word_char(char c) { return alnum(c) || c == '_'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [a-z0-9]+ joined by ".", "_", "__" or a run of "-".
bool valid_path_component(std::string_view s) {
  // The first character must be [a-z0-9], and every separator run must be followed by one: "a-b",
  // "a--b" and "a__b" pass, while "a___b", "a-" and "a.-b" fail.
  if (s.empty() || !lower_alnum(s.front())) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (lower_alnum(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (s[i] == '-') {
      while (j < s.size() && s[j] == '-') ++j;
    } else if (s[i] == '_') {
      if (j < s.size() && s[j] == '_') ++j;
    } else if (s[i] != '.') {
      return false;
    }
    if (j >= s.size() || !lower_alnum(s[j])) return false;
    i = j;
  }
  return true;
}

// Letters and digits with inner hyphens.
bool valid_domain_component(std::string_view s) {
  // Upper case is allowed here; an empty piece fails, so valid_host rejects "a..b" or a trailing
  // dot.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '-'; });
}

bool valid_host(std::string_view host) {
  if (host.starts_with('[')) {
    // An IPv6 address in brackets: hexadecimal groups, colons, and a dotted
    // IPv4 tail.
    if (host.size() < 4 || !host.ends_with(']')) return false;
    // Only the brackets, at least one colon and the allowed characters are checked, so "[::1]"
    // passes.
    std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           std::all_of(inner.begin(), inner.end(), [](char c) { return hex_digit(c) || c == ':' || c == '.'; });
  }
  while (true) {
    auto dot = host.find('.');
    if (!valid_domain_component(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool valid_registry(std::string_view registry) {
  // The host ends after "]" for a bracketed address, else at the first colon: "[::1]:5000" gives
  // host "[::1]" and port "5000", and "host:" fails because its port is empty.
  std::size_t host_end = registry.starts_with('[') ? registry.find(']') : registry.find(':');
  if (registry.starts_with('[') && host_end != std::string_view::npos) ++host_end;
  if (host_end == std::string_view::npos || host_end == registry.size()) return valid_host(registry);
  return valid_host(registry.substr(0, host_end)) && registry[host_end] == ':' && digits(registry.substr(host_end + 1));
}

bool valid_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kTagMax && word_char(tag.front()) &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return word_char(c) || c == '.' || c == '-'; });
}

bool valid_digest(std::string_view digest) {
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algorithm = digest.substr(0, colon), hex = digest.substr(colon + 1);
  if (hex.size() < kDigestHexMin || !std::all_of(hex.begin(), hex.end(), hex_digit)) return false;
  // Components [A-Za-z][A-Za-z0-9]* joined by one of + . _ -
  bool component_start = true;
  for (char c : algorithm) {
    if (component_start) {
      if (!upper(c) && !(c >= 'a' && c <= 'z')) return false;
      component_start = false;
    } else if (c == '+' || c == '.' || c == '_' || c == '-') {
      component_start = true;
    } else if (!alnum(c)) {
      return false;
    }
  }
  // An empty algorithm, or one ending in "+", ".", "_" or "-", leaves component_start set and
  // fails; "sha256" with 64 hex digits passes.
  return !component_start;
}

// A first component names a registry when it could not be a repository
// name: it holds a dot or a colon, is localhost, or has upper-case letters.
bool names_registry(std::string_view first) {
  // For "ghcr.io/app" or "localhost:5000/app" the first component is a registry; for
  // "library/nginx" it is checked as a name component.
  return first.find_first_of(".:[") != std::string_view::npos || first == "localhost" ||
         std::any_of(first.begin(), first.end(), upper);
}

bool is_syft_scheme(std::string_view word) {
  const std::string lower = core::ascii_lower(word);
  return std::find(kSyftSchemes.begin(), kSyftSchemes.end(), lower) != kSyftSchemes.end();
}

// The word before the first ":" when no "/" comes before it: what syft
// would try as a source scheme.
std::string_view scheme_word(std::string_view image) {
  auto colon = image.find(':');
  // For "registry:2" the word is "registry"; for "a/b:1" there is none, since a slash comes before
  // the colon.
  if (colon == std::string_view::npos || image.substr(0, colon).find('/') != std::string_view::npos) return {};
  return image.substr(0, colon);
}

// The grammar's verdict, as the reason after the prefix; empty when valid.
std::string_view grammar_problem(std::string_view image) {
  if (image.starts_with('/') || image.starts_with('.') || image.starts_with('~')) {
    return "it is a file path, not an image name.";
  }
  std::string_view rest = image;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    if (!valid_digest(rest.substr(at + 1))) {
      return "the digest is not an algorithm, \":\" and at least 32 hexadecimal digits.";
    }
    rest = rest.substr(0, at);
  }
  auto last_slash = rest.rfind('/');
  // The tag colon is searched only after the last slash, so in "host:5000/app:1" the port stays
  // with the registry and the tag is "1".
  auto tag_colon = rest.find(':', last_slash == std::string_view::npos ? 0 : last_slash + 1);
  if (tag_colon != std::string_view::npos) {
    if (!valid_tag(rest.substr(tag_colon + 1))) {
      return "the tag is not a letter, digit or \"_\" followed by at most 127 of those, \".\" and \"-\".";
    }
    rest = rest.substr(0, tag_colon);
  }
  if (rest.empty()) return "it names no image.";
  if (rest.size() > kNameMax) return "the name is longer than 255 characters.";
  auto first_slash = rest.find('/');
  if (first_slash != std::string_view::npos && names_registry(rest.substr(0, first_slash))) {
    if (!valid_registry(rest.substr(0, first_slash))) return "the registry is not a host name with an optional port.";
    rest.remove_prefix(first_slash + 1);
  }
  while (true) {
    auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (!valid_path_component(component)) {
      if (std::any_of(component.begin(), component.end(), upper)) return "the repository name must be lower case.";
      return "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\".";
    }
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::string> image_reference_problem(std::string_view image) {
  std::string why;
  if (image.starts_with('-')) {
    why = "it begins with \"-\" and would be read as an option.";
  } else {
    for (std::size_t i = 0; i < image.size() && why.empty();) {
      char32_t cp = core::next_code_point(image, i);
      // Rejects C0 controls, DEL and C1 controls, as well as anything core::is_white_space
      // reports; the loop stops at the first such code point.
      if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || core::is_white_space(cp)) {
        why = "it holds white space or a control character.";
      }
    }
  }
  if (why.empty()) {
    std::string_view grammar = grammar_problem(image);
    if (grammar.empty()) return std::nullopt;
    // The scheme message replaces the grammar's only for references that fail the grammar:
    // "dir:/home" fails as a registry with an empty port and is reported as the "dir:" scheme,
    // while "registry:2" passes and returns nullopt above.
    std::string_view scheme = scheme_word(image);
    why = !scheme.empty() && is_syft_scheme(scheme)
              ? "it names the syft source scheme \"" + core::ascii_lower(scheme) + ":\"."
              : std::string(grammar);
  }
  return std::string(kPrefix) + why;
}

std::string syft_image_source(std::string_view image) {
  std::string_view scheme = scheme_word(image);
  // Only a scheme word before the first colon triggers a rewrite; "nginx:1" and "ghcr.io/app" come
  // back unchanged.
  if (scheme.empty() || !is_syft_scheme(scheme)) return std::string(image);
  // name:tag with no registry: docker.io/library is where such a name lives.
  if (image.find('/') == std::string_view::npos) return "docker.io/library/" + std::string(image);
  // host:port/name: syft's own scheme word in front keeps the host a host.
  return "registry:" + std::string(image);
}

}  // namespace talvor::scanner
