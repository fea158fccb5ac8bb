#pragma once
// Packs made by the real binary, as fixtures for the commands that read them.
#include <string>

#include "support/support.hpp"

namespace talvor::test {

// `talvor scan` of a one-file project (dir/proj) into dir/name, with no
// external tool on PATH: the pack directory, resolved. It takes a path, so a
// test file's own make_pack(const TempDir&, ...) fixture is chosen over it.
fs::path make_pack(const fs::path& dir, const std::string& product = "P", const std::string& name = "pack");
// `talvor pack` of project into output_root (the stand-in tools first on PATH
// unless options say otherwise): the pack directory, resolved. A run that
// fails other than at a gate (exit 2), or writes no pack, fails the test.
fs::path pack_project(const fs::path& project, const fs::path& output_root, const std::string& product = "P",
                      const std::string& version = "1", const RunOptions& options = {});

}  // namespace talvor::test
