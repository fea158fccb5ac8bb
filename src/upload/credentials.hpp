#pragma once
// Where the dashboard URL and the CLI token come from: an option first, then
// the environment (TALVOR_API_URL, TALVOR_TOKEN), then the auth config. A CI
// job passes the token in the environment, so it is never on a command line
// (readable by other users in /proc) nor written to the runner's disk.
#include <optional>
#include <string>
#include <string_view>

namespace talvor::upload {

inline constexpr const char* TOKEN_ENV = "TALVOR_TOKEN";
inline constexpr const char* API_URL_ENV = "TALVOR_API_URL";

// Where one credential came from.
enum class Origin { option, standard_input, environment, auth_config, built_in };

// What a request to the dashboard needs. Once built, both values are
// strings: nothing downstream checks their shape again. The token goes only
// into the Authorization header and the auth config; nothing prints it.
struct Credentials {
  std::string api_url;  // as given; a request drops trailing "/"
  Origin api_url_from = Origin::built_in;
  std::string token;
  Origin token_from = Origin::built_in;
};

// The token without surrounding white space. Throws UploadError naming
// `source` when nothing is left or it is not one line of visible text.
std::string clean_token(std::string_view text, std::string_view source);

// TALVOR_TOKEN cleaned, nullopt when unset; set but empty is an error.
std::optional<std::string> env_token();
// TALVOR_API_URL, nullopt when unset; set but empty is an error.
std::optional<std::string> env_api_url();

// The credentials of upload and auth status: each value from the
// environment when set there, otherwise from the auth config, which is then
// required ("Not logged in..."). With TALVOR_TOKEN set and neither
// TALVOR_API_URL nor a config, there is no URL: UploadError naming
// TALVOR_API_URL.
Credentials request_credentials();

// The credentials auth login verifies: `token` from where the command read
// it, the URL from the option when given, else TALVOR_API_URL, else
// `default_url`.
Credentials login_credentials(std::string token, Origin token_from, const std::optional<std::string>& api_url_option,
                              std::string_view default_url);

}  // namespace talvor::upload
