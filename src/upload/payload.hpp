#pragma once
// The upload boundary: which summaries of a release pack may leave the
// machine, cut down by three sanitisers, and the plan that the dry run and
// the confirmation show. No network, no auth config.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pack/pack.hpp"
#include "upload/errors.hpp"

namespace talvor::upload {

struct UploadPayload {
  core::Json payload;                      // the twelve keys, in payload order
  std::vector<std::string> allowed_files;  // pack files read for metadata
};

// Pack document `rel`, or `fallback` when it is absent. A document that
// cannot be read (a link, FIFO or device among them) or is not valid JSON
// is an UploadError.
core::Json read_json(const pack::Pack& pack, std::string_view rel, const core::Json& fallback);

// Throws UploadError "Not a Talvor release pack: {resolved path}" or "Pack
// is missing product or version metadata.".
UploadPayload pack_upload_payload(const pack::Pack& pack);

// The plan map (product_name, version, source, default_upload_fields,
// default_pack_files, optional_artifacts, excluded_by_default, payload).
core::Json upload_plan(const pack::Pack& pack, bool include_evidence = false);

// Each returns a new map; the input is not modified.
core::Json sanitise_manifest_for_upload(const core::Json& manifest);
core::Json sanitise_diff_summary(const core::Json& diff);
core::Json sanitise_endpoint_summary(const core::Json& endpoints);

// Product slug (not the pack-directory slug): Unicode letters and digits lower-cased one by one, every
// other character "-", hyphens trimmed and collapsed, "" -> "product".
std::string slugify(std::string_view name);

}  // namespace talvor::upload
