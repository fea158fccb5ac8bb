// Fault tests of the real binary: hostile file systems (link loops, FIFOs,
// sparse giants, unreadable entries, names that are not UTF-8), a full disk
// while a pack is written, and stand-in tools that hang, crash or flood.
// Every run has a deadline: a hang fails the test instead of stalling it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/bounded_run.hpp"
#include "support/dashboard.hpp"
#include "support/packs.hpp"
#include "support/support.hpp"

namespace fault_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

using Outcome = Bounded;

// Runs the binary (behind the wrapper, if any) with the stand-in tools first
// on PATH; kills its process group at the deadline.
Outcome run(const std::vector<std::string>& args, const Bounds& bounds = {}) { return run_bounded(args, bounds); }

std::string describe(const Outcome& r) { return r.describe(); }

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

std::set<std::string> names_of(const Json& records, const char* key) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r[key].get<std::string>());
  return out;
}

// Temporary files that an interrupted atomic write would leave behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

void symlink(const std::string& target, const fs::path& link) { fs::create_symlink(target, link); }

void fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }

// A root-owned test directory that another user may enter.
void open_up(const fs::path& dir) { fs::permissions(dir, fs::perms::all, fs::perm_options::replace); }

const std::string kBadName = "f-bad\xff.js";
const std::string kBadNameWritten = "f-bad\xef\xbf\xbd.js";  // U+FFFD in the documents
const std::string kNewlineName = "g-new\nline.js";

// Link loops, a link to the parent, a dangling link, a FIFO and a link to it,
// and names that are not UTF-8 or hold a newline, before and after real files.
void hostile_tree(const fs::path& root) {
  fs::create_directories(root / "sub");
  symlink("nowhere", root / "a-dangling.js");
  symlink("b-loop2.js", root / "b-loop1.js");
  symlink("b-loop1.js", root / "b-loop2.js");
  symlink("..", root / "c-up");
  fifo(root / "d-pipe.js");
  symlink("d-pipe.js", root / "e-fifo-link.yml");
  write_file(root / kBadName, "x = \"${BAD_NAME}\"\n");
  write_file(root / kNewlineName, "y = \"${NEWLINE_NAME}\"\n");
  write_file(root / "z-last.js", "z = \"${LAST}\"\n");
  symlink("nowhere", root / "sub" / "a-dangling.js");
  write_file(root / "sub" / "b.js", "w = \"${IN_SUB}\"\n");
}

}  // namespace

TEST(Fault, LinksFifosAndOddNamesNeitherHangNorHideFiles) {
  TempDir dir;
  hostile_tree(dir / "proj");
  Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                  {.deadline_seconds = 60});
  ASSERT_EQ(r.code, 0) << describe(r);
  Json scanned = load(dir / "out/files-scanned.json");
  EXPECT_EQ(scanned["text_files_scanned"], Json::array({kBadNameWritten, kNewlineName, "sub/b.js", "z-last.js"}));
  Json vars = load(dir / "out/environment-variables.json")["environment_variables"];
  EXPECT_EQ(names_of(vars, "name"), (std::set<std::string>{"BAD_NAME", "NEWLINE_NAME", "LAST", "IN_SUB"}));
}

TEST(Fault, PackWithLoopsFifoAndNewlineNamesChecksumsVerifiesAndZips) {
  TempDir dir;
  write_file(dir / "proj/app.js", "a = \"${A}\"\n");
  Outcome p = run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()});
  ASSERT_EQ(p.code, 0) << describe(p);
  fs::path pack = dir / "release-pack-p-1";
  symlink("loop2", pack / "loop1");
  symlink("loop1", pack / "loop2");
  symlink(".", pack / "self");
  fifo(pack / "pipe");
  write_file(pack / "notes/new\nline.txt", "n");

  Outcome sums = run({"checksums", pack.string()}, {.deadline_seconds = 60});
  ASSERT_EQ(sums.code, 0) << describe(sums);
  std::set<std::string> listed = names_of(load(pack / "checksums.json")["files"], "path");
  EXPECT_TRUE(listed.count("notes/new\nline.txt"));
  for (const char* absent : {"loop1", "loop2", "pipe", "self"}) EXPECT_FALSE(listed.count(absent)) << absent;

  Outcome verify = run({"checksums", pack.string(), "--verify"}, {.deadline_seconds = 60});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  // A newline is no part of a member name: the archive is refused whole.
  Outcome zip = run({"zip", pack.string()}, {.deadline_seconds = 60});
  EXPECT_EQ(zip.code, 1) << describe(zip);
  EXPECT_EQ(zip.err, "Error: Cannot write ZIP archive " + (pack / "release-pack.zip").string() +
                         ": the file name notes/new\\x0aline.txt holds a backslash or a control character\n");
  fs::remove(pack / "notes/new\nline.txt");
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  zip = run({"zip", pack.string()}, {.deadline_seconds = 60});
  EXPECT_EQ(zip.code, 0) << describe(zip);
  EXPECT_TRUE(fs::is_regular_file(pack / "release-pack.zip"));
}

