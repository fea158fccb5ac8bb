#pragma once
// The scan: inventory of a project written as the scan documents.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pack/checksums.hpp"
#include "scanner/records.hpp"
#include "scanner/vex.hpp"

namespace talvor::scanner {

extern const std::vector<std::string> SCAN_FILE_NAMES;

struct ScanOptions {
  bool ci = false;
  std::optional<std::string> source;
  std::vector<std::string> exclude_patterns;
  bool seal = true;                    // write checksums.json at the end (a pack does so once, after its README)
  std::vector<std::string> vex_files;  // --vex, after the project's .talvor/vex/*.json
  // The statements, when the caller read them already (else read first thing).
  std::optional<VexStatements> vex;
};

struct ScanResult {
  // Removal of an earlier scan's record documents, which may still be going
  // on (first member: the last to be destroyed).
  core::BackgroundRemoval replaced;
  std::filesystem::path output_dir;
  // Pack path -> document: the scan documents but the three record lists,
  // then the SBOM and vulnerability summaries.
  core::Json data = core::Json::object();
  // What the README lists of the record documents: every port, the first
  // environment variables and endpoints, and the counts of all.
  RecordSet records;
  // Digests of the record documents, taken as they were written.
  pack::KnownDigests written;
};

// Throws core::ValueError for a path that is not a directory, an
// unsupported release source or a VEX document that is not valid OpenVEX
// (before anything is written).
ScanResult scan_project(const std::string& path, const std::string& product, const std::string& version,
                        const std::optional<std::string>& output_dir, const ScanOptions& options);

// Drops records whose values under `keys` repeat an earlier record's.
core::Json dedupe(core::Json records, const std::vector<std::string>& keys);

// A package file record, or null when the file is no package file.
core::Json detect_package_file(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace talvor::scanner
