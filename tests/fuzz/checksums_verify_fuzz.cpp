// checksums.json as it arrives with someone else's pack: verification
// either refuses it with a one-line error or gives a result that accounts
// for the pack's own files only, with a status that matches its lists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_common.hpp"
#include "pack/checksums.hpp"
#include "pack/pack.hpp"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kFiles = {"release-manifest.json", "sub/b.txt", "sub/c", "a-b.json"};

// A small pack written once per process.
const fs::path& pack_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("talvor-fuzz-pack-" + std::to_string(::getpid()));
    fs::create_directories(d / "sub");
    for (const auto& name : kFiles) std::ofstream(d / name) << name << "\n";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvor;
  const fs::path& dir = pack_dir();
  std::ofstream(dir / "checksums.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  pack::ChecksumVerification result;
  try {
    result = pack::verify_pack_checksums(pack::open_pack(dir, pack::Purpose::verify));
  } catch (const core::ValueError& e) {
    fuzz::check(std::string_view(e.what()).find('\n') == std::string_view::npos, "one-line error message");
    return 0;
  }
  const bool clean = result.changed.empty() && result.missing.empty() && result.extra.empty();
  fuzz::check(result.status == (clean ? "ok" : "failed"), "status matches the lists");
  for (const auto* list : {&result.verified, &result.changed, &result.extra}) {
    for (const auto& name : *list) fuzz::check(kFiles.count(name) == 1, "only the pack's own files are checked");
  }
  std::set<std::string> found(result.verified.begin(), result.verified.end());
  found.insert(result.changed.begin(), result.changed.end());
  for (const auto& name : result.extra) fuzz::check(found.count(name) == 0, "an extra file is not also listed");
  return 0;
}
