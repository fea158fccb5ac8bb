#pragma once
// Walk order, pack-relative paths, printed-path normal form and atomic writes.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/platform.hpp"

namespace talvor::core {

namespace fs = std::filesystem;

// "/"-joined path of `path` below `root`, no leading "./".
std::string relative(const fs::path& path, const fs::path& root);

// Walk order on "/"-separated relative paths: component by component, each
// by code point, a prefix component first (a/b.txt before a-b.txt).
bool walk_less(std::string_view a, std::string_view b);

struct WalkEntry {
  std::string rel;   // pack-relative path
  std::string path;  // absolute path (a plain string: an fs::path holds its
                     // components too, which a large walk cannot afford)
};

// What a walk lists besides plain regular files.
enum class WalkKind {
  project,  // a link to a regular file counts as a file
  pack,     // a pack may come from someone else: no link counts as a file,
            // and temporary files of interrupted writes are left out
};

// Every regular file below root, in walk order, hidden entries included.
// Never descends into symbolically linked directories; directories that
// cannot be listed for want of permission are passed over. A tree too deep
// to open, or a lack of descriptors or memory, throws ValueError naming the
// directory: nothing is skipped silently. prune(rel_dir, name) returning
// true skips a directory without entering it; it may be called from several
// threads at once.
std::vector<WalkEntry> walk_files(
    const fs::path& root, const std::function<bool(std::string_view rel_dir, std::string_view name)>& prune = {},
    WalkKind kind = WalkKind::project);

// A file that walk_and_hash read where it found it.
struct HashedFile {
  bool present = false;  // asked for, opened as a regular file (no link) and read whole
  FileDigest digest;
  FileInfo info;  // the open file's stat
};

using HashWanted = std::function<bool(std::string_view rel)>;

struct HashedWalk {
  std::vector<WalkEntry> files;    // as walk_files(root, {}, WalkKind::pack) lists them
  std::vector<HashedFile> hashed;  // hashed[i] for files[i]; not present where not wanted
  // What the walk met and did not count as a file, in walk order: links,
  // pipes, devices, sockets and temporary files of interrupted writes. A
  // signature must not pass over them in silence.
  std::vector<std::string> passed_over;
};

// A pack walk that also hashes the files `wanted` accepts (called on the
// walk's threads) as it finds them: each is opened by its name in a
// directory the walk holds open, so the hashing costs no second look-up
// of the path and overlaps the listing of the rest.
HashedWalk walk_and_hash(const fs::path& root, const HashWanted& wanted);

// Whether a file name is that of a temporary file written by
// write_file_atomic or by the archive writer ("{name}.tmp-{pid}-{n}", maybe
// followed by a suffix of the writer).
bool is_temporary_name(std::string_view name);

// Removes from dir (not below it) the temporary files and directories that
// runs of this tool left behind when they were killed: those whose process
// no longer runs, and whose name begins with prefix. Failures are ignored.
void remove_stale_temporaries(const fs::path& dir, std::string_view prefix = {});

// Absolute with symbolic links resolved as far as the path exists.
fs::path resolve_path(const fs::path& path);

// Printed-path normal form: repeated and trailing separators and "."
// components dropped ("./nope//" -> "nope"; "." stays "."), ".." kept.
std::string display_path(std::string_view path);
std::string display_path(const fs::path& path);
inline std::string display_path(const std::string& path) { return display_path(std::string_view(path)); }
inline std::string display_path(const char* path) { return display_path(std::string_view(path)); }

// Writes content to a temporary file in the target's directory and renames
// it over the target, creating missing parents. Throws std::runtime_error
// with a one-line message on failure; the target is never half-written.
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0644);
// The name write_file_atomic gives the temporary file for path.
fs::path temporary_path(const fs::path& path);
// A file written piece by piece under its temporary name and renamed over
// the target by commit(). Destroyed before that, it leaves nothing behind.
// Errors are thrown as write_file_atomic throws them.
class AtomicFile {
 public:
  explicit AtomicFile(const fs::path& path, unsigned mode = 0644);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view piece);
  // With `replaced`, a file the commit replaces is first linked to a
  // temporary name, set there, so the rename does not wait for its data to
  // be released; the caller removes it later. Left empty when nothing was
  // replaced or the file system has no hard links.
  void commit(fs::path* replaced = nullptr);

 private:
  void abandon() noexcept;
  [[noreturn]] void fail(int err);

  fs::path path_, tmp_;
  int fd_ = -1;
  InterruptGuard guard_;  // removes tmp_ when the run is interrupted
};
// Files removed on a thread of their own: releasing a large file's data
// waits on the file system, which need not hold up the work after it. The
// destructor waits for the removal.
class BackgroundRemoval {
 public:
  BackgroundRemoval() = default;
  BackgroundRemoval(BackgroundRemoval&&) noexcept = default;
  BackgroundRemoval& operator=(BackgroundRemoval&& other) noexcept;
  ~BackgroundRemoval();
  BackgroundRemoval(const BackgroundRemoval&) = delete;
  BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;

  // Starts removing the paths (after any earlier batch).
  void remove(std::vector<fs::path> paths);

 private:
  std::thread thread_;
};

// The same for content produced piece by piece: produce(write) calls write
// for each piece in order. If produce throws, nothing is left behind.
void write_file_atomic_streamed(const fs::path& path,
                                const std::function<void(const std::function<void(std::string_view)>& write)>& produce,
                                unsigned mode = 0644);

}  // namespace talvor::core
