// The pack as a ZIP archive, written with libzip.
#include "pack/archive.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "pack/precompress.hpp"

namespace talvor::pack {
namespace fs = std::filesystem;

namespace {

// The Unix file type of a regular file, as ZIP readers expect it above the mode bits.
constexpr zip_uint32_t kRegularFile = 0100000;

// clang-format off
#define TALVOR_ZIP_FUNCTIONS(X)      \
  X(zip_open)                        \
  X(zip_discard)                     \
  X(zip_close)                       \
  X(zip_strerror)                    \
  X(zip_error_init)                  \
  X(zip_error_init_with_code)        \
  X(zip_error_set)                   \
  X(zip_error_strerror)              \
  X(zip_error_to_data)               \
  X(zip_error_fini)                  \
  X(zip_stat_init)                   \
  X(zip_source_function)             \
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

// An earlier archive at target is replaced only once the new one is
// complete; a directory there is an error.
void check_target(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (!ec && fs::is_directory(status)) zip_failure(target, "it is a directory");
}

// Extractors on other systems read a backslash as a separator (a member
// "..\\x" escapes the folder it is extracted to) and control characters
// can rewrite what a listing shows.
bool is_unsafe_member_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b == '\\' || b < 0x20 || b == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// What the members share while zip_close reads them, one after another: a
// staging buffer for the large files read here (libzip asks for a few KiB
// at a time) and the first failure, told in the error line.
struct Reading {
  static constexpr std::size_t kBuffer = 256 * 1024;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::string failure;
};

// A member's bytes as libzip reads them while it writes the archive. Most
// come deflated from the precompressor, so libzip copies them; files above
// its limit are read here and deflated by libzip. libzip's own file source
// stats and opens every file twice and seeks in it; this one opens it once
// and reports what the walk's stat saw.
struct ArchiveMember {
  int root_fd = -1;  // the pack: members are opened below it, no link followed
  const core::WalkEntry* entry = nullptr;
  std::size_t index = 0;
  core::FileInfo info;
  Reading* reading = nullptr;
  Precompressor* precompressed = nullptr;  // null: read here
  zip_error_t error{};
  // Read here:
  std::unique_ptr<core::InputFile> file;
  std::size_t begin = 0, end = 0;  // staged bytes not yet handed out
  std::uint64_t delivered = 0;
  // Precompressed: what a stat reports (also after the output is released).
  const Deflated* deflated = nullptr;
  bool known = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;

  zip_int64_t fail(int code, int sys, const std::string& why) {
    libzip().zip_error_set(&error, code, sys);
    if (reading->failure.empty()) reading->failure = entry->rel + ": " + why;
    return -1;
  }

  zip_int64_t changed() { return fail(ZIP_ER_INCONS, 0, "it changed while it was being archived"); }

  // The precompressor's result, or a failure.
  bool fetch() {
    const Deflated& d = precompressed->get(index);
    if (!d.error.empty()) {
      fail(ZIP_ER_READ, 0, d.error);
      return false;
    }
    deflated = &d;
    known = true;
    crc = d.crc;
    compressed_size = d.data.size();
    return true;
  }

  zip_int64_t open() {
    delivered = 0;
    if (precompressed) return fetch() ? 0 : -1;
    file = std::make_unique<core::InputFile>(root_fd, entry->rel);
    if (!file->is_open()) return fail(ZIP_ER_OPEN, file->error(), std::strerror(file->error()));
    begin = end = 0;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    if (precompressed) {
      std::size_t n = std::min<std::size_t>(deflated->data.size() - delivered, len);
      std::memcpy(data, deflated->data.data() + delivered, n);
      delivered += n;
      return static_cast<zip_int64_t>(n);
    }
    if (begin == end) {
      std::ptrdiff_t r = file->read(reading->buffer.get(), Reading::kBuffer);
      if (r < 0) return fail(ZIP_ER_READ, file->error(), std::strerror(file->error()));
      begin = 0;
      end = static_cast<std::size_t>(r);
    }
    std::size_t n = std::min<std::size_t>(end - begin, len);
    std::memcpy(data, reading->buffer.get() + begin, n);
    begin += n;
    delivered += n;
    // The archive's sizes and checksums must be of the file the stat saw.
    if (delivered > info.size || (n == 0 && delivered != info.size)) return changed();
    return static_cast<zip_int64_t>(n);
  }

