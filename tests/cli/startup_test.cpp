// What the binary maps at start-up, and how commands fail when a library
// that is loaded on first use cannot be loaded.
#include <gtest/gtest.h>

#include "support/packs.hpp"
#include "support/support.hpp"

namespace startup_test {

using namespace talvor::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Environment in which each library below is found first as a file that is
// not a shared object, as a broken or foreign installation would have it.
std::map<std::string, std::optional<std::string>> broken_libraries(const TempDir& dir) {
  for (const char* name : {TALVOR_CURL_SONAME, TALVOR_ZIP_SONAME, TALVOR_HPDF_SONAME, TALVOR_ICU_SONAME}) {
    write_file(dir / "broken-libs" / name, "not a shared object\n");
  }
  return {{"LD_LIBRARY_PATH", (dir / "broken-libs").string()}};
}

void expect_load_error(const RunResult& r, int code, const std::string& library) {
  EXPECT_EQ(r.code, code) << r.out << r.err;
  const std::string prefix = "Error: Cannot load " + library + ": ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_TRUE(contains(r.err, (fs::path("broken-libs") / library).string())) << r.err;  // the loader's reason
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;                               // one line
}

}  // namespace

// The libraries that only some commands need must not be mapped by the
// commands that do not: the loader's own trace of the process lists every
// shared object it opens.
TEST(Startup, CommandsMapOnlyTheLibrariesTheyNeed) {
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop");
  std::vector<std::string> lazy{"libcurl", "libzip", "libz.so", "libhpdf", "libicu", "libstdc++"};
#ifdef TALVOR_STATIC_CRYPTO
  lazy.push_back("libcrypto");
#endif
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"checksums", pack.string()}, {"checksums", "--verify", pack.string()}}) {
    auto r = run_talvor(args, {.env = {{"LD_DEBUG", "libs"}}});
    EXPECT_EQ(r.code, 0) << args[0] << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "libc.so.6")) << "no loader trace for " << args[0] << ":\n" << r.err;
    for (const auto& library : lazy) EXPECT_FALSE(contains(r.err, library)) << args[0] << " maps " << library;
  }
  // The trace does show a library that a command loads, by the name the build found.
  auto r = run_talvor({"zip", pack.string()}, {.env = {{"LD_DEBUG", "libs"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, TALVOR_ZIP_SONAME)) << r.err;
  EXPECT_TRUE(contains(r.err, TALVOR_ZLIB_SONAME)) << r.err;
  EXPECT_FALSE(contains(r.err, "libcurl")) << r.err;
}

TEST(LazyLibraries, UnloadableLibrariesFailTheCommandWithTheLoadersReason) {
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop");
  auto env = broken_libraries(dir);

  // libzip is loaded before anything is written to the pack: the checksums
  // would list the new file.
  write_file(pack / "notes.md", "# notes\n");
  const std::string checksums = read_file(pack / "checksums.json");
  auto r = run_talvor({"zip", pack.string()}, {.env = env});
  expect_load_error(r, 1, TALVOR_ZIP_SONAME);
  EXPECT_FALSE(fs::exists(pack / "release-pack.zip"));
  EXPECT_EQ(read_file(pack / "checksums.json"), checksums);

  expect_load_error(run_talvor({"export", pack.string(), "-f", "pdf"}, {.env = env}), 1, TALVOR_HPDF_SONAME);
  EXPECT_FALSE(fs::exists(pack / "evidence-pack.pdf"));

  // The pack directory's slug lower-cases non-ASCII text through ICU; ASCII
  // text never needs it.
  env["PATH"] = "/nonexistent";
  const auto pack_args = [&](const std::string& product) {
    const std::string out = (dir / "out").string();
    return std::vector<std::string>{"pack", (dir / "proj").string(), "-p", product, "-v", "1", "-o", out};
  };
  expect_load_error(run_talvor(pack_args("Ünïcode Shop"), {.env = env, .fakebin = false}), 1, TALVOR_ICU_SONAME);
  EXPECT_FALSE(fs::exists(dir / "out"));
  r = run_talvor(pack_args("Shop"), {.env = env, .fakebin = false});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(dir / "out/release-pack-shop-1")) << r.out;
}

TEST(LazyLibraries, UploadCommandsReportAnUnloadableLibraryAsAnUploadError) {
  TempDir dir;
  auto env = broken_libraries(dir);
  env["TALVOR_CONFIG_DIR"] = (dir / "cfg").string();
  env["HOME"] = (dir / "home").string();

  auto r = run_talvor({"auth", "login", "--token", "tv_token", "--api-url", "http://127.0.0.1:9"}, {.env = env});
  expect_load_error(r, 1, TALVOR_CURL_SONAME);
  EXPECT_FALSE(fs::exists(dir / "cfg/config.json"));

  write_file(dir / "cfg/config.json", R"({"api_url": "http://127.0.0.1:9", "token": "tv_token"})");
  fs::permissions(dir / "cfg/config.json", fs::perms::owner_read | fs::perms::owner_write);  // a token file is private
  fs::path pack = make_pack(dir, "Shop");
  expect_load_error(run_talvor({"upload", pack.string(), "--ci"}, {.env = env}), 3, TALVOR_CURL_SONAME);

  // The dashboard slug of a non-ASCII product name needs ICU.
  TempDir other;
  fs::path unicode_pack = make_pack(other, "Ünïcode Shop");
  expect_load_error(run_talvor({"upload", unicode_pack.string(), "--ci"}, {.env = env}), 3, TALVOR_ICU_SONAME);
}

}  // namespace startup_test
