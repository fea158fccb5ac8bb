#pragma once
// Where the dashboard URL and the CLI token come from: an option first, then
// the environment (TALVOR_API_URL, TALVOR_TOKEN), then the auth config. A CI
// job passes the token in the environment, so it is never on a command line
// (readable by other users in /proc) nor written to the runner's disk.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvor::upload {

inline constexpr const char* TOKEN_ENV = "TALVOR_TOKEN";
inline constexpr const char* API_URL_ENV = "TALVOR_API_URL";

// The token without surrounding white space. Throws UploadError naming
// `source` when nothing is left or it is not one line of visible text.
std::string clean_token(std::string_view text, std::string_view source);

// TALVOR_TOKEN cleaned, nullopt when unset; set but empty is an error.
std::optional<std::string> env_token();
// TALVOR_API_URL, nullopt when unset; set but empty is an error.
std::optional<std::string> env_api_url();

// A request configuration (api_url and token) for upload and auth status:
// each value from the environment when set there, otherwise from the auth
// config, which is then required ("Not logged in..."). With TALVOR_TOKEN set
// and neither TALVOR_API_URL nor a config, there is no URL: UploadError
// naming TALVOR_API_URL. Adds "token_from_env": true when the token came
// from the environment.
core::Json request_config();

}  // namespace talvor::upload
