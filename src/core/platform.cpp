/*
 * Thin wrappers over POSIX calls that the rest of the tool builds on: stat results cut down to
 * FileInfo, descriptor ownership through Fd, and InputFile, which opens only regular files and
 * never through a link. InputFile's constructors reach take() either directly or through
 * open_at(). open_at() tries openat2 and otherwise walks the path one directory at a time. Whether
 * openat2 works is learned once and kept in a process-wide flag. The rest judge secret files and
 * private directories by owner and mode bits, write new files whole or not at all, probe
 * processes, create directories, prompt for yes or no, and detect terminal and CPU features.
 */
#include "core/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/text.hpp"

namespace talvor::core {
namespace {

// Only the permission bits are kept, without the file-type bits: a regular file of mode 0100644
// gives 0644.
FileInfo to_info(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime),
          static_cast<unsigned>(st.st_mode) & 07777u};
}

}  // namespace

// Follows links, as stat does; any failure, a missing file included, gives nullopt with errno left
// as stat set it.
std::optional<FileInfo> file_info(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return to_info(st);
}

// The descriptor held before is closed first, so an Fd always owns at most one.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Links are followed at every level here; take() still refuses anything but a regular file.
InputFile::InputFile(const char* path) { take(::open(path, kReadFlags)); }

namespace {

// Opens rel below dir in one call that refuses a link at any level, where
// the kernel has openat2 (Linux 5.6); -1 with errno ENOSYS where it has
// not, or where a sandbox refuses the call, and for a path that leaves dir
// (EXDEV): the caller then walks the path one directory at a time.
int open_below(int dir, std::string_view rel) {
#if defined(__linux__) && defined(SYS_openat2)
  // Shared by all threads: once openat2 is refused with ENOSYS, EPERM or E2BIG, every later call
  // goes straight to the one-directory-at-a-time walk.
  static std::atomic<bool> unavailable{false};
  if (!unavailable.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kReadFlags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const std::string path(rel);
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    // Any other error, such as ENOENT or ELOOP for a link, is the real answer and is returned with
    // its errno. EXDEV is particular to one path, so it falls back without setting the flag.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EXDEV)) return fd;
    if (errno != EXDEV) unavailable.store(true, std::memory_order_relaxed);
  }
#else
  (void)dir;
  (void)rel;
#endif
  // ENOSYS is the signal that makes open_at fall back to its own walk.
  errno = ENOSYS;
  return -1;
}

}  // namespace

