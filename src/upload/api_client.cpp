/*
 * Sends one synchronous JSON request to the dashboard API through libcurl, which is loaded at run
 * time and initialised once per process on the first request. api_request joins the credentials'
 * URL with the path and refuses a token with control characters or a scheme other than http/https.
 * Plain http is allowed only to a loopback host. It then sets headers, peer verification, a
 * time-out and no redirects, and reads at most API_MAX_ANSWER_BYTES of the body through collect
 * into an Answer. An error status becomes an UploadError with the decoded, cut body; a success
 * must parse as a JSON object.
 */
#include "upload/api_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "upload/auth_config.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {
namespace {

using upload::UploadError;

// clang-format off
#define TALVOR_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)     \
  X(curl_easy_getinfo)     \
  X(curl_easy_init)        \
  X(curl_easy_perform)     \
  X(curl_easy_setopt)      \
  X(curl_easy_strerror)    \
  X(curl_free)             \
  X(curl_global_init)      \
  X(curl_slist_append)     \
  X(curl_slist_free_all)   \
  X(curl_url)              \
  X(curl_url_cleanup)      \
  X(curl_url_get)          \
  X(curl_url_set)          \
  X(curl_url_strerror)
// clang-format on

struct CurlApi {
  // Each function in the X-macro list becomes a member here, bound by name from the loaded library
  // in libcurl().
  TALVOR_CURL_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

// libcurl, loaded and globally initialised by the first request of the
// process: curl_global_init must precede every other call.
const CurlApi& libcurl() {
  // The function-local static runs the load once. A load or init failure is kept in the result, so
  // every later call throws the same message instead of retrying.
  static const auto loaded = [] {
    auto out = core::load_library<CurlApi>(
        TALVOR_CURL_SONAME, [](core::DynamicLibrary& lib, CurlApi& api) { TALVOR_CURL_FUNCTIONS(TALVOR_DYNLIB_BIND) });
    if (out.error.empty() && out.api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      out.error = "Could not initialise the HTTP client.";
    }
    return out;
  }();
  if (!loaded.error.empty()) throw UploadError(loaded.error);
  return loaded.api;
}

// One overload per handle kind lets unique_ptr own URL handles, easy handles and header lists
// alike.
struct CurlDeleter {
  void operator()(CURL* h) const { libcurl().curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { libcurl().curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { libcurl().curl_slist_free_all(l); }
};

// The whole value must parse as a number: "30s" stops at 's' and is refused, "0.5" is below the
// range, "90.5" is accepted.
double timeout_seconds() {
  const char* value = std::getenv("TALVOR_API_TIMEOUT");
  if (!value || !*value) return API_TIMEOUT_SECONDS;
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  // Below a second a request fails by its own slowness; far above an hour
  // the time-out protects nothing (and 1e300 ms overflows libcurl's long).
  if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds < 1 || seconds > 3600) {
    throw UploadError("TALVOR_API_TIMEOUT must be a number of seconds from 1 to 3600, not '" + std::string(value) +
                      "'.");
  }
  return seconds;
}

// localhost, 127.0.0.0/8, ::1 and the IPv4-mapped loopback; `host` as the
// URL parser returns it (IPv6 literals in brackets).
bool is_loopback_host(std::string host) {
  host = core::ascii_lower(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    // A zone suffix after '%' is dropped before parsing the address.
    if (auto zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Gives an empty string when the part is absent or unreadable; the text libcurl allocated is
// released with curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  const CurlApi& curl = libcurl();
  if (curl.curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl.curl_free(text);
  return out;
}

// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string decode_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // Length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
    // continuation byte or 0xF8 and above gives 0, which is invalid.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Leads C0 and C1 only make overlong two-byte forms; leads above F4 go past U+10FFFF.
    bool ok = len > 0 && i + len <= bytes.size() && !(len == 2 && b < 0xC2) && !(len == 4 && b > 0xF4);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      // E0 needs a second byte of A0 or more (else overlong), and ED one below A0 (else a
      // surrogate). F0 needs 90 or more, and F4 one below 90.
      if (len == 3) ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
      if (len == 4) ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is replaced and scanning resumes at the next byte. A trailing
      // "\xE2\x82" therefore yields two U+FFFD: E2 lacks its third byte, and 82 is a bare
      // continuation byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Answer {
  std::string body;
  bool too_large = false;
};

// Keeps the first API_MAX_ANSWER_BYTES of the body; past them the transfer
// is stopped (a short count makes libcurl end it with a write error).
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& answer = *static_cast<Answer*>(target);
  const std::size_t n = size * count;
  // The body never grows past the limit, so this cannot underflow. With 1,048,000 bytes held, room
  // is 576; from a 1,000-byte chunk those 576 are kept and 0 is returned.
  const std::size_t room = API_MAX_ANSWER_BYTES - answer.body.size();
  if (n > room) {
    answer.body.append(data, room);
    answer.too_large = true;
    return 0;
  }
  answer.body.append(data, n);
  return n;
}

// The error body for a message: decoded, cut to API_DETAIL_CHARS characters.
std::string error_detail(const Answer& answer) {
  std::string text = decode_replacing(answer.body);
  std::string_view cut = core::cut_code_points(text, API_DETAIL_CHARS);
  // The suffix marks the detail as partial, either because it was cut or because the transfer was
  // stopped.
  if (cut.size() == text.size() && !answer.too_large) return text;
  return std::string(cut) + "... (cut)";
}

// Catches CR, LF and the other bytes below 0x20, and DEL; bytes of 0x80 and above pass.
bool has_control_characters(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string user_agent() { return std::string("talvor-cli/") + core::VERSION; }

core::Json api_request(const Credentials& credentials, std::string_view method, std::string_view path,
                       const std::optional<core::Json>& body) {
  const std::string url = strip_trailing_slashes(credentials.api_url) + std::string(path);
  const std::string& token = credentials.token;
  // A token with a line break would smuggle extra header lines.
  if (has_control_characters(token)) throw UploadError("The CLI token contains control characters.");
  const CurlApi& curl = libcurl();

  std::unique_ptr<CURLU, CurlDeleter> parsed(curl.curl_url());
  if (!parsed) throw UploadError("Could not initialise the HTTP client.");
  // Accepting any scheme here lets the check below give its own message instead of a parser error.
  if (CURLUcode rc = curl.curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    throw UploadError("Invalid API URL " + url + ": " + curl.curl_url_strerror(rc));
  }
  const std::string scheme = core::ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  const std::string host = url_part(parsed.get(), CURLUPART_HOST);
  if (scheme != "http" && scheme != "https") {
    throw UploadError("Unsupported API URL scheme in " + url + ": use an https:// URL.");
  }
  const bool loopback = is_loopback_host(host);
  // The check runs before any connection is opened, so the token never leaves in clear text for a
  // remote host.
  if (scheme == "http" && !loopback) {
    throw UploadError("Refusing to send the CLI token over plain HTTP to " + host +
                      ": use an https:// API URL (plain HTTP is allowed only for localhost).");
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl.curl_easy_init());
  if (!handle) throw UploadError("Could not initialise the HTTP client.");
  CURL* h = handle.get();
  // libcurl writes into error_text and reads payload, answer and the parsed URL during
  // curl_easy_perform, so all of them must outlive that call.
  char error_text[CURL_ERROR_SIZE] = {0};
  Answer answer;
  std::string payload;
  const double timeout = timeout_seconds();

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  // On failure the old list stays owned by headers and is freed. On success the returned head may
  // be the pointer already held, so it is released first: resetting to the same pointer would free
  // the list.
  auto add_header = [&headers, &curl](const std::string& line) {
    curl_slist* head = curl.curl_slist_append(headers.get(), line.c_str());
    if (!head) throw UploadError("Could not initialise the HTTP client.");
    (void)headers.release();
    headers.reset(head);
  };
  add_header("Authorization: Bearer " + token);
  add_header("Accept: application/json");
  add_header("User-Agent: " + user_agent());
  if (body) {
    payload = core::json_compact(*body, /*sort_keys=*/false);
    add_header("Content-Type: application/json");
  }
  add_header("Expect:");  // no 100-continue round trip for large bodies

  curl.curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  // Limits transfers to the two schemes accepted above.
  curl.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without redirects, only the URL checked above is ever contacted with the token.
  curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // For example, 1.5 seconds becomes 1500 ms; the 1 to 3600 range keeps the value well inside a
  // long.
  curl.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000.0));
  curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // A loopback API is reached directly, never through a proxy of the environment.
  if (loopback) curl.curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The method is compared case-sensitively, so "get" is refused.
  if (method == "GET") {
    curl.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl.curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is given explicitly, and payload stays alive until the transfer ends because
    // libcurl reads it from this buffer.
    curl.curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    throw UploadError("Unsupported request method " + std::string(method) + ".");
  }

  CURLcode rc = curl.curl_easy_perform(h);
  // A write error caused by collect stopping an oversized answer is not a network failure. The
  // status is checked next, so an oversized error answer still reports its status.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.too_large)) {
    std::string reason = error_text[0] ? error_text : curl.curl_easy_strerror(rc);
    throw UploadError("Could not reach API at " + url + ": " + reason);
  }
  long status = 0;
  curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    throw UploadError("API request failed (" + std::to_string(status) + ") " + std::string(path) + ": " +
                      error_detail(answer));
  }
  // Reached only with a 2xx status; the 1 MiB in the message is API_MAX_ANSWER_BYTES.
  if (answer.too_large) {
    throw UploadError("Invalid answer from API for " + std::string(path) + ": larger than 1 MiB.");
  }
  // A success with no body, such as a 204, reads as an empty map.
  if (answer.body.empty()) return core::Json::object();
  core::Json parsed_answer;
  try {
    parsed_answer = core::parse_json(answer.body);
  } catch (const core::ValueError& e) {
    throw UploadError("Invalid answer from API for " + std::string(path) + ": not valid JSON (" + e.what() + ")");
  }
  if (!parsed_answer.is_object()) {
    throw UploadError("Invalid answer from API for " + std::string(path) + ": expected a JSON object.");
  }
  return parsed_answer;
}

}  // namespace talvor::upload