  void close() {
    if (precompressed && deflated) {
      precompressed->release(index);
      deflated = nullptr;
    }
    file.reset();
  }

  zip_int64_t stat(zip_stat_t* st) {
    libzip().zip_stat_init(st);
    st->size = info.size;
    st->mtime = static_cast<time_t>(info.modified);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    if (precompressed) {
      if (!known && !fetch()) return -1;
      st->comp_size = compressed_size;
      st->crc = crc;
      st->comp_method = ZIP_CM_DEFLATE;
      st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    }
    return sizeof(zip_stat_t);
  }
};

zip_int64_t member_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& m = *static_cast<ArchiveMember*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return m.open();
    case ZIP_SOURCE_READ:
      return m.read(data, len);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      m.close();
      return 0;
    case ZIP_SOURCE_STAT:
      if (len < sizeof(zip_stat_t)) return m.fail(ZIP_ER_INVAL, 0, "bad libzip request");
      return m.stat(static_cast<zip_stat_t*>(data));
    case ZIP_SOURCE_ERROR:
      return libzip().zip_error_to_data(&m.error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      libzip().zip_error_set(&m.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The time libzip stores for a member: the file's, or SOURCE_DATE_EPOCH's
// moment when set. libzip turns a time into DOS fields in local time, so the
// fixed moment is shifted to show its UTC fields in every time zone: the
// same archive bytes on every machine.
std::int64_t member_time(const core::FileInfo& info) {
  auto fixed = core::source_date_epoch();
  if (!fixed) return info.modified;
  std::time_t t = static_cast<std::time_t>(*fixed);
  std::tm fields{};
  gmtime_r(&t, &fields);
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&fields));
}

// The files that writing the checksums may write.
constexpr std::string_view kRefreshed[] = {CHECKSUMS, CHECKSUMS_MD};

// The files of the pack as the refresh check walked them (taken from it),
// brought up to date for those.
std::vector<core::WalkEntry> after_refresh(const fs::path& root, RefreshCheck& check) {
  std::vector<core::WalkEntry> entries = std::move(check.files);
  for (std::string_view name : kRefreshed) {
    auto at =
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const core::WalkEntry& e, std::string_view rel) { return core::walk_less(e.rel, rel); });
    const bool listed = at != entries.end() && at->rel == name;
    std::error_code ec;
    const fs::path path = root / name;
    const bool present = fs::is_regular_file(fs::symlink_status(path, ec));
    if (present && !listed) entries.insert(at, {std::string(name), path.string()});
    if (!present && listed) entries.erase(at);
  }
  return entries;
}

}  // namespace

