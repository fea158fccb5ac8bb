#include "evidence/evidence.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "evidence/html.hpp"
#include "evidence/markdown.hpp"
#include "evidence/model.hpp"
#include "evidence/pdf.hpp"
#include "scanner/checksums.hpp"

namespace talvor::evidence {
namespace fs = std::filesystem;

namespace {

// clang-format off
#define TALVOR_ZIP_FUNCTIONS(X)      \
  X(zip_open)                        \
  X(zip_discard)                     \
  X(zip_close)                       \
  X(zip_strerror)                    \
  X(zip_error_init_with_code)        \
  X(zip_error_strerror)              \
  X(zip_error_fini)                  \
  X(zip_source_file)                 \
  X(zip_source_free)                 \
  X(zip_file_add)                    \
  X(zip_set_file_compression)        \
  X(zip_file_set_mtime)              \
  X(zip_file_set_external_attributes)
// clang-format on

struct ZipApi {
  TALVOR_ZIP_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

// libzip, loaded by the first archive of the process.
const ZipApi& libzip() {
  static const auto loaded = core::load_library<ZipApi>(
      TALVOR_ZIP_SONAME, [](core::DynamicLibrary& lib, ZipApi& api) { TALVOR_ZIP_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  if (!loaded.error.empty()) throw core::ValueError(loaded.error);
  return loaded.api;
}

// Discards the archive (and libzip's temporary file) unless closed.
struct ZipHandle {
  zip_t* za = nullptr;
  ~ZipHandle() {
    if (za) libzip().zip_discard(za);
  }
};

[[noreturn]] void zip_failure(const fs::path& target, const std::string& reason) {
  throw core::ValueError("Cannot write ZIP archive " + core::display_path(target) + ": " + reason);
}

// Removes an earlier archive at target; a directory there is an error.
void remove_old_archive(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status)) zip_failure(target, "it is a directory");
  if (!fs::remove(target, ec) || ec) zip_failure(target, "cannot delete the existing file: " + ec.message());
}

}  // namespace

EvidencePaths generate_evidence(const fs::path& pack_dir) {
  fs::path root = core::resolve_path(pack_dir);
  std::error_code ec;
  if (!fs::is_regular_file(root / "release-manifest.json", ec)) {
    throw core::ValueError("Not a Talvor release pack: " + core::display_path(root));
  }
  scanner::write_pack_checksums(root);
  core::Json data = pack_json(root);
  EvidencePaths paths{root / "evidence-pack.html", root / "evidence-pack.md"};
  // The HTML lists the pack before either document of this run exists; the
  // Markdown lists it after the HTML is written.
  core::write_file_atomic(paths.html, html_document(root, data));
  core::write_file_atomic(paths.markdown, markdown_document(root, data));
  return paths;
}

fs::path export_evidence(const fs::path& pack_dir, const std::string& format) {
  EvidencePaths paths = generate_evidence(pack_dir);
  std::string kind = core::to_lower(format);
  if (kind == "md" || kind == "markdown") return paths.markdown;
  if (kind == "html") return paths.html;
  if (kind != "pdf") throw core::ValueError("Supported formats are html, markdown and pdf.");
  fs::path root = paths.html.parent_path();
  fs::path pdf = root / "evidence-pack.pdf";
  generate_pdf(root, pack_json(root), pdf);
  return pdf;
}

fs::path zip_pack(const fs::path& pack_dir, const std::optional<fs::path>& output) {
  fs::path root = core::resolve_path(pack_dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw core::ValueError("Pack path must be an existing directory: " + core::display_path(root));
  }
  const ZipApi& zip = libzip();  // before anything is written
  scanner::write_pack_checksums(root);

  fs::path target = output ? *output : root / "release-pack.zip";
  remove_old_archive(target);
  fs::path parent = fs::absolute(target, ec).parent_path();
  if (!fs::is_directory(parent, ec)) zip_failure(target, "its directory does not exist");
  // Compared with every walked file, so the archive never holds itself.
  const fs::path self = core::resolve_path(target);

  int error = 0;
  ZipHandle archive;
  archive.za = zip.zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive.za) {
    zip_error_t err;
    zip.zip_error_init_with_code(&err, error);
    std::string reason = zip.zip_error_strerror(&err);
    zip.zip_error_fini(&err);
    zip_failure(target, reason);
  }
  zip_t* za = archive.za;
  std::size_t members = 0;
  for (const auto& entry : core::walk_files(root)) {
    if (fs::path(entry.path).filename() == self.filename() && core::resolve_path(entry.path) == self) continue;
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) zip_failure(target, entry.rel + ": " + std::strerror(errno));
    zip_source_t* src = zip.zip_source_file(za, entry.path.c_str(), 0, -1);
    if (!src) zip_failure(target, entry.rel + ": " + zip.zip_strerror(za));
    zip_int64_t index = zip.zip_file_add(za, entry.rel.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip.zip_source_free(src);
      zip_failure(target, entry.rel + ": " + zip.zip_strerror(za));
    }
    auto i = static_cast<zip_uint64_t>(index);
    // libzip's default level is 9 and it stores small files: ask for 6.
    if (zip.zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip.zip_file_set_mtime(za, i, st.st_mtime, 0) != 0 ||
        zip.zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16) != 0) {
      zip_failure(target, entry.rel + ": " + zip.zip_strerror(za));
    }
    ++members;
  }
  if (members == 0) zip_failure(target, "the pack holds no files");
  // Files are read here; libzip writes a temporary file and renames it.
  if (zip.zip_close(za) != 0) zip_failure(target, zip.zip_strerror(za));
  archive.za = nullptr;
  return target;
}

}  // namespace talvor::evidence