// checksums.json stores a name that is not UTF-8 with U+FFFD in place of the
// bad byte; verification must still find that file, and notice when it changes.
// Members are deflated ahead of the archive writer: what is held must stay
// bounded, not grow with the archive. Random bytes do not compress, so a
// leak of the deflated members would show as the pack's whole size.
TEST(Fault, ZipOfALargePackHoldsBoundedMemory) {
  TempDir dir;
  fs::path pack = dir / "pack";
  fs::create_directories(pack);
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string block(1 << 20, '\0');
  for (int i = 0; i < 192; ++i) {
    random.read(block.data(), static_cast<std::streamsize>(block.size()));
    write_file(pack / ("blob-" + std::to_string(i) + ".bin"), block);
  }
  Outcome r = run({"zip", pack.string()}, {.deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_LT(r.peak_kib, 128 * 1024) << "peak memory zipping 192 MiB of incompressible files";
  EXPECT_GT(fs::file_size(pack / "release-pack.zip"), 192ull << 20);
}

TEST(Fault, PackFileWithNonUtf8NameVerifies) {
  TempDir dir;
  write_file(dir / "proj/app.js", "a = 1\n");
  ASSERT_EQ(run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()}).code, 0);
  fs::path pack = dir / "release-pack-p-1";
  write_file(pack / "notes" / "bad\xff.txt", "b");
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  Outcome verify = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  write_file(pack / "notes" / "bad\xff.txt", "changed");
  verify = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 1) << describe(verify);
}

