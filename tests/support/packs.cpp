/*
 * Builds fixture packs by running the real binary. make_pack scans a one-file project with PATH
 * pointing nowhere, and pack_project runs the pack command and finds the release-pack- directory
 * it wrote. Failures are reported through gtest without stopping the test, so each function still
 * returns a path.
 */
#include "support/packs.hpp"

#include <gtest/gtest.h>

namespace talvor::test {

fs::path make_pack(const fs::path& dir, const std::string& product, const std::string& name) {
  write_file(dir / "proj/app.py", "print('hi')\n");
  auto r = run_talvor({"scan", (dir / "proj").string(), "-p", product, "-v", "1", "-o", (dir / name).string()},
                      {.env = {{"PATH", "/nonexistent"}}, .fakebin = false});
  EXPECT_EQ(r.code, 0) << r.err;
  std::error_code ec;
  fs::path resolved = fs::canonical(dir / name, ec);
  // If canonicalisation fails, for example because the scan wrote nothing, the unresolved path is
  // returned and the caller's own checks fail on it.
  return ec ? dir / name : resolved;
}

fs::path pack_project(const fs::path& project, const fs::path& output_root, const std::string& product,
                      const std::string& version, const RunOptions& options) {
  auto r = run_talvor({"pack", project.string(), "-p", product, "-v", version, "-o", output_root.string()}, options);
  EXPECT_TRUE(r.code == 0 || r.code == 2) << r.out << r.err;
  std::error_code ec;
  // The first directory whose name starts with release-pack- is taken; an unreadable output_root
  // sets ec and leaves the loop empty.
  for (const auto& entry : fs::directory_iterator(output_root, ec)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("release-pack-"))
      return fs::canonical(entry.path());
  }
  ADD_FAILURE() << "no pack written below " << output_root;
  return output_root;
}

}  // namespace talvor::test
