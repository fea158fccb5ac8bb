#pragma once
// The dashboard protocol: the token check, then the metadata payload, then
// optionally the evidence PDF as an artifact of the release it created.
// Each call sends one request and checks the answer for what the console
// line after it needs, so a bad answer is an UploadError, never a blank.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pack/pack.hpp"
#include "upload/credentials.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {

inline constexpr std::string_view TOKEN_VERIFY_PATH = "/cli/token/verify";
inline constexpr std::string_view RELEASES_PATH = "/cli/releases";

// GET /cli/token/verify; the answer unchanged.
core::Json verify_token(const Credentials& credentials);

// Throws UploadError "Invalid answer from API for /cli/token/verify: ..."
// unless the record names the token: a non-empty `organisation_id` (text or
// number) and `token_prefix` (text), and `scopes`, when present, a list of
// strings. A server that answers anything at all is no proof of a login.
void check_token_record(const core::Json& record);

// What the dashboard answered to the metadata, as it answered it.
struct ReleaseReceipt {
  core::Json id;  // a string or an integer that release_id_text accepts
  core::Json product_name;
  core::Json version;
};

// POST /cli/releases with the payload. Throws UploadError "Invalid answer
// from API for /cli/releases: {what} is missing." when the answer lacks the
// release map, its id or version, or the product's name, and for an id
// that release_id_text refuses.
ReleaseReceipt upload_metadata(const Credentials& credentials, const core::Json& payload);

// `release_id` in text form for the artifact path: a string unchanged, an
// integer in decimal. Throws UploadError for any other value, and for a
// string that would change the path (separators, query, blanks).
std::string release_id_text(const core::Json& release_id);

// /cli/releases/{release_id}/artifacts.
std::string artifacts_path(const core::Json& release_id);

// The artifact body for a file's bytes: Base64, SHA-256 and size all of
// those same bytes.
core::Json evidence_artifact_body(const std::string& bytes);

struct ArtifactReceipt {
  core::Json filename;
  core::Json size_bytes;
};

// POST /cli/releases/{release_id}/artifacts with evidence-pack.pdf of the
// (resolved) pack directory. Throws UploadError "Evidence PDF not found.
// Run: talvor export PACK_PATH --format pdf" without sending anything when
// the file is missing, and "Invalid answer from API for {path}: {what} is
// missing." when the answer lacks the filename or size_bytes.
ArtifactReceipt upload_evidence_pdf(const Credentials& credentials, const pack::Pack& pack,
                                    const core::Json& release_id);

}  // namespace talvor::upload