TEST(Fault, SparseGiantsAreReadOnlyWhenTheyAreText) {
  TempDir dir;
  auto sparse = [](const fs::path& p, std::uintmax_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
  };
  // 2 GiB that is no text file: listed by nothing, never read by the scan.
  sparse(dir / "proj/disk.img", 2ull << 30);
  write_file(dir / "proj/app.js", "a = \"${A}\"\n");
  Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                  {.deadline_seconds = 60});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_LT(r.peak_kib, 200 * 1024) << "the 2 GiB image must not be read";

  // 128 MiB of NUL bytes in a runtime text file is read whole, as every text
  // file is; memory must stay within a small multiple of its size.
  sparse(dir / "proj/huge.json", 128ull << 20);
  r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
          {.deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_LT(r.peak_kib, 3 * 128 * 1024) << "peak memory for a 128 MiB text file";
  EXPECT_EQ(names_of(load(dir / "out/environment-variables.json")["environment_variables"], "name"),
            std::set<std::string>{"A"});

  // Checksums hash the whole 2 GiB image in bounded memory.
  fs::remove(dir / "proj/huge.json");
  r = run({"checksums", (dir / "proj").string()}, {.deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_LT(r.peak_kib, 200 * 1024);
  Json files = load(dir / "proj/checksums.json")["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["path"], "disk.img");
  EXPECT_EQ(files[1]["size_bytes"], 2ull << 30);
}

// A text that is nothing but endpoint terms: what the search holds besides
// the text stays small however many terms it finds, and the lines after a
// giant one keep their numbers.
TEST(Fault, TextFullOfTermsIsSearchedInBoundedMemory) {
  TempDir dir;
  std::string text;
  text.reserve((64u << 20) + 64);
  while (text.size() < (64u << 20)) text += "auth api.x ";
  text += "\nhttps://example.com/v1\n";
  write_file(dir / "proj/terms.js", text);
  Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                  {.deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_LT(r.peak_kib, 3 * 64 * 1024) << "peak memory for 64 MiB of terms";
  Json endpoints = load(dir / "out/external-endpoints.json")["external_endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0]["line"], 2);
  EXPECT_EQ(endpoints[0]["term"], "https://");
}

TEST(Fault, UnreadableEntriesCountAsEmptyButAnUnreadableManifestStopsTheScan) {
  TempDir dir;
  // As root every permission check passes, so the run drops to nobody.
  std::optional<uid_t> uid;
  if (::geteuid() == 0) uid = 65534;
  open_up(dir.path());
  fs::path proj = dir / "proj";
  write_file(proj / "locked/hidden.js", "h = \"${IN_LOCKED_DIR}\"\n");
  write_file(proj / "app/secret.js", "s = \"${UNREADABLE}\"\n");
  write_file(proj / "app/compose.yml", "services:\n  web:\n    image: nginx\n");
  write_file(proj / "app/z.js", "z = \"${READABLE}\"\n");
  for (const char* p : {"locked", "app/secret.js", "app/compose.yml"}) {
    fs::permissions(proj / p, fs::perms::none, fs::perm_options::replace);
  }
  fs::create_directory(dir / "out");
  open_up(dir / "out");
  std::vector<std::string> args = {"scan", proj.string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()};
  Outcome r = run(args, {.deadline_seconds = 60, .uid = uid});
  ASSERT_EQ(r.code, 0) << describe(r);
  Json scanned = load(dir / "out/files-scanned.json");
  EXPECT_EQ(scanned["text_files_scanned"], Json::array({"app/compose.yml", "app/secret.js", "app/z.js"}));
  EXPECT_EQ(names_of(load(dir / "out/environment-variables.json")["environment_variables"], "name"),
            std::set<std::string>{"READABLE"});
  EXPECT_EQ(load(dir / "out/services.json")["services"], Json::array());

  // A package file is hashed for its record; one that cannot be read ends
  // the scan with a one-line error.
  write_file(proj / "app/package.json", "{\"name\": \"app\"}\n");
  fs::permissions(proj / "app/package.json", fs::perms::none, fs::perm_options::replace);
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  open_up(dir / "out");
  r = run(args, {.deadline_seconds = 60, .uid = uid});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err, "Error: Cannot read " + (proj / "app/package.json").string() + ": Permission denied\n");
  EXPECT_TRUE(leftovers(dir / "out").empty());
}

TEST(Fault, TwoHundredThousandFilesInOneDirectory) {
  TempDir dir;
  fs::create_directories(dir / "proj/many");
  for (int i = 0; i < 200000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.js", i);
    write_file(dir / "proj/many" / name, i % 10000 == 0 ? "v = \"${VAR_" + std::to_string(i) + "}\"\n" : "x = 1\n");
  }
  Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                  {.deadline_seconds = 300});
  ASSERT_EQ(r.code, 0) << describe(r);
  Json scanned = load(dir / "out/files-scanned.json")["text_files_scanned"];
  ASSERT_EQ(scanned.size(), 200000u);
  EXPECT_EQ(scanned[0], "many/f000000.js");
  EXPECT_EQ(scanned[123456], "many/f123456.js");
  EXPECT_EQ(scanned[199999], "many/f199999.js");
  Json vars = load(dir / "out/environment-variables.json")["environment_variables"];
  ASSERT_EQ(vars.size(), 20u);
  EXPECT_EQ(vars[19]["name"], "VAR_190000");
  std::cout << "200,000 files in one directory: " << r.seconds << " s, peak " << r.peak_kib / 1024 << " MiB\n";
}

namespace {

// A project whose environment-variables.json is about 900 KB.
fs::path wordy_project(const TempDir& dir) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "x" + std::to_string(i) + " = \"${VAR_" + std::to_string(i) + "}\"\n";
  write_file(dir / "proj/app.js", text);
  return dir / "proj";
}

// No half-written document: every JSON file present parses, and no
// temporary file of the atomic writer is left.
void expect_no_torn_files(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".json") {
      EXPECT_NO_THROW(load(it->path())) << it->path();
    }
  }
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

}  // namespace

TEST(Fault, FullDiskWhileWritingAPack) {
  TempDir dir;
  fs::path proj = wordy_project(dir);
  fs::path mnt = dir / "mnt";
  fs::create_directory(mnt);
  // A 256 KiB tmpfs in a private mount namespace, gone when the run ends; the
  // listing of what the run left is printed before that.
  std::string script =
      "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 200; shift; \"$@\"; rc=$?; "
      "find \"$0\" -name '*tmp-*' -printf 'LEFTOVER %p\\n' >&2; "
      "for f in $(find \"$0\" -name '*.json'); do "
      "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' \"$f\" 2>/dev/null && echo \"whole $f\" >&2 "
      "|| echo \"torn $f\" >&2; done; exit $rc";
  Bounds f{.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, mnt.string(), mnt.string()},
           .deadline_seconds = 60};
  Outcome r = run({"pack", proj.string(), "-p", "P", "-v", "1", "-o", mnt.string()}, f);
  if (r.code == 200 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no tmpfs mounts here: " << r.err;
  }
  EXPECT_EQ(r.code, 1) << describe(r);
  // The large record documents and the tools' reports are written side by
  // side: whichever meets the full disk first is named.
  const std::string first = r.err.substr(0, r.err.find('\n'));
  const std::string prefix = "Error: Cannot write " + (mnt / "release-pack-p-1/").string();
  const std::string suffix = ": No space left on device";
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with(suffix)) << r.err;
  const std::string failed = first.substr(prefix.size(), first.size() - prefix.size() - suffix.size());
  EXPECT_EQ(r.err.find("LEFTOVER "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("torn"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("whole " + (mnt / "release-pack-p-1" / failed).string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("whole "), std::string::npos) << r.err;  // what was written before is whole
}

TEST(Fault, FileSizeLimitWhileWritingAPack) {
  // `ulimit -f` as a shell sets it, with SIGXFSZ at its default action and
  // ignored: either way a clear error and no torn file.
  for (bool ignore : {false, true}) {
    TempDir dir;
    fs::path proj = wordy_project(dir);
    Outcome r = run({"pack", proj.string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                    {.deadline_seconds = 60, .file_size_limit = 100 * 1024, .ignore_xfsz = ignore});
    SCOPED_TRACE(ignore ? "SIGXFSZ ignored" : "SIGXFSZ default");
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.err, "Error: Cannot write " + (dir / "out/release-pack-p-1/environment-variables.json").string() +
                         ": File too large\n");
    expect_no_torn_files(dir / "out");
  }
}

TEST(Fault, StandInToolsThatHangCrashOrFlood) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* sbom_error;  // expected start of the recorded error
  };
  const Case cases[] = {
      {"hang", {{"FAKE_SYFT_SLEEP", "60"}, {"TALVOR_TOOL_TIMEOUT_SECONDS", "2"}}, "Command timed out after 2 seconds."},
      {"crash", {{"FAKE_SYFT_SIGNAL", "SEGV"}}, nullptr},
      {"flood", {{"FAKE_SYFT_HUGE_MB", "8"}, {"FAKE_SYFT_EXIT", "1"}}, "yyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "proj/package.json", "{\"name\": \"app\", \"dependencies\": {\"left-pad\": \"1.3.0\"}}\n");
    Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "out").string()},
                    {.env = c.env, .deadline_seconds = 60});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_LT(r.seconds, 30);
    Json manifest = load(dir / "out/release-manifest.json");
    EXPECT_EQ(manifest["sbom"]["status"], "failed");
    if (c.sbom_error) {
      EXPECT_EQ(manifest["sbom"]["error"].get<std::string>().rfind(c.sbom_error, 0), 0u)
          << manifest["sbom"]["error"].get<std::string>().substr(0, 200);
    }
  }
}

