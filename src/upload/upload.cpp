/*
 * Speaks the dashboard protocol over api_request: a token check, the metadata POST, and the
 * evidence PDF POST under the new release. Each answer is checked for the fields the console line
 * needs, so a missing field becomes UploadError rather than an empty value. upload_metadata passes
 * the release id through release_id_text before returning it. The same check builds the artifact
 * path for upload_evidence_pdf.
 */
#include "upload/upload.hpp"

#include <optional>
#include <system_error>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "upload/api_client.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {
namespace fs = std::filesystem;
using upload::UploadError;

core::Json verify_token(const Credentials& credentials) { return api_request(credentials, "GET", TOKEN_VERIFY_PATH); }

void check_token_record(const core::Json& record) {
  auto invalid = [](const std::string& what) {
    throw UploadError("Invalid answer from API for " + std::string(TOKEN_VERIFY_PATH) + ": " + what + ".");
  };
  const core::Json* organisation = core::find_field(record, "organisation_id");
  // An integer of any value passes; a string passes only when non-empty, and any other type fails.
  const bool organisation_ok =
      organisation && ((organisation->is_string() && !organisation->get_ref<const std::string&>().empty()) ||
                       organisation->is_number_integer());
  if (!organisation_ok) invalid("organisation_id is missing");
  const core::Json* prefix = core::find_field(record, "token_prefix");
  if (!prefix || !prefix->is_string() || prefix->get_ref<const std::string&>().empty()) {
    invalid("token_prefix is missing");
  }
  // A null scopes counts as absent; any other value that is not a list is refused.
  if (const core::Json* scopes = core::find_field(record, "scopes"); scopes && !scopes->is_null()) {
    if (!scopes->is_array()) invalid("scopes is not a list");
    for (const auto& scope : *scopes) {
      if (!scope.is_string()) invalid("scopes is not a list of strings");
    }
  }
}

namespace {

// A field of an answer that the console line needs; its absence is a bad answer.
core::Json required_field(const core::Json& map, const char* key, const std::string& what, std::string_view path) {
  core::Json value = core::field(map, key);
  // A JSON null here is treated the same as a missing field.
  if (value.is_null()) {
    throw UploadError("Invalid answer from API for " + std::string(path) + ": " + what + " is missing.");
  }
  return value;
}

}  // namespace

ReleaseReceipt upload_metadata(const Credentials& credentials, const core::Json& payload) {
  core::Json answer = api_request(credentials, "POST", RELEASES_PATH, payload);
  core::Json release = core::field(answer, "release");
  core::Json product = core::field(answer, "product");
  if (!release.is_object()) {
    throw UploadError("Invalid answer from API for " + std::string(RELEASES_PATH) + ": release is missing.");
  }
  ReleaseReceipt out;
  out.id = required_field(release, "id", "release id", RELEASES_PATH);
  release_id_text(out.id);  // checked before the caller claims success
  out.version = required_field(release, "version", "release version", RELEASES_PATH);
  out.product_name = required_field(product, "name", "product name", RELEASES_PATH);
  return out;
}

std::string release_id_text(const core::Json& release_id) {
  // dump writes an integer in decimal; for example, 42 gives "42".
  if (release_id.is_number_integer()) return release_id.dump();
  if (release_id.is_string()) {
    const auto& text = release_id.get_ref<const std::string&>();
    // For example, "42" and "r-1" pass, while "a/b", "..", "x y" and "50%" are refused, because
    // each would change the artifact path.
    bool safe = !text.empty() && text != "." && text != "..";
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') safe = false;
    }
    if (safe) return text;
  }
  throw UploadError("Invalid answer from API for " + std::string(RELEASES_PATH) + ": unusable release id " +
                    release_id.dump() + ".");
}

std::string artifacts_path(const core::Json& release_id) {
  return std::string(RELEASES_PATH) + "/" + release_id_text(release_id) + "/artifacts";
}

core::Json evidence_artifact_body(const std::string& bytes) {
  core::Json body = core::Json::object();
  body["artifact_type"] = "evidence_pdf";
  body["filename"] = pack::EVIDENCE_PDF;
  body["content_type"] = "application/pdf";
  // The checksum and size are of the raw bytes, not of the Base64 text.
  body["content_base64"] = core::base64_encode(bytes);
  body["checksum_sha256"] = core::sha256_hex(bytes);
  body["size_bytes"] = static_cast<std::uint64_t>(bytes.size());
  return body;
}

ArtifactReceipt upload_evidence_pdf(const Credentials& credentials, const pack::Pack& pack,
                                    const core::Json& release_id) {
  std::optional<std::string> bytes;
  try {
    bytes = pack::read_bytes(pack, pack::EVIDENCE_PDF);
  } catch (const core::ValueError& e) {
    throw upload::UploadError(e.what());
  }
  // nullopt means the file is absent, so the error is raised before any request is sent.
  if (!bytes) throw upload::UploadError("Evidence PDF not found. Run: talvor export PACK_PATH --format pdf");
  const std::string path = artifacts_path(release_id);
  core::Json answer = api_request(credentials, "POST", path, evidence_artifact_body(*bytes));
  ArtifactReceipt out;
  out.filename = required_field(answer, "filename", "filename", path);
  out.size_bytes = required_field(answer, "size_bytes", "size_bytes", path);
  return out;
}

}  // namespace talvor::upload