Fd open_directory(const char* path) { return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

InputFile::InputFile(const char* root, std::string_view rel) {
  Fd dir = open_directory(root);
  if (!dir) {
    error_ = errno;
    return;
  }
  open_at(dir.get(), rel);
}

InputFile::InputFile(int root_fd, std::string_view rel) { open_at(root_fd, rel); }

// For rel "a/b/c.txt", directories a and b are each opened below the previous one with O_NOFOLLOW,
// and c.txt is opened through take() with O_NOFOLLOW. Empty and "." components are skipped, so
// "a//./b" opens a and then b.
void InputFile::open_at(int root_fd, std::string_view rel) {
  const int fd = open_below(root_fd, rel);
  if (fd >= 0 || errno != ENOSYS) {
    take(fd);
    return;
  }
  // The walk starts from a descriptor of its own, closed as it goes.
  Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  // The loop ends when a directory fails to open; error_ then keeps that errno, or ELOOP where the
  // failing component was a link.
  while (dir) {
    std::size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      take(::openat(dir.get(), name.c_str(), kReadFlags | O_NOFOLLOW));
      return;
    }
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    // A link where a directory is expected fails with ELOOP or ENOTDIR:
    // both are reported as a link, which only a link can cause here.
    int sub = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ENOTDIR comes both from a link and from a plain non-directory; the no-follow stat tells them
    // apart and rewrites errno only for a link.
    if (sub < 0 && errno == ENOTDIR) {
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    // Closes the previous level once the next one is open, so at most two descriptors are held
    // during the walk.
    dir.reset(sub);
  }
  error_ = errno;
}

void InputFile::take(int fd) {
  fd_ = fd;
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat st;
  // A directory gives EISDIR, and a FIFO, device or socket gives EINVAL. O_NONBLOCK lets a FIFO
  // open at once so that it can be refused here.
  int failure = ::fstat(fd_, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (failure != 0) {
    error_ = failure;
    ::close(fd_);
    // With fd_ at -1 the file counts as not open, and error_ says why.
    fd_ = -1;
    return;
  }
  info_ = to_info(st);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::ptrdiff_t InputFile::read(void* buffer, std::size_t n) {
  if (ended_) return 0;
  while (true) {
    ssize_t r = ::read(fd_, buffer, n);
    if (r >= 0) {
      consumed_ += static_cast<std::uint64_t>(r);
      // A short read that reaches the stat size ends the file without a further read that would
      // return 0. With size 100 and n 64, the reads return 64 and then 36, and 100 >= 100 ends it.
      // A file that grew is read until a read returns 0.
      ended_ = r == 0 || (static_cast<std::size_t>(r) < n && consumed_ >= info_.size);
      return r;
    }
    if (errno != EINTR) {
      error_ = errno;
      return -1;
    }
  }
}

int probe_write(const std::filesystem::path& dir, std::string_view prefix) {
  std::random_device random;
  std::filesystem::path probe;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    // Two random numbers joined after prefix make a name. O_EXCL retries on a collision, up to 16
    // names, and then gives EEXIST.
    probe = dir / (std::string(prefix) + std::to_string(random()) + std::to_string(random()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
    file.reset(fd);
  }
  if (!file) return EEXIST;
  // Cleared so that a short write which sets no errno reports EIO rather than a stale value.
  errno = 0;
  int error = ::write(file.get(), "ok", 2) == 2 ? 0 : (errno != 0 ? errno : EIO);
  // The first error is kept: close and unlink failures count only when the write succeeded.
  if (::close(file.release()) != 0 && error == 0) error = errno;
  if (::unlink(probe.c_str()) != 0 && error == 0) error = errno;
  return error;
}

void set_permission_bits(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("Cannot set permissions of " + path.string() + ": " + std::strerror(errno));
  }
}

std::string ownership_problem(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Unlike secret_file_problem, a file owned by root passes here, and group or other read access
  // is allowed. A path that cannot be stat'ed gives "".
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

namespace {

// Why a file holding a secret is not private, judged on its status: as ssh
// judges key files. "" when it is.
std::string secret_file_problem(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "readable or writable by group or others";
  return {};
}

}  // namespace

std::string privacy_problem(const std::filesystem::path& path) {
  struct stat st {};
  // A missing or unreadable path gives "", no problem.
  if (::stat(path.c_str(), &st) != 0) return {};
  return secret_file_problem(st);
}

SecretFile read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
  SecretFile out;
  // O_NONBLOCK: a FIFO opens at once and is read blocking after the check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    out.problem = errno == ENOENT ? "not found" : std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.problem = std::strerror(errno);
    return out;
  }
  // A FIFO skips the owner and mode check, which applies only to regular files.
  if (S_ISREG(st.st_mode)) {
    out.problem = secret_file_problem(st);
    if (!out.problem.empty()) return out;
  } else if (!S_ISFIFO(st.st_mode)) {
    out.problem = "not a regular file or pipe";
    return out;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking again, so a read from a FIFO waits for the writer's data instead of failing with
  // EAGAIN.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // One byte beyond max_bytes is read, so the caller can tell a file that is too long by
  // text.size() > max_bytes. With max_bytes 4096, a 5000-byte file gives 4097 bytes.
  std::string text(max_bytes + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.problem = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  out.text = std::move(text);
  return out;
}

Fd open_private_directory(const std::filesystem::path& dir, std::string& problem) {
  namespace fs = std::filesystem;
  // Each component as written is opened below the last, never through a link.
  const fs::path normal = dir.lexically_normal();
  // A relative dir is walked from the current directory. walked is only the path shown in
  // messages.
  fs::path walked = normal.is_absolute() ? normal.root_path() : fs::path(".");
  Fd at(::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    problem = std::strerror(errno);
    return {};
  }
  std::vector<fs::path> parts;
  for (const auto& part : normal.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    walked /= part;
    // Each missing component is created with mode 0700 as the walk goes. ".." is neither created
    // nor checked for a link.
    if (part != ".." && ::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = std::strerror(errno);
      return {};
    }
    struct stat st {};
    if (part != ".." && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      problem = "reached through a symbolic link (" + walked.string() + ")";
      return {};
    }
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      problem = errno == ELOOP ? "reached through a symbolic link (" + walked.string() + ")" : std::strerror(errno);
      return {};
    }
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) {
    problem = std::strerror(errno);
    return {};
  }
  // Only the final directory must belong to the effective user and be closed to group and other
  // writes; the ancestors are not judged.
  if (st.st_uid != ::geteuid()) {
    problem = "owned by another user";
    return {};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "writable by group or others";
    return {};
  }
  return at;
}

int write_new_file_at(int dir_fd, const char* name, std::string_view content, unsigned mode) {
  // O_EXCL with O_NOFOLLOW refuses any existing name, a link included, so the file is always new.
  Fd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return errno;
  // The umask may have taken bits away; it never adds any.
  int err = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (err == 0 && done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  // Synced before the close, so a return of 0 means the data reached the disk. Any failure after
  // creation removes the name.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) ::unlinkat(dir_fd, name, 0);
  return err;
}

bool process_exists(long pid) {
  // A pid that does not fit in pid_t is refused, since the cast would change it. Signal 0 only
  // tests existence, and EPERM means the process exists but belongs to another user.
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void create_directories_with_mode(const std::filesystem::path& dir, unsigned mode) {
  // Collect the missing ancestors first, then create them top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = dir.lexically_normal();
  std::error_code ec;
  // Climbs from dir to the nearest existing ancestor; an exists() error counts as missing. For
  // "/a/b/c" with only "/a" present, it collects c and then b, and creates b before c.
  while (!current.empty() && !std::filesystem::exists(current, ec)) {
    missing.push_back(current);
    if (!current.has_relative_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      throw std::runtime_error("Cannot create directory " + it->string() + ": " + std::strerror(errno));
    }
  }
  // A name that already exists as a file ends here with "not a directory".
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::runtime_error("Cannot create directory " + dir.string() + ": not a directory");
  }
}

std::optional<bool> ask_yes_no(std::string_view question) {
  std::string prompt = std::string(question) + " [y/N]: ";
  for (;;) {
    print_out_raw(prompt);
    std::string line;
    // End of input or a closed stdin gives nullopt rather than a default answer.
    if (!std::getline(std::cin, line)) {
      print_out("");
      return std::nullopt;
    }
    std::string answer = ascii_lower(trim(line));
    if (answer == "y" || answer == "yes") return true;
    // After trimming and lower-casing, an empty line means no; any other word asks again.
    if (answer.empty() || answer == "n" || answer == "no") return false;
    print_err("Error: invalid input; please answer y or n.");
  }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool cpu_has_avx2() {
#if defined(__x86_64__)
  // Probed once per process; a function-local static is initialised safely across threads. Any
  // other architecture reports false.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace talvor::core
