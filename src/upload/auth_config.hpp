#pragma once
// The per-user auth config: the dashboard API base URL and the CLI token,
// kept in one owner-only JSON file. The token lives only there, in memory
// and in the Authorization header; nothing prints it.
#include <filesystem>

#include "core/json.hpp"
#include "upload/credentials.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {

// TALVOR_CONFIG_DIR when set (an empty value means the current directory),
// otherwise ~/.config/talvor. Fixed on first use for the whole process.
const std::filesystem::path& config_dir();
// config.json inside config_dir().
const std::filesystem::path& config_path();

// The URL with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view url);

// Writes the five-key config (document convention): the credentials, the
// URL without trailing "/", and the token record's organisation_id,
// token_prefix and scopes; with bits 0600 from the first byte, replacing
// any earlier file atomically; a directory created here gets 0700. Throws
// UploadError.
void save_auth_config(const Credentials& credentials, const core::Json& verify_payload);

// The stored credentials (both from Origin::auth_config). Throws
// UploadError when the config is missing ("Not logged in..."), not valid
// JSON, or lacks a string api_url or token.
Credentials load_auth_config();

// Deletes the config; true when a file was there. The directory stays.
// Throws UploadError when an existing file cannot be removed.
bool clear_auth_config();

}  // namespace talvor::upload
