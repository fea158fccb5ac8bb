#include "upload/upload.hpp"

#include <optional>
#include <system_error>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "pack/layout.hpp"
#include "pack/reader.hpp"
#include "upload/api_client.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {
namespace fs = std::filesystem;

core::Json upload_metadata(const core::Json& config, const core::Json& payload) {
  return api_request(config, "POST", "/cli/releases", payload);
}

std::string release_id_text(const core::Json& release_id) {
  if (release_id.is_number_integer()) return release_id.dump();
  if (release_id.is_string()) {
    const auto& text = release_id.get_ref<const std::string&>();
    bool safe = !text.empty() && text != "." && text != "..";
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') safe = false;
    }
    if (safe) return text;
  }
  throw upload::UploadError("Invalid answer from API for /cli/releases: unusable release id " + release_id.dump() +
                            ".");
}

core::Json evidence_artifact_body(const std::string& bytes) {
  core::Json body = core::Json::object();
  body["artifact_type"] = "evidence_pdf";
  body["filename"] = pack::EVIDENCE_PDF;
  body["content_type"] = "application/pdf";
  body["content_base64"] = core::base64_encode(bytes);
  body["checksum_sha256"] = core::sha256_hex(bytes);
  body["size_bytes"] = static_cast<std::uint64_t>(bytes.size());
  return body;
}

core::Json upload_evidence_pdf(const core::Json& config, const fs::path& pack_dir, const core::Json& release_id) {
  std::optional<std::string> bytes;
  try {
    bytes = pack::read_document(pack_dir, pack::EVIDENCE_PDF);
  } catch (const core::ValueError& e) {
    throw upload::UploadError(e.what());
  }
  if (!bytes) throw upload::UploadError("Evidence PDF not found. Run: talvor export PACK_PATH --format pdf");
  const std::string path = "/cli/releases/" + release_id_text(release_id) + "/artifacts";
  return api_request(config, "POST", path, evidence_artifact_body(*bytes));
}

}  // namespace talvor::upload
