#pragma once
// The few POSIX-specific services outside process spawning: reading files,
// permission bits, private directories and the yes/no question on the
// terminal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvor::core {

// What a stat tells of a file (links followed).
struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
  unsigned mode = 0;          // permission bits, 07777
};

// nullopt when the file cannot be examined; errno tells why.
std::optional<FileInfo> file_info(const char* path);

// An owned file descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int* addr() { return &fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A regular file open for reading, closed with the object. Opening never
// waits: a FIFO or device is refused (EINVAL), so is a directory (EISDIR).
// A directory opened for reading files below it (InputFile(root_fd, rel));
// an empty Fd, with errno set, when it cannot be opened.
Fd open_directory(const char* path);

class InputFile {
 public:
  explicit InputFile(const char* path);
  // root/rel, where rel is "/"-separated, without following a symbolic link
  // at any component below root (ELOOP): a received pack may hold links to
  // files outside it. Root itself is opened as given.
  InputFile(const char* root, std::string_view rel);
  // The same below a directory already open (`root_fd`), for a reader of
  // many files under one root: the root is looked up once, not per file.
  InputFile(int root_fd, std::string_view rel);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }  // errno of the failed open or read
  const FileInfo& info() const { return info_; }
  // Up to n bytes; 0 at the end of the file, -1 on an error. A short read
  // that reaches the size seen at opening is taken as the end, so a small
  // file costs one read, not two; a file still growing is read on.
  std::ptrdiff_t read(void* buffer, std::size_t n);

 private:
  void open_at(int root_fd, std::string_view rel);
  void take(int fd);

  int fd_ = -1;
  int error_ = 0;
  FileInfo info_;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
};

// Sets the permission bits; throws std::runtime_error with a one-line message.
void set_permission_bits(const std::filesystem::path& path, unsigned mode);

// Why a file or directory that holds a secret, or decides where it is sent,
// cannot be trusted: "owned by another user" when its owner is neither the
// current user nor root, "writable by group or others" when those may write
// it (as ssh judges its files); "" when it is safe or does not exist.
// Symbolic links are followed.
std::string ownership_problem(const std::filesystem::path& path);

// Why a file that holds a secret is not private: "owned by another user"
// when its owner is not the current user (root's files included), "readable
// or writable by group or others" when any of those bits is set; "" when it
// is private or does not exist. Symbolic links are followed.
std::string privacy_problem(const std::filesystem::path& path);

// A private key read whole, judged as ssh judges its keys, on the open file
// (no window between the look and the read): a regular file must be owned
// by the current user and neither readable nor writable by group or others;
// a pipe, as a shell's <(...) gives, carries no such bits and is taken.
struct SecretFile {
  std::string text;
  std::string problem;  // "": read; otherwise the one-line reason, text empty
};
// Reads at most max_bytes + 1 bytes (a caller tells "too large" by the size).
// Problems: "not found", "not a regular file or pipe", "owned by another
// user", "readable or writable by group or others", or the read's error.
SecretFile read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

// A directory to write private keys into, opened without following a link
// at any component of `dir` as written and judged on the open descriptor: it
// must be owned by the current user and not writable by group or others.
// Missing directories on the way are created with mode 0700 first. Returns
// the open directory, or an empty Fd with `problem` set: "reached through a
// symbolic link ({component})", "owned by another user", "writable by group
// or others", or the failing call's error text.
Fd open_private_directory(const std::filesystem::path& dir, std::string& problem);

// Creates `name` in the open directory with `mode` from its first byte and
// O_EXCL (never replacing or following anything there) and writes content
// whole. 0 on success, else errno; a file left half written is removed.
int write_new_file_at(int dir_fd, const char* name, std::string_view content, unsigned mode);

// Whether a process with this id exists (also one of another user).
bool process_exists(long pid);

// Creates `dir` and its missing parents; every directory created here gets
// `mode` (subject to the umask), existing ones are left alone. Throws
// std::runtime_error with a one-line message.
void create_directories_with_mode(const std::filesystem::path& dir, unsigned mode);

// Whether a file can be written in `dir`: creates a throw-away file named
// {prefix}{random digits} (never an existing file), writes to it, closes and
// removes it. 0 on success, else the errno of the step that failed.
int probe_write(const std::filesystem::path& dir, std::string_view prefix);

// Asks "{question} [y/N]: " on standard output and reads one line from
// standard input: y/yes means true, n/no/empty means false (any letter
// case); anything else repeats the question after an error line. Returns
// nullopt when the input ends before an answer.
std::optional<bool> ask_yes_no(std::string_view question);

// Interrupted runs. After install_interrupt_handler(), SIGINT and SIGTERM
// end the process with exit code 128+signal once the outputs that the live
// guards describe are undone; whatever thread the signal reaches, the undo
// runs on the main thread once every other thread has stopped (on Linux,
// by a real-time signal the handler takes too), so nothing is written
// meanwhile. A signal the process ignores at start (nohup) stays ignored.
void install_interrupt_handler();

// What an interrupted run must undo, registered from construction until
// release() or destruction. The undo uses only async-signal-safe calls; a
// guard never removes anything but what its run made. When every slot is
// taken the guard does nothing: a temporary file left then is removed by a
// later run (remove_stale_temporaries).
class InterruptGuard {
 public:
  InterruptGuard() = default;
  // A temporary file or directory of this run: removed, together with the
  // files "{path}.*" beside it (a library's own temporaries written through
  // it, as libzip's).
  static InterruptGuard temporary(const std::filesystem::path& path);
  // An output that this run writes anew at `target`; `aside` names where an
  // earlier one is moved, before it is moved (empty: there was none). Undo
  // removes what the run made at target (see made()) and renames aside back.
  static InterruptGuard replacing(const std::filesystem::path& target, const std::filesystem::path& aside);
  // Records the file or directory now at target as the run's own; until
  // then undo removes nothing there but an empty directory.
  void made();
  // Undoes now, as an interruption would, and releases.
  void undo() noexcept;
  void release() noexcept;
  ~InterruptGuard() { release(); }
  InterruptGuard(InterruptGuard&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  InterruptGuard& operator=(InterruptGuard&& other) noexcept;
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  explicit InterruptGuard(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// Removes a file, or a directory with everything below it, without
// following links; async-signal-safe. Failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

// An advisory lock (flock) on a lock file of its own, held while the object
// lives; the file is removed with the lock. try_lock returns nullopt when
// another process holds it, and throws std::runtime_error with a one-line
// message when the file cannot be made.
class FileLock {
 public:
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(std::filesystem::path path, Fd fd);
  std::filesystem::path path_;
  Fd fd_;
  InterruptGuard guard_;  // an interrupted run removes the file too
};

// Whether standard error is a terminal (the progress line is drawn only there).
bool stderr_is_terminal();

// Whether the processor runs AVX2 instructions (x86-64 only; false elsewhere):
// the text filters that compare 32 bytes at a time are chosen by it.
bool cpu_has_avx2();

}  // namespace talvor::core