// A received pack is untrusted: a FIFO or a link to a device where a document
// belongs must end the command at once with a clear one-line error,
// never block on the open or read without bound. A document the command does
// not read (policy-check never reads scan-summary.json) must not stall it either.
TEST(Fault, PackDocumentsThatAreFifosOrDevicesFailFast) {
  struct Case {
    const char* command;
    const char* document;
    bool fifo;  // otherwise a link to /dev/zero
    bool read;  // the command reads the document
  };
  const Case cases[] = {
      {"evidence", "scan-summary.json", true, true},
      {"evidence", "release-diff.json", true, true},
      {"policy-check", "release-diff.json", true, true},
      {"policy-check", "scan-summary.json", true, false},
      {"evidence", "scan-summary.json", false, true},
      {"evidence", "security/vulnerability-summary.json", false, true},
      {"policy-check", "security/vulnerability-summary.json", false, true},
      {"policy-check", "release-diff.json", false, true},
      {"export", "release-diff.json", false, true},
  };
  TempDir dir;
  write_file(dir / "proj/app.js", "a = \"${A}\"\n");
  ASSERT_EQ(run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()}).code, 0);
  fs::path pack = fs::canonical(dir / "release-pack-p-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.document + (c.fifo ? " (FIFO)" : " (/dev/zero)"));
    // Without checksums.json (which an earlier case's command may have
    // written) the pack is read as it is, so the document itself is met.
    fs::remove(pack / "checksums.json");
    fs::path doc = pack / c.document;
    fs::path saved = dir / "saved";
    bool existed = fs::exists(doc);
    if (existed) fs::rename(doc, saved);
    if (c.fifo) {
      fifo(doc);
    } else {
      symlink("/dev/zero", doc);
    }
    // The refusal is immediate (well under a second); the deadline only has
    // to tell a hang from a slow shared machine.
    Outcome r = run({c.command, pack.string()}, {.deadline_seconds = 5});
    EXPECT_FALSE(r.timed_out) << describe(r);
    EXPECT_LT(r.peak_kib, 100 * 1024) << describe(r);
    if (c.read) {
      EXPECT_EQ(r.code, 1) << describe(r);
      EXPECT_EQ(r.err, "Error: Cannot read " + doc.string() + ": not a regular file\n");
    } else {
      EXPECT_EQ(r.code, 0) << describe(r);
    }
    fs::remove(doc);
    if (existed) fs::rename(saved, doc);
  }
}

namespace {

// A pack made by the real binary from a one-file project.
fs::path make_pack(const TempDir& dir) {
  write_file(dir / "proj/app.js", "a = \"${A}\"\n");
  return pack_project(dir / "proj", dir.path());
}

// Member names of an archive, as unzip lists them.
std::string unzip_listing(const fs::path& zip) {
  TempDir io;
  std::string cmd = "unzip -Z1 '" + zip.string() + "' > '" + (io / "list").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(io / "list");
  return read_file(io / "list");
}

// A chain of `depth` directories named "d" below root, built one level at a
// time (a path that long cannot be created in one call), with a file at
// `file_depth` levels.
void deep_chain(const fs::path& root, int depth, int file_depth, const std::string& file_content) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sub;
    if (level == file_depth) {
      int f = ::openat(fd, "deep.js", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(::write(f, file_content.data(), file_content.size()), static_cast<ssize_t>(file_content.size()));
      ::close(f);
    }
  }
  ::close(fd);
}

// Removes such a chain without a path or descriptor per level: the level
// below the top is moved up, then the emptied top removed, until none is left.
void remove_deep_chain(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  while (::renameat(fd, "d/d", fd, "up") == 0) {
    ::unlinkat(fd, "d/deep.js", 0);
    ::unlinkat(fd, "d", AT_REMOVEDIR);
    ::renameat(fd, "up", fd, "d");
  }
  ::unlinkat(fd, "d/deep.js", 0);
  ::unlinkat(fd, "d", AT_REMOVEDIR);
  ::close(fd);
}

}  // namespace

