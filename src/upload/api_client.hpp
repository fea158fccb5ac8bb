#pragma once
// The one road to the dashboard API: a synchronous JSON request over
// libcurl with the bearer token, certificate verification, no redirects and
// a time-out. Every failure becomes an UploadError with a finished message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "upload/credentials.hpp"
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

// "talvor-cli/{version}", the User-Agent of every request.
std::string user_agent();

// The URL is the credentials' api_url without trailing "/" followed by
// `path`. A body is sent as compact JSON in build order with Content-Type
// application/json. Returns the parsed answer (an empty map for an empty
// body). Throws UploadError:
//   "API request failed ({status}) {path}: {detail}" on an error status,
//   "Could not reach API at {url}: {reason}" when no answer came,
//   and clear messages for an unsupported or unsafe URL (the token goes over
//   plain HTTP only to loopback), a token with control characters, and an
//   answer that is not a JSON map.
core::Json api_request(const Credentials& credentials, std::string_view method, std::string_view path,
                       const std::optional<core::Json>& body = std::nullopt);

}  // namespace talvor::upload
