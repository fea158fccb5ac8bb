#pragma once
// SBOM step: syft runs, the manifest-only fallback and the SBOM summary.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "scanner/tool_step.hpp"

namespace talvor::scanner {

inline constexpr const char* SYFT_MISSING_ERROR = "Syft is not installed.";
inline constexpr const char* MANIFEST_ONLY_NOTE =
    "Manifest-only dependency summary. Install Syft for a full CycloneDX SBOM.";

// Runs syft over the project and each service image, writes sbom/ under
// output and returns status, error, summary and the project command line.
// Every service with a scanned image gets its own document (a copy when
// services share an image; "-2", "-3" ... when names collide), named by its
// image summary's `sbom_file`.
// Without syft on PATH, summarises the requirements.txt and package.json
// among `files` (the files the scan collected) instead.
ToolStepResult run_syft_scans(const std::filesystem::path& root, const std::filesystem::path& output,
                              const core::Json& services, const std::vector<std::string>& exclude_patterns,
                              const std::vector<core::WalkEntry>& files);

struct ServiceImage {
  std::string service;
  std::string image;
};

// (service name, image) of each service whose image is a non-empty string.
std::vector<ServiceImage> extract_images(const core::Json& services);

// SBOM summary of the CycloneDX file at path. A missing or empty file keeps
// the status; unparsable JSON or an empty top-level value (or one that is
// not an object) turns it into "failed".
core::Json summarize_cyclonedx(const std::filesystem::path& path, const std::string& status,
                               const std::optional<std::string>& error = std::nullopt,
                               const core::Json& image_summaries = core::Json::array());

// Components of every requirements.txt, then every package.json, among the
// files the scan collected (so excluded, sensitive and skipped files are
// never read); duplicates dropped.
core::Json manifest_components(const std::vector<core::WalkEntry>& files);

core::Json summarize_manifest_components(const core::Json& components, const std::string& status,
                                         const std::optional<std::string>& error);

// Package URL type of a CycloneDX component, else its type, else "unknown".
std::string purl_ecosystem(const core::Json& component);
// Licence ids, names or expressions of a component, in document order.
std::vector<std::string> license_names(const core::Json& component);

}  // namespace talvor::scanner