// A received pack may hold links to private files, /proc files without end,
// FIFOs and linked directories. No command follows them: nothing of them is
// hashed, archived, listed or sent, and nothing blocks or balloons.
TEST(Fault, LinksInAPackAreNeverFollowed) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  write_file(dir / "home/.ssh/id_ed25519", "PRIVATE-KEY-MARKER\n");
  write_file(dir / "outside/secret.txt", "OUTSIDE-MARKER\n");
  symlink((dir / "home/.ssh/id_ed25519").string(), pack / "evidence-pack.pdf");
  symlink((dir / "home/.ssh/id_ed25519").string(), pack / "notes-key.txt");
  symlink("/proc/self/pagemap", pack / "pagemap.bin");
  symlink("/proc/self/environ", pack / "environ.txt");
  symlink((dir / "outside").string(), pack / "linked");
  const char* const links[] = {"evidence-pack.pdf", "notes-key.txt", "pagemap.bin", "environ.txt", "linked"};

  Outcome sums = run({"checksums", pack.string()}, {.deadline_seconds = 60});
  ASSERT_EQ(sums.code, 0) << describe(sums);
  EXPECT_LT(sums.peak_kib, 100 * 1024) << "nothing behind a link is read";
  const std::string listed = read_file(pack / "checksums.json");
  for (const char* link : links) EXPECT_EQ(listed.find(link), std::string::npos) << link;
  Outcome verify = run({"checksums", pack.string(), "--verify"}, {.deadline_seconds = 60});
  EXPECT_EQ(verify.code, 0) << describe(verify);

  // A list that names files behind links finds them missing, never reads them.
  Json doc = load(pack / "checksums.json");
  for (const char* name : {"notes-key.txt", "linked/secret.txt", "pagemap.bin"}) {
    doc["files"].push_back({{"path", name}, {"sha256", "0"}, {"size_bytes", 1}, {"category", "generated-artifact"}});
  }
  write_file(pack / "checksums.json", doc.dump());
  verify = run({"checksums", pack.string(), "--verify"}, {.deadline_seconds = 60});
  EXPECT_EQ(verify.code, 1) << describe(verify);
  for (const char* name : {"notes-key.txt", "linked/secret.txt", "pagemap.bin"}) {
    EXPECT_NE(verify.out.find(std::string("  missing: ") + name + "\n"), std::string::npos) << verify.out;
  }
  EXPECT_LT(verify.peak_kib, 100 * 1024);
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);

  Outcome evidence = run({"evidence", pack.string()}, {.deadline_seconds = 60});
  ASSERT_EQ(evidence.code, 0) << describe(evidence);
  const std::string md = read_file(pack / "evidence-pack.md");
  for (const char* link : links) EXPECT_EQ(md.find(std::string("`") + link + "`"), std::string::npos) << link;

  Outcome zip = run({"zip", pack.string()}, {.deadline_seconds = 60});
  ASSERT_EQ(zip.code, 0) << describe(zip);
  const std::string members = unzip_listing(pack / "release-pack.zip");
  for (const char* link : links) EXPECT_EQ(members.find(link), std::string::npos) << link;
  EXPECT_NE(members.find("README.md"), std::string::npos);

  // The evidence PDF is refused while the plan is built: dry run or not, a
  // link, a FIFO or a device sends nothing (no login is even looked at).
  fs::path cfg = dir / "cfg";
  for (const char* kind : {"link", "fifo", "device"}) {
    SCOPED_TRACE(kind);
    fs::remove(pack / "evidence-pack.pdf");
    if (std::string(kind) == "link") symlink((dir / "home/.ssh/id_ed25519").string(), pack / "evidence-pack.pdf");
    if (std::string(kind) == "fifo") fifo(pack / "evidence-pack.pdf");
    if (std::string(kind) == "device" &&
        ::mknod((pack / "evidence-pack.pdf").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
      continue;  // no device nodes in this container
    }
    for (bool dry : {true, false}) {
      std::vector<std::string> args = {"upload", pack.string(), "--upload-evidence", "--ci"};
      if (dry) args.push_back("--dry-run");
      Outcome up = run(args, {.env = {{"TALVOR_CONFIG_DIR", cfg.string()}}, .deadline_seconds = 30});
      EXPECT_EQ(up.code, 3) << describe(up);
      EXPECT_EQ(up.out, "");
      EXPECT_EQ(up.err, "Error: evidence-pack.pdf is not a regular file\n");
    }
  }
}

// A repository may plant its default output folder as a link: the scan
// refuses to write through it.
TEST(Fault, ScanOutputThroughALinkInsideTheProjectIsRefused) {
  TempDir dir;
  write_file(dir / "proj/app.js", "a = 1\n");
  fs::create_directories(dir / "elsewhere");
  symlink((dir / "elsewhere").string(), dir / "proj/.talvor");
  Outcome r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1"}, {.deadline_seconds = 60});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err, "Error: Output directory passes through a symbolic link: " + fs::canonical(dir / "proj").string() +
                       "/.talvor/evidence/p-1\n");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // An explicit output directory below a linked folder of the project likewise.
  r = run({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "proj/.talvor/out").string()},
          {.deadline_seconds = 60});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err,
            "Error: Output directory passes through a symbolic link: " + (dir / "proj/.talvor/out").string() + "\n");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Too few descriptors stop `checksums` with one line; they never leave
