#pragma once
// The two calls that send data to the dashboard: the metadata payload, then
// optionally the evidence PDF as an artifact of the release it created.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {

// POST /cli/releases with the payload; returns the release record.
core::Json upload_metadata(const core::Json& config, const core::Json& payload);

// `release_id` in text form for the artifact path: a string unchanged, an
// integer in decimal. Throws UploadError for any other value, and for a
// string that would change the path (separators, query, blanks).
std::string release_id_text(const core::Json& release_id);

// The artifact body for a file's bytes: Base64, SHA-256 and size all of
// those same bytes.
core::Json evidence_artifact_body(const std::string& bytes);

// POST /cli/releases/{release_id}/artifacts with evidence-pack.pdf of the
// (resolved) pack directory; returns the artifact record. Throws
// UploadError "Evidence PDF not found. Run: talvor export PACK_PATH
// --format pdf" without sending anything when the file is missing.
core::Json upload_evidence_pdf(const core::Json& config, const std::filesystem::path& pack_dir,
                               const core::Json& release_id);

}  // namespace talvor::upload
