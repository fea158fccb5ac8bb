#pragma once
// Container image references from compose files, checked before syft sees
// them. A reference is accepted only when it has the shape of the image
// reference syntax, [registry[:port]/]name[:tag][@digest]:
//   registry   host name (letters, digits, inner hyphens, dot-separated),
//              IPv4 address or [IPv6 address], then an optional :port
//   name       path components of lower-case letters and digits joined by
//              ".", "_", "__" or runs of "-", separated by "/"; the whole
//              name (registry included) at most 255 characters
//   tag        [A-Za-z0-9_] then up to 127 of [A-Za-z0-9_.-]
//   digest     algorithm ([A-Za-z][A-Za-z0-9]* joined by + . _ -), ":",
//              at least 32 hexadecimal digits
// Anything else (a path such as /root, ../x or ~/.ssh, an option, white
// space, a syft source scheme with a path) is never handed to syft.
#include <optional>
#include <string>
#include <string_view>

namespace talvor::scanner {

// Why a reference is never scanned, as a one-line error beginning "Image
// reference not scanned: "; nullopt for a valid reference.
std::optional<std::string> image_reference_problem(std::string_view image);

// The source argument that makes syft read a valid reference as an image:
// a registry-less name that syft would take for one of its source schemes
// (registry:2, docker:dind) in its fully qualified form
// (docker.io/library/registry:2), a registry host that reads as a scheme
// (registry:5000/app) behind syft's explicit "registry:" scheme; any other
// reference unchanged.
std::string syft_image_source(std::string_view image);

}  // namespace talvor::scanner
