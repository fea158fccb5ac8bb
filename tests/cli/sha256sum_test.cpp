// `talvor checksums PACK --format sha256sum`: the list as coreutils reads it,
// checked by `sha256sum -c` itself.
#include <gtest/gtest.h>

#include "support/packs.hpp"
#include "support/support.hpp"

namespace sha256sum_test {

using namespace talvor::test;

namespace {

// sha256sum -c on the list, run in the pack.
BashResult sha256sum_check(const fs::path& pack, const std::string& list) {
  // The list goes beside the pack, not into it, so it is not a file of the pack; sha256sum reads
  // it from .. while it resolves the names inside the pack.
  write_file(pack.parent_path() / "SHA256SUMS", list);
  return run_bash("sha256sum -c ../SHA256SUMS", pack);
}

}  // namespace

TEST(ChecksumsSha256sum, CoreutilsChecksThePrintedList) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  // Names that coreutils escapes, and one with a blank.
  write_file(pack / "notes/back\\slash.txt", "a\n");
  write_file(pack / "notes/line\nbreak.txt", "b\n");
  write_file(pack / "notes/with blank.txt", "c\n");
  // checksums.json is written first; the --format run below only prints from it.
  ASSERT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
  const std::string checksums = read_file(pack / "checksums.json");

  auto r = run_talvor({"checksums", pack.string(), "--format", "sha256sum"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(pack / "checksums.json"), checksums);  // printed, not rewritten
  EXPECT_NE(r.out.find("  services.json\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\\"), std::string::npos) << r.out;  // an escaped line
  // The list holds neither checksums.json nor checksums.md, the same two files left out of the
  // find below.
  EXPECT_EQ(r.out.find("checksums.json\n"), std::string::npos) << r.out;
  // The same lines as sha256sum writes for the files on disk, escapes included.
  EXPECT_EQ(run_bash("find . -type f ! -name checksums.json ! -name checksums.md -printf '%P\\0' | xargs -0 "
                     "sha256sum | LC_ALL=C sort",
                     pack)
                .out,
            run_bash("printf %s " + bash_quoted(r.out) + " | LC_ALL=C sort").out);

  BashResult check = sha256sum_check(pack, r.out);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("services.json: OK\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("notes/with blank.txt: OK\n"), std::string::npos) << check.out;

  // One file changed and one removed: sha256sum reports each of them and exits non-zero.
  write_file(pack / "services.json", "{}\n");
  fs::remove(pack / "ports.json");
  check = sha256sum_check(pack, r.out);
  EXPECT_NE(check.code, 0);
  EXPECT_NE(check.out.find("services.json: FAILED\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("ports.json: FAILED open or read"), std::string::npos) << check.out;
}

TEST(ChecksumsSha256sum, ListsThatCannotBePrintedSafelyAreErrors) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  const std::string digest(64, 'a');
  struct Case {
    std::string files, err;
  };
  // Entries are numbered from 1. A path leaving the pack, an absolute path, upper-case hex, a
  // missing digest and a missing path are each refused.
  const Case cases[] = {
      {R"([{"path": "../../etc/passwd", "sha256": ")" + digest + R"("}])",
       "Error: checksums.json entry 1 names a path outside the pack.\n"},
      {R"([{"path": "a", "sha256": ")" + digest + R"("}, {"path": "/etc/passwd", "sha256": ")" + digest + R"("}])",
       "Error: checksums.json entry 2 names a path outside the pack.\n"},
      {R"([{"path": "a", "sha256": ")" + std::string(64, 'A') + R"("}])",
       "Error: checksums.json entry 1 has no SHA-256 digest in lower-case hex.\n"},
      {R"([{"path": "a"}])", "Error: checksums.json entry 1 has no SHA-256 digest in lower-case hex.\n"},
      {R"([{"sha256": ")" + digest + R"("}])", "Error: checksums.json entry 1 has no path.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    write_file(pack / "checksums.json", R"({"files": )" + c.files + "}");
    auto r = run_talvor({"checksums", pack.string(), "--format", "sha256sum"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  fs::remove(pack / "checksums.json");
  auto r = run_talvor({"checksums", pack.string(), "--format", "sha256sum"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: No checksums.json found in " + pack.string() + "\n");
  // Only one format, and it prints instead of verifying.
  EXPECT_EQ(run_talvor({"checksums", pack.string(), "--format", "md5sum"}).code, 2);
  EXPECT_EQ(run_talvor({"checksums", pack.string(), "--format", "sha256sum", "--verify"}).code, 2);
}

}  // namespace sha256sum_test