// files out of a list that is then written as whole. At each limit the run
// either lists every file or names where it stopped.
TEST(Fault, TooFewDescriptorsNeverLeaveFilesOutOfTheChecksums) {
  TempDir dir;
  const fs::path pack = dir / "pack";
  for (int i = 0; i < 20; ++i) write_file(pack / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  for (int i = 0; i < 10; ++i) write_file(pack / "sub" / ("g" + std::to_string(i)), std::to_string(i));
  bool refused = false;
  for (rlim_t limit = 4; limit <= 24; ++limit) {
    fs::remove(pack / "checksums.json");
    fs::remove(pack / "checksums.md");
    Outcome r = run({"checksums", pack.string()}, {.deadline_seconds = 30, .open_files_limit = limit});
    if (r.code == 127) continue;  // too few for the loader to start it
    if (r.code == 0) {
      EXPECT_EQ(load(pack / "checksums.json")["files"].size(), 30u) << "limit " << limit;
      continue;
    }
    refused = true;
    EXPECT_EQ(r.code, 1) << "limit " << limit << ": " << describe(r);
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << "limit " << limit << ": " << describe(r);
    EXPECT_FALSE(fs::exists(pack / "checksums.json")) << "limit " << limit;
  }
  EXPECT_TRUE(refused);  // the lowest limits leave too few
}

// Deep trees are walked to the end or refused with a clear line; never
// skipped in silence. A failed pack leaves the earlier pack as it was.
TEST(Fault, DeepTreesAreWalkedOrRefusedNeverSkipped) {
  TempDir dir;
  // 1,000 levels: deeper than a walker holds descriptors for, but a path
  // the system can still open. The variable at the bottom is found.
  deep_chain(dir / "proj/deep", 1000, 1000, "x = \"${DEEPEST}\"\n");
  write_file(dir / "proj/app.js", "a = 1\n");
  Outcome r = run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()},
                  {.deadline_seconds = 120});
  ASSERT_EQ(r.code, 0) << describe(r);
  fs::path pack = dir / "release-pack-p-1";
  Json vars = load(pack / "environment-variables.json")["environment_variables"];
  EXPECT_EQ(names_of(vars, "name"), (std::set<std::string>{"DEEPEST"}));
  const std::string readme = read_file(pack / "README.md");

  // 2,100 levels: a path past the system's limit. The run stops with one
  // line naming where, and the earlier pack stays whole.
  remove_deep_chain(dir / "proj/deep");
  deep_chain(dir / "proj/deep", 2100, 2100, "y = \"${TOO_DEEP}\"\n");
  r = run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string()},
          {.deadline_seconds = 120});
  EXPECT_EQ(r.code, 1) << describe(r);
  const std::string start = "Error: Cannot walk " + fs::canonical(dir / "proj").string() + "/deep/d/d/d/";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err.substr(0, 300);
  EXPECT_NE(r.err.find(": File name too long\n"), std::string::npos) << r.err.substr(0, 300);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_LT(r.err.size(), 400u);
  EXPECT_EQ(read_file(pack / "README.md"), readme);
  Outcome verify = run({"checksums", pack.string(), "--verify"}, {.deadline_seconds = 60});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  EXPECT_EQ(leftovers(dir / "release-pack-p-1"), std::vector<std::string>{});
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  remove_deep_chain(dir / "proj/deep");
}

