/*
 * Resolves the dashboard URL and CLI token for requests and for logins. clean_token trims the
 * token and rejects control bytes so it can go into a header. env_token and env_api_url read the
 * two variables, treating unset as absent and set-but-blank as an error. request_credentials
 * prefers each environment value and reads the auth config only when one value is still missing.
 * login_credentials takes the token from its caller and the URL from the option, the environment
 * or the default, in that order.
 */
#include "upload/credentials.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "upload/auth_config.hpp"

namespace talvor::upload {

std::string clean_token(std::string_view text, std::string_view source) {
  std::string token(core::trim(text));
  // Trimming comes first, so a value of only spaces or newlines counts as no token at all rather
  // than a malformed one.
  if (token.empty()) throw upload::UploadError("No token in " + std::string(source) + ".");
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    // The token goes into an HTTP header: no line breaks or other controls.
    if (b < 0x20 || b == 0x7f) {
      throw upload::UploadError("The token in " + std::string(source) + " is not one line of text.");
    }
  }
  return token;
}

std::optional<std::string> env_token() {
  const char* value = std::getenv(TOKEN_ENV);
  if (!value) return std::nullopt;
  return clean_token(value, std::string(TOKEN_ENV));
}

std::optional<std::string> env_api_url() {
  const char* value = std::getenv(API_URL_ENV);
  if (!value) return std::nullopt;
  std::string url(core::trim(value));
  if (url.empty()) throw upload::UploadError(std::string(API_URL_ENV) + " is set but empty.");
  return url;
}

Credentials request_credentials() {
  Credentials out;
  std::optional<std::string> token = env_token();
  std::optional<std::string> url = env_api_url();
  if (token) out.token_from = Origin::environment;
  if (url) out.api_url_from = Origin::environment;
  // With both variables set the config is never read, so a CI job needs no config file.
  if (!token || !url) {
    std::error_code ec;
    // A token from the environment is never sent to a guessed address: on
    // the default port any local user could be listening.
    if (token && !std::filesystem::exists(config_path(), ec)) {
      throw upload::UploadError(std::string(TOKEN_ENV) + " is set but no API URL is configured: set " + API_URL_ENV +
                                " (or run talvor auth login --api-url URL).");
    }
    // Throws when the config is missing or lacks either value, even when only one of the two is
    // needed here.
    Credentials stored = load_auth_config();
    if (!token) {
      token = std::move(stored.token);
      out.token_from = Origin::auth_config;
    }
    if (!url) {
      url = std::move(stored.api_url);
      out.api_url_from = Origin::auth_config;
    }
  }
  out.api_url = std::move(*url);
  out.token = std::move(*token);
  return out;
}

Credentials login_credentials(std::string token, Origin token_from, const std::optional<std::string>& api_url_option,
                              std::string_view default_url) {
  Credentials out;
  out.token = std::move(token);
  out.token_from = token_from;
  if (api_url_option) {
    out.api_url = *api_url_option;
    out.api_url_from = Origin::option;
  } else if (std::optional<std::string> url = env_api_url()) {
    out.api_url = std::move(*url);
    out.api_url_from = Origin::environment;
  } else {
    // api_url_from keeps its default, Origin::built_in.
    out.api_url = default_url;
  }
  return out;
}

}  // namespace talvor::upload
