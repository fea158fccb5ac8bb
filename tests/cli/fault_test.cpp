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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/support.hpp"

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

struct Faults {
  std::vector<std::string> wrapper;  // argv run before the binary (e.g. a shell setting up a mount)
  std::map<std::string, std::string> env;
  int deadline_seconds = 120;
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes
  bool ignore_xfsz = false;               // as a shell's `trap '' XFSZ` would
  std::optional<uid_t> uid;               // run as this user (and its group)
};

struct Outcome {
  int code = -1;  // negative signal number for a death by signal
  bool timed_out = false;
  double seconds = 0;
  long peak_kib = 0;
  std::string out, err;
};

// Runs the binary (behind the wrapper, if any) with the stand-in tools first
// on PATH; kills its process group at the deadline.
Outcome run(const std::vector<std::string>& args, const Faults& f = {}) {
  TempDir io;
  fs::path out = io / "out", err = io / "err";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (fakebin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (const auto& [k, v] : f.env) ::setenv(k.c_str(), v.c_str(), 1);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (f.ignore_xfsz) ::signal(SIGXFSZ, SIG_IGN);
    if (f.file_size_limit) {
      rlimit lim{*f.file_size_limit, *f.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (f.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*f.uid) != 0 || ::setuid(*f.uid) != 0)) ::_exit(126);
    std::vector<std::string> argv = f.wrapper;
    argv.push_back(TALVOR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  rusage usage{};
  auto deadline = start + std::chrono::seconds(f.deadline_seconds);
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::string describe(const Outcome& r) {
  return "exit " + std::to_string(r.code) + (r.timed_out ? " (timed out)" : "") + " after " +
         std::to_string(r.seconds) + " s\nstdout: " + r.out.substr(0, 2000) + "\nstderr: " + r.err.substr(0, 2000);
}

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
  Outcome zip = run({"zip", pack.string()}, {.deadline_seconds = 60});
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
  Faults f{.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, mnt.string(), mnt.string()},
           .deadline_seconds = 60};
  Outcome r = run({"pack", proj.string(), "-p", "P", "-v", "1", "-o", mnt.string()}, f);
  if (r.code == 200 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no tmpfs mounts here: " << r.err;
  }
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Cannot write " +
                                                   (mnt / "release-pack-p-1/environment-variables.json").string() +
                                                   ": No space left on device");
  EXPECT_EQ(r.err.find("LEFTOVER "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("torn"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("whole " + (mnt / "release-pack-p-1/environment-variables.json").string()), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("whole " + (mnt / "release-pack-p-1/release-manifest.json").string()), std::string::npos)
      << r.err;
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
  // Without checksums.json the pack is read as it is, so the document itself is met.
  fs::remove(pack / "checksums.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.document + (c.fifo ? " (FIFO)" : " (/dev/zero)"));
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