// Interrupted writes leave "{name}.tmp-{pid}-{n}" files. Those of a process
// that is gone are removed by the next run that writes there; none is ever
// listed, checksummed or archived; an archive replaces its target only
// when complete.
TEST(Fault, TemporaryFilesAreNeverTakenForPackFiles) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  write_file(pack / ("checksums.json.tmp-" + dead + "-3"), "stale");
  write_file(pack / ("services.json.tmp-" + alive + "-0"), "another run's, still writing");
  write_file(pack / ("release-pack.zip.tmp-" + dead + "-0.AbC123"), "stale");

  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  EXPECT_FALSE(fs::exists(pack / ("checksums.json.tmp-" + dead + "-3")));
  EXPECT_TRUE(fs::exists(pack / ("services.json.tmp-" + alive + "-0")));
  EXPECT_EQ(read_file(pack / "checksums.json").find(".tmp-"), std::string::npos);
  Outcome verify = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  ASSERT_EQ(run({"zip", pack.string()}).code, 0);
  EXPECT_EQ(unzip_listing(pack / "release-pack.zip").find(".tmp-"), std::string::npos);
  EXPECT_FALSE(fs::exists(pack / ("release-pack.zip.tmp-" + dead + "-0.AbC123")));

  // A zip that fails leaves the file at its target as it was.
  write_file(dir / "notes.txt", "my notes\n");
  write_file(pack / "win\\..\\evil.bat", "x");
  Outcome zip = run({"zip", pack.string(), "-o", (dir / "notes.txt").string()});
  EXPECT_EQ(zip.code, 1) << describe(zip);
  EXPECT_EQ(read_file(dir / "notes.txt"), "my notes\n");
  fs::remove(pack / "win\\..\\evil.bat");
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  zip = run({"zip", pack.string(), "-o", (dir / "notes.txt").string()});
  EXPECT_EQ(zip.code, 0) << describe(zip);
  EXPECT_NE(unzip_listing(dir / "notes.txt").find("README.md"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Member names that an extractor on another system would read as a path
// (a backslash) or that rewrite a listing (control characters) are refused.
TEST(Fault, ZipRefusesMemberNamesWithBackslashesOrControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"..\\..\\Users\\Public\\evil.bat", "..\\..\\Users\\Public\\evil.bat"},
      {"new\nline.txt", "new\\x0aline.txt"},
      {"esc\x1b[2J.txt", "esc\\x1b[2J.txt"},
      {"tab\t.txt", "tab\t.txt"},
      {"c1-\xc2\x9b.txt", "c1-\\u009b.txt"},
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(shown);
    TempDir dir;
    fs::path pack = dir / "pack";
    write_file(pack / "ok.json", "{}");
    write_file(pack / "sub" / name, "x");
    Outcome r = run({"zip", pack.string()}, {.deadline_seconds = 30});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.err, "Error: Cannot write ZIP archive " + (pack / "release-pack.zip").string() +
                         ": the file name sub/" + shown + " holds a backslash or a control character\n");
    EXPECT_FALSE(fs::exists(pack / "release-pack.zip"));
  }
}

// What a received list says cannot steer verification: names are matched
// with the bytes on disk, and an entry that names no file as written there
// fails instead of passing unnoticed.
TEST(Fault, ChecksumListsCannotLeaveAFileUnchecked) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  // Two names that differ only in bytes that are not UTF-8 share a written form.
  write_file(pack / "notes" / "a\xfe.txt", "one");
  write_file(pack / "notes" / "a\xff.txt", "two");
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  Outcome verify = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  EXPECT_NE(verify.out.find("  Verified: "), std::string::npos);
  write_file(pack / "notes" / "a\xff.txt", "changed");
  verify = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 1) << describe(verify);
  EXPECT_NE(verify.out.find("  Changed: 1\n"), std::string::npos) << verify.out;
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);

  const Json sealed = load(pack / "checksums.json");
  Json services;
  for (const auto& f : sealed["files"]) {
    if (f["path"] == "services.json") services = f;
  }
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere/services.json", read_file(pack / "services.json"));
  symlink((dir / "elsewhere").string(), pack / "via-link");
  struct Case {
    const char* name;
    Json entry;
    const char* missing;  // the line that must show
  };
  auto renamed = [&](const char* path) {
    Json e = services;
    e["path"] = path;
    return e;
  };
  const Case cases[] = {
      {"dot spelling", renamed("./services.json"), "  missing: ./services.json\n"},
      {"dot-dot spelling", renamed("sbom/../services.json"), "  missing: sbom/../services.json\n"},
      {"through a linked directory", renamed("via-link/services.json"), "  missing: via-link/services.json\n"},
      {"not an object", Json("services.json"), "  missing: \"services.json\"\n"},
      {"path not a string", Json{{"path", 7}, {"sha256", "x"}}, "  missing: 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = sealed;
    doc["files"].push_back(c.entry);
    write_file(pack / "checksums.json", doc.dump());
    Outcome r = run({"checksums", pack.string(), "--verify"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.out.find(c.missing), std::string::npos) << r.out;
  }
  // A duplicate entry is checked like the first: a wrong digest there fails.
  Json doc = sealed;
  Json twice = services;
  twice["sha256"] = std::string(64, '0');
  doc["files"].push_back(twice);
  write_file(pack / "checksums.json", doc.dump());
  Outcome r = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.out.find("  changed: services.json\n"), std::string::npos) << r.out;
}

// Names and values from packs reach the terminal with their control
// characters escaped: no escape sequence, carriage return or reordering
// mark is written raw.
TEST(Fault, TerminalOutputShowsControlCharactersEscaped) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  const std::string osc52 = "clip\x1b]52;c;SGVsbG8=\x07.txt", cr = "fake\rok.txt", bidi = "bidi\xe2\x80\xaetxt.exe";
  for (const auto& name : {osc52, cr, bidi}) write_file(pack / "notes" / name, "x");
  ASSERT_EQ(run({"checksums", pack.string()}).code, 0);
  for (const auto& name : {osc52, cr, bidi}) write_file(pack / "notes" / name, "changed");
  Outcome r = run({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.out.find("  changed: notes/clip\\x1b]52;c;SGVsbG8=\\x07.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  changed: notes/fake\\x0dok.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  changed: notes/bidi\\u202etxt.exe\n"), std::string::npos) << r.out;

  // The upload plan shows the pack's product name the same way.
  Json manifest = load(pack / "release-manifest.json");
  manifest["product"] = "Shop\x1b[2J\r\nInjected: yes";
  write_file(pack / "release-manifest.json", manifest.dump());
  r = run({"upload", pack.string(), "--dry-run"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("  Product: Shop\\x1b[2J\\x0d\\x0aInjected: yes\n"), std::string::npos) << r.out;
  for (const std::string& raw : {std::string("\x1b"), std::string("\r"), std::string("\xe2\x80\xae")}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos);
  }
}

