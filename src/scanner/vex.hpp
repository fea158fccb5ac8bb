#pragma once
// Accepted risk as OpenVEX: the statements a team made about vulnerabilities
// of the project (.talvor/vex/*.json and --vex files), which of grype's
// matches they apply to, and the one OpenVEX document of the statements that
// applied. A statement that suppresses a match never hides it: the match
// stays in the report and is shown apart, with the statement's reasoning.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

inline constexpr const char* OPENVEX_CONTEXT = "https://openvex.dev/ns/v0.2.0";
// Where a project keeps its statements, below its root.
inline constexpr const char* PROJECT_VEX_DIR = ".talvor/vex";

struct VexStatement {
  core::Json statement;            // as read: only the keys an OpenVEX statement may carry
  std::string author;              // the document's author
  std::string timestamp;           // the statement's, else the document's
  std::string status;              // not_affected, affected, fixed or under_investigation
  std::vector<std::string> names;  // the vulnerability's name, @id and aliases
  std::vector<std::string> purls;  // subcomponent package URLs without qualifiers
  bool restricted = false;         // lists subcomponents: applies to those only
};

using VexStatements = std::vector<VexStatement>;

// The statements of the project's .talvor/vex/*.json (file name order, read
// without following links) and then of each file given. Throws
// core::ValueError with one line naming the file and, when one is at fault,
// the statement: "Invalid VEX document {file}: statement {n} ({name}): {why}".
VexStatements load_vex(const std::filesystem::path& root, const std::vector<std::string>& files);

// The statement that applies to one grype match, or nullptr: its
// vulnerability names the match's id or a related id and, when it lists
// subcomponents, one of their package URLs is the match's (qualifiers
// ignored). Of several, the latest timestamp wins, then the one read last.
const VexStatement* vex_for_match(const VexStatements& statements, const core::Json& match);

// not_affected and fixed take a match out of the counts; affected and
// under_investigation only annotate it.
bool vex_suppresses(std::string_view status);

// A package URL without its qualifiers ("?..." up to a subpath).
std::string purl_without_qualifiers(std::string_view purl);

// One OpenVEX document issued at `timestamp` with the statements given (each
// once, in the order given, the timestamp filled in), its author the
// statements' authors.
core::Json openvex_document(const std::vector<const VexStatement*>& applied, const std::string& timestamp);

}  // namespace talvor::scanner