fs::path zip_pack(Pack& pack, const std::optional<fs::path>& output) {
  const fs::path& root = pack.root;
  RefreshCheck& check = *pack.refresh;
  const ZipApi& zip = libzip();  // both before anything is written
  require_zlib();
  write_refreshed_checksums(pack);
  std::error_code ec;

  fs::path target = output ? *output : root / ARCHIVE;
  check_target(target);
  fs::path parent = fs::absolute(target, ec).parent_path();
  if (!fs::is_directory(parent, ec)) zip_failure(target, "its directory does not exist");
  core::remove_stale_temporaries(parent, target.filename().string() + ".tmp-");
  // Compared with every walked file, so the archive never holds itself.
  const fs::path self = core::resolve_path(target);

  // The check's walk lists the pack; only the checksum files have changed since.
  const std::vector<core::WalkEntry> entries = after_refresh(root, check);
  // The stat of each file the check hashed, by walk position; the files
  // written since are looked at afresh.
  std::vector<const core::FileInfo*> hashed(entries.size(), nullptr);
  for (std::size_t i = 0, d = 0; i < entries.size(); ++i) {
    const std::string& rel = entries[i].rel;
    while (d < check.digests.size() && core::walk_less(check.digests[d].rel, rel)) ++d;
    if (d == check.digests.size() || check.digests[d].rel != rel || !check.digests[d].info) continue;
    if (std::find(std::begin(kRefreshed), std::end(kRefreshed), rel) == std::end(kRefreshed)) {
      hashed[i] = &*check.digests[d].info;
    }
  }
  std::vector<const core::WalkEntry*> files;
  std::vector<const core::FileInfo*> seen;
  files.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const core::WalkEntry& entry = entries[i];
    if (fs::path(entry.path).filename() == self.filename() && core::resolve_path(entry.path) == self) continue;
    // An earlier archive in the pack is a container of the pack, not part
    // of it, wherever the new one goes.
    if (entry.rel == ARCHIVE) continue;
    if (is_unsafe_member_name(entry.rel)) {
      zip_failure(target, "the file name " + entry.rel + " holds a backslash or a control character");
    }
    files.push_back(&entry);
    seen.push_back(hashed[i]);
  }
  // Stat side by side what the check did not open; a failure is reported
  // for the first such file in walk order.
  std::vector<std::optional<core::FileInfo>> infos(files.size());
  std::vector<int> errors(files.size(), 0);
  core::parallel_for(
      files.size(),
      [&](std::size_t i) {
        infos[i] = seen[i] ? std::optional(*seen[i]) : core::file_info(files[i]->path.c_str());
        if (!infos[i]) errors[i] = errno;
      },
      core::kFileThreads);
  const core::Fd root_dir = core::open_directory(root.c_str());
  if (!root_dir) zip_failure(target, std::strerror(errno));
  std::vector<Precompressor::File> jobs;
  jobs.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!infos[i]) zip_failure(target, files[i]->rel + ": " + std::strerror(errors[i]));
    jobs.push_back({files[i]->rel.c_str(), infos[i]->size, infos[i]->size <= kPrecompressMax, root_dir.get()});
  }
  if (files.empty()) zip_failure(target, "the pack holds no files");

  Reading reading;
  // Sources point into members until zip_close: the vector never grows past this.
  std::vector<ArchiveMember> members(files.size());
  // Compresses while the members are added and the archive is written.
  Precompressor precompressor(jobs);
  // Declared last: discarding the archive frees the sources while the
  // members and the precompressor still exist.
  int error = 0;
  // Written under a temporary name and renamed over the target when whole:
  // a failure leaves an earlier file at the target as it was.
  const fs::path staging = core::temporary_path(target);
  struct Staged {
    const fs::path& path;
    bool done = false;
    ~Staged() {
      if (!done) ::unlink(path.c_str());
    }
  } staged{staging};
  // Interrupted, the run removes the staging file and libzip's own beside it.
  core::InterruptGuard staging_guard = core::InterruptGuard::temporary(staging);
  ZipHandle archive;
  archive.za = zip.zip_open(staging.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive.za) {
    zip_error_t err;
    zip.zip_error_init_with_code(&err, error);
    std::string reason = zip.zip_error_strerror(&err);
    zip.zip_error_fini(&err);
    zip_failure(target, reason);
  }
  zip_t* za = archive.za;
  for (std::size_t i = 0; i < files.size(); ++i) {
    core::FileInfo& info = *infos[i];
    info.modified = member_time(info);
    ArchiveMember& m = members[i];
    m.root_fd = root_dir.get();
    m.entry = files[i];
    m.index = i;
    m.info = info;
    m.reading = &reading;
    m.precompressed = jobs[i].wanted ? &precompressor : nullptr;
    zip.zip_error_init(&m.error);
    const std::string& rel = files[i]->rel;
    zip_source_t* src = zip.zip_source_function(za, member_callback, &m);
    if (!src) zip_failure(target, rel + ": " + zip.zip_strerror(za));
    zip_int64_t index = zip.zip_file_add(za, rel.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip.zip_source_free(src);
      zip_failure(target, rel + ": " + zip.zip_strerror(za));
    }
    auto at = static_cast<zip_uint64_t>(index);
    // libzip's default level is 9 and it stores small files: ask for ours.
    if (zip.zip_set_file_compression(za, at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip.zip_file_set_mtime(za, at, static_cast<time_t>(info.modified), 0) != 0 ||
        zip.zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (kRegularFile | info.mode) << 16) != 0) {
      zip_failure(target, rel + ": " + zip.zip_strerror(za));
    }
  }
  // Files are read here; libzip writes a temporary file and renames it.
  if (zip.zip_close(za) != 0) zip_failure(target, reading.failure.empty() ? zip.zip_strerror(za) : reading.failure);
  archive.za = nullptr;
  if (::rename(staging.c_str(), target.c_str()) != 0) zip_failure(target, std::strerror(errno));
  staged.done = true;
  return target;
}

}  // namespace talvor::pack
