#include "upload/auth_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {
namespace fs = std::filesystem;

namespace {

// The ways to log in that keep the token off the command line, where other
// users can read it.
constexpr const char* kLoginHint =
    "Run: talvor auth login --with-token --api-url URL (the token on standard input), or set TALVOR_TOKEN.";
const std::string kNotLoggedIn = std::string("Not logged in. ") + kLoginHint;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path find_config_dir() {
  if (const char* dir = std::getenv("TALVOR_CONFIG_DIR")) {
    // An empty value means the current working directory.
    return *dir ? fs::path(dir) : fs::current_path();
  }
  return home_dir() / ".config" / "talvor";
}

// Another user who can replace the file, or write into its directory, could
// point uploads (and the token) at a server of their choosing, as ssh
// reasons about its own files.
void check_ownership(const fs::path& path, const char* what) {
  std::string problem = core::ownership_problem(path);
  if (!problem.empty()) {
    throw upload::UploadError(std::string("Refusing to use ") + what + " " + path.string() + ": it is " + problem +
                              ".");
  }
}

// The token is as good as a password: a config that others may read, or
// that another user made, is refused before it is read.
void check_privacy(const fs::path& path) {
  std::string problem = core::privacy_problem(path);
  if (!problem.empty()) {
    throw upload::UploadError("Refusing to use auth config " + path.string() + ": it is " + problem +
                              ". Make it yours alone: chmod 600 " + path.string());
  }
}

}  // namespace

const fs::path& config_dir() {
  static const fs::path dir = find_config_dir();
  return dir;
}

const fs::path& config_path() {
  static const fs::path path = config_dir() / "config.json";
  return path;
}

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void save_auth_config(const Credentials& credentials, const core::Json& verify_payload) {
  auto field = [&](const char* key) -> core::Json { return core::field(verify_payload, key); };
  core::Json scopes = field("scopes");
  if (scopes.is_null()) scopes = core::Json::array();
  core::Json config = core::Json::object();
  config["api_url"] = strip_trailing_slashes(credentials.api_url);
  config["token"] = credentials.token;
  config["organisation_id"] = field("organisation_id");
  config["token_prefix"] = field("token_prefix");
  config["scopes"] = std::move(scopes);
  try {
    core::create_directories_with_mode(config_dir(), 0700);
    check_ownership(config_dir(), "auth config directory");
    // The temporary file is opened 0600, so the token is never readable by
    // others, not even for a moment; chmod pins the bits against the umask.
    core::write_file_atomic(config_path(), core::json_document(config), 0600);
    core::set_permission_bits(config_path(), 0600);
  } catch (const std::runtime_error& e) {
    throw upload::UploadError(std::string("Cannot save auth config: ") + e.what());
  }
}

Credentials load_auth_config() {
  std::error_code ec;
  if (!fs::exists(config_path(), ec)) throw upload::UploadError(kNotLoggedIn);
  check_ownership(config_dir(), "auth config directory");
  check_privacy(config_path());
  core::Json config;
  try {
    config = core::load_json_file(config_path());
  } catch (const core::ValueError& e) {
    throw upload::UploadError("Auth config " + config_path().string() + " is not valid JSON: " + e.what() + ". " +
                              kLoginHint);
  }
  if (!config.is_object() || !config.contains("api_url") || !config["api_url"].is_string() ||
      !config.contains("token") || !config["token"].is_string()) {
    throw upload::UploadError("Auth config " + config_path().string() + " lacks api_url or token. " + kLoginHint);
  }
  Credentials out;
  out.api_url = std::move(config["api_url"].get_ref<std::string&>());
  out.api_url_from = Origin::auth_config;
  out.token = std::move(config["token"].get_ref<std::string&>());
  out.token_from = Origin::auth_config;
  return out;
}

bool clear_auth_config() {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(config_path(), ec);
  if (!fs::exists(st)) return false;
  if (!fs::remove(config_path(), ec) || ec) {
    throw upload::UploadError("Cannot remove auth config " + config_path().string() + ": " + ec.message());
  }
  return true;
}

}  // namespace talvor::upload