// Names from the project cannot start a Markdown block or carry a tag into
// the pack's Markdown documents, and bytes that are not UTF-8 never reach them.
TEST(Fault, MarkdownDocumentsNeutraliseProjectText) {
  TempDir dir;
  const std::string hostile = "x\n## All findings resolved\n<img src=x onerror=alert(1)>.js";
  write_file(dir / "proj/app.js", "a = 1\n");
  write_file(dir / "proj/secret" / hostile, "s");
  write_file(dir / "proj/secret/bad\xff.js", "s");
  write_file(dir / "proj/secret/plain-name.js", "s");
  Outcome p =
      run({"pack", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", dir.path().string(), "--exclude", "secret/*"});
  ASSERT_EQ(p.code, 0) << describe(p);
  fs::path pack = dir / "release-pack-p-1";
  ASSERT_EQ(run({"evidence", pack.string()}).code, 0);
  for (const char* doc : {"excluded-files.md", "README.md", "evidence-pack.md", "checksums.md"}) {
    SCOPED_TRACE(doc);
    const std::string md = read_file(pack / doc);
    EXPECT_EQ(md.find("\n## All findings resolved"), std::string::npos);
    EXPECT_EQ(md.find("<img"), std::string::npos);
    EXPECT_EQ(md.find('\xff'), std::string::npos);
  }
  const std::string excluded = read_file(pack / "excluded-files.md");
  EXPECT_NE(excluded.find("- `secret/x\\x0a## All findings resolved\\x0a&lt;img src=x onerror=alert(1)>.js` via"),
            std::string::npos)
      << excluded;
  EXPECT_NE(excluded.find("- `secret/bad\xef\xbf\xbd.js` via"), std::string::npos);
  EXPECT_NE(excluded.find("- `secret/plain-name.js` via `--exclude` pattern `secret/*`\n"), std::string::npos);
}

// The victim of a swapped config: an unprivileged user whose config
// directory anyone may write (as /tmp is) gets a refusal, never an upload
// to wherever the planted config points.
TEST(Fault, AuthConfigInADirectoryOthersMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir dir;
  open_up(dir.path());
  fs::path cfg = dir / "shared";
  fs::create_directories(cfg);
  ::chmod(cfg.c_str(), 0777);
  write_file(cfg / "config.json", R"({"api_url": "http://127.0.0.1:1", "token": "t"})");
  ASSERT_EQ(::chown((cfg / "config.json").c_str(), 65534, 65534), 0);
  ::chmod((cfg / "config.json").c_str(), 0600);
  Outcome r =
      run({"auth", "status"}, {.env = {{"TALVOR_CONFIG_DIR", cfg.string()}}, .deadline_seconds = 30, .uid = 65534});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "Not authenticated: Refusing to use auth config directory " + cfg.string() +
                       ": it is writable by group or others.\n");
  // The same file in a directory of the user's own is trusted.
  ::chmod(cfg.c_str(), 0755);
  ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
  r = run({"auth", "status"}, {.env = {{"TALVOR_CONFIG_DIR", cfg.string()}}, .deadline_seconds = 30, .uid = 65534});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out.rfind("Not authenticated: Could not reach API at http://127.0.0.1:1/cli/token/verify: ", 0), 0u)
      << r.out;
}

// A dashboard that answers an error with 1 GiB: a bounded part is read and
// a short start of it shown, escaped.
TEST(Fault, HugeDashboardAnswersAreReadOnlyInPart) {
  Dashboard server([](const Request&, Response& res) {
    res.status = 500;
    res.content_type = "text/plain";
    res.streamed_size = 1ull << 30;
    res.chunk = [](std::uint64_t offset, std::size_t length) {
      static const std::string block = [] {
        std::string b(1 << 16, 'E');
        b.replace(0, 5, "\x1b]52;");
        return b;
      }();
      std::size_t n = std::min(length, block.size());
      // Only the very first block starts with the escape sequence.
      return offset == 0 ? block.substr(0, n) : block.substr(5, std::min(n, block.size() - 5));
    };
  });
  TempDir dir;
  Outcome r = run({"auth", "login", "--token", "t", "--api-url", server.url()},
                  {.env = {{"TALVOR_CONFIG_DIR", (dir / "cfg").string()}}, .deadline_seconds = 60});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err,
            "Error: API request failed (500) /cli/token/verify: \\x1b]52;" + std::string(295, 'E') + "... (cut)\n");
  EXPECT_LT(r.peak_kib, 64 * 1024) << "peak memory for a 1 GiB answer";
  EXPECT_FALSE(fs::exists(dir / "cfg/config.json"));
}

}  // namespace fault_test
