#pragma once
// Pack checksums: checksums.json, checksums.md and verification.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace talvor::pack {

std::string checksum_category(std::string_view rel);
core::Json write_pack_checksums(const std::filesystem::path& pack_dir);
std::string render_checksums_markdown(const core::Json& checksums);

struct ChecksumVerification {
  std::string status;
  std::vector<std::string> verified, changed, missing, extra;
};
ChecksumVerification verify_pack_checksums(const std::filesystem::path& pack_dir);

}  // namespace talvor::pack
