#pragma once
// The one road to the dashboard API: a synchronous JSON request over
// libcurl with the bearer token, certificate verification, no redirects and
// a time-out. Every failure becomes an UploadError with a finished message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {

// Request time-out in seconds. TALVOR_API_TIMEOUT (1 to 3,600 seconds,
// fractions allowed) overrides it, for tests and slow links; any other value
// is an UploadError naming the variable.
inline constexpr double API_TIMEOUT_SECONDS = 60.0;

// At most this much of an answer is read: a server cannot fill the memory.
// An error answer's body is shown cut to API_DETAIL_CHARS characters.
inline constexpr std::size_t API_MAX_ANSWER_BYTES = 1 << 20;
inline constexpr std::size_t API_DETAIL_CHARS = 300;

// `config` is a map with string `api_url` and `token` (the auth config
// serves). The URL is api_url without trailing "/" followed by `path`. A
// body is sent as compact JSON in build order with Content-Type
// application/json. Returns the parsed answer (an empty map for an empty
// body). Throws UploadError:
//   "API request failed ({status}) {path}: {detail}" on an error status,
//   "Could not reach API at {url}: {reason}" when no answer came,
//   and clear messages for an unsupported or unsafe URL (the token goes over
//   plain HTTP only to loopback) and for an answer that is not a JSON map.
core::Json api_request(const core::Json& config, std::string_view method, std::string_view path,
                       const std::optional<core::Json>& body = std::nullopt);

// GET /cli/token/verify with a two-key config; the answer unchanged.
core::Json verify_token(const std::string& api_url, const std::string& token);

// Throws UploadError "Invalid answer from API for /cli/token/verify: ..."
// unless the record names the token: a non-empty `organisation_id` (text or
// number) and `token_prefix` (text), and `scopes`, when present, a list of
// strings. A server that answers anything at all is no proof of a login.
void check_token_record(const core::Json& record);

}  // namespace talvor::upload
