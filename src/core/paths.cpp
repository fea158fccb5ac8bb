#include "core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace talvor::core {

std::string relative(const fs::path& path, const fs::path& root) {
  std::string p = path.lexically_normal().generic_string();
  std::string r = root.lexically_normal().generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (p[r.size()] == '/' || r == "/")) {
    return p.substr(r == "/" ? 1 : r.size() + 1);
  }
  return path.lexically_relative(root).generic_string();
}

bool walk_less(std::string_view a, std::string_view b) {
  while (true) {
    auto ia = a.find('/');
    auto ib = b.find('/');
    std::string_view ca = a.substr(0, ia), cb = b.substr(0, ib);
    if (ca != cb) return ca < cb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

namespace {

enum class Kind : unsigned char { file, directory, other };

struct Child {
  std::string name;
  unsigned char type;  // d_type of the listing; DT_UNKNOWN where the file system gives none
};

// Reads every entry of the open directory but "." and "..". A read error
// ends the listing with what was read so far.
void list_directory(int fd, std::vector<Child>& out) {
#ifdef __linux__
  // getdents64 straight into a buffer: no DIR stream, so no extra fcntl and
  // fstat per directory.
  alignas(8) char buf[32768];
  while (true) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      out.push_back({name, d->d_type});
    }
  }
#else
  int own = ::dup(fd);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (!dir) {
    if (own >= 0) ::close(own);
    return;
  }
  while (const struct dirent* d = ::readdir(dir)) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    out.push_back({name, d->d_type});
  }
  ::closedir(dir);
#endif
}

// What the walk does with an entry: a link counts as a file only in a
// project walk and only when it leads to a regular file; linked directories
// are never entered.
Kind classify(int dir_fd, const char* name, unsigned char type, WalkKind walk) {
  struct stat st;
  if (type == DT_UNKNOWN) {
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::other;
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  if (type == DT_REG) return Kind::file;
  if (type == DT_DIR) return Kind::directory;
  if (type == DT_LNK && walk == WalkKind::project) {
    if (::fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) return Kind::file;
  }
  return Kind::other;
}

// Below this depth a walker opens directories by their full path, so it
// never holds more than this many descriptors at once.
constexpr int kHeldDescriptors = 32;  // times kFileThreads walkers
// The tree is split into at least this many subtrees, when it has them, so
// that the walkers stay busy.
constexpr std::size_t kSubtrees = 64;
constexpr int kSplitLevels = 8;

using Prune = std::function<bool(std::string_view, std::string_view)>;

// The failures that would make a walk quietly incomplete, as against a
// directory that the user may not read.
bool is_resource_failure(int err) { return err == ENAMETOOLONG || err == EMFILE || err == ENFILE || err == ENOMEM; }

[[noreturn]] void walk_failure(const std::string& path, int err) {
  // A path deep enough to fail is long: the start of it finds the place.
  std::string shown(cut_code_points(path, 240));
  if (shown.size() < path.size()) shown += "...";
  throw ValueError("Cannot walk " + shown + ": " + std::strerror(err));
}

struct Walker {
  const std::string& root;  // absolute, no trailing "/"; "" for "/"
  const Prune& prune;
  WalkKind walk_kind;

  std::string absolute(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

  // Calls each(rel, kind, at, name) for the entries of the open directory fd
  // at rel_dir, in name order, with what each needs to be opened: at is fd,
  // or AT_FDCWD with name the full path once fd is given up (deep trees).
  template <typename Each>
  void for_each_child(int& fd, const std::string& rel_dir, int depth, Each&& each) const {
    std::vector<Child> children;
    list_directory(fd, children);
    // Sorting siblings by byte value and descending depth-first yields walk order.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    if (depth >= kHeldDescriptors) {
      ::close(fd);
      fd = -1;
    }
    for (const Child& child : children) {
      std::string rel = rel_dir.empty() ? child.name : rel_dir + "/" + child.name;
      std::string full = fd < 0 ? absolute(rel) : std::string();
      if (full.size() >= PATH_MAX) walk_failure(full, ENAMETOOLONG);
      int at = fd < 0 ? AT_FDCWD : fd;
      const char* name = fd < 0 ? full.c_str() : child.name.c_str();
      // A dangling or looping link is passed over and hides nothing after it.
      Kind found = classify(at, name, child.type, walk_kind);
      if (found == Kind::file && walk_kind == WalkKind::pack && is_temporary_name(child.name)) continue;
      if (found == Kind::directory && prune && prune(rel_dir, child.name)) continue;
      if (found != Kind::other) each(std::move(rel), found, at, name);
    }
  }

  // Walks the open directory fd (taken over and closed here) at rel_dir.
  void walk(int fd, const std::string& rel_dir, int depth, std::vector<WalkEntry>& out) const {
    for_each_child(fd, rel_dir, depth, [&](std::string rel, Kind kind, int at, const char* name) {
      if (kind == Kind::file) {
        std::string abs = absolute(rel);
        out.push_back({std::move(rel), std::move(abs)});
        return;
      }
      int sub = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (int err = errno; sub < 0 && is_resource_failure(err)) walk_failure(absolute(rel), err);
      if (sub >= 0) walk(sub, rel, depth + 1, out);  // one that cannot be listed is passed over
    });
    if (fd >= 0) ::close(fd);
  }

  int open_dir(const std::string& rel) const {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
    return ::open(rel.empty() ? (root.empty() ? "/" : root.c_str()) : absolute(rel).c_str(), flags);
  }
};

// A piece of the walk's output: one file, or a directory still to be walked
// (then `walked` receives its files).
struct Segment {
  std::string rel;
  bool directory = false;
  std::vector<WalkEntry> walked;
};

}  // namespace

std::vector<WalkEntry> walk_files(const fs::path& root, const Prune& prune, WalkKind walk_kind) {
  std::string top = root.native();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (top == "/") top.clear();
  const Walker walker{top, prune, walk_kind};
  // Listing directories costs mostly system calls, which the cores can make
  // side by side. The top levels are split, breadth first, into subtrees;
  // the subtrees are walked in parallel and the pieces joined in walk order.
  std::vector<Segment> segments(1);
  segments[0].directory = true;
  for (int level = 0; level < kSplitLevels; ++level) {
    std::vector<std::size_t> dirs;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].directory) dirs.push_back(i);
    }
    if (dirs.empty() || (level > 0 && dirs.size() >= kSubtrees)) break;
    std::vector<std::vector<Segment>> listed(dirs.size());
    core::parallel_for(
        dirs.size(),
        [&](std::size_t k) {
          const std::string& rel = segments[dirs[k]].rel;
          int fd = walker.open_dir(rel);
          if (int err = errno; fd < 0 && is_resource_failure(err)) walk_failure(walker.absolute(rel), err);
          if (fd < 0) return;  // a directory that cannot be listed is passed over
          walker.for_each_child(fd, rel, 0, [&](std::string child, Kind kind, int, const char*) {
            listed[k].push_back({std::move(child), kind == Kind::directory, {}});
          });
          ::close(fd);
        },
        kFileThreads);
    std::vector<Segment> next;
    for (std::size_t i = 0, k = 0; i < segments.size(); ++i) {
      if (!segments[i].directory) {
        next.push_back(std::move(segments[i]));
        continue;
      }
      for (auto& child : listed[k]) next.push_back(std::move(child));
      ++k;
    }
    segments = std::move(next);
  }
  std::vector<Segment*> pending;
  for (auto& segment : segments) {
    if (segment.directory) pending.push_back(&segment);
  }
  core::parallel_for(
      pending.size(),
      [&](std::size_t k) {
        int fd = walker.open_dir(pending[k]->rel);
        if (int err = errno; fd < 0 && is_resource_failure(err)) walk_failure(walker.absolute(pending[k]->rel), err);
        if (fd >= 0) walker.walk(fd, pending[k]->rel, 0, pending[k]->walked);
      },
      kFileThreads);
  std::vector<WalkEntry> out;
  std::size_t total = 0;
  for (const auto& segment : segments) total += segment.directory ? segment.walked.size() : 1;
  out.reserve(total);
  for (auto& segment : segments) {
    if (segment.directory) {
      std::move(segment.walked.begin(), segment.walked.end(), std::back_inserter(out));
    } else {
      std::string abs = walker.absolute(segment.rel);
      out.push_back({std::move(segment.rel), std::move(abs)});
    }
  }
  return out;
}

namespace {

// The process id in a temporary file name ".tmp-{pid}-{n}", followed by the
// end of the name or a writer's own "." suffix; 0 when the name is no such.
long temporary_pid(std::string_view name) {
  for (auto at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0; at = name.rfind(".tmp-", at - 1)) {
    auto number = [&](std::size_t& i) {
      long value = 0;
      std::size_t start = i;
      while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - start < 10)
        value = value * 10 + (name[i++] - '0');
      return i > start ? value : -1;
    };
    std::size_t i = at + 5;
    long pid = number(i);
    if (pid <= 0 || i >= name.size() || name[i] != '-') continue;
    ++i;
    if (number(i) < 0) continue;
    if (i == name.size() || name[i] == '.') return pid;
  }
  return 0;
}

}  // namespace

bool is_temporary_name(std::string_view name) { return temporary_pid(name) != 0; }

void remove_stale_temporaries(const fs::path& dir, std::string_view prefix) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  std::vector<Child> children;
  list_directory(fd.get(), children);
  for (const Child& child : children) {
    if (!child.name.starts_with(prefix)) continue;
    long pid = temporary_pid(child.name);
    // unlinkat removes a link itself, never what it leads to.
    if (pid > 0 && !process_exists(pid)) ::unlinkat(fd.get(), child.name.c_str(), 0);
  }
}

fs::path temporary_path(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  return tmp;
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return resolved;
}

std::string display_path(std::string_view path) {
  if (path.empty()) return std::string();
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string display_path(const fs::path& path) { return display_path(std::string_view(path.native())); }

void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  write_file_atomic_streamed(
      path, [&](const std::function<void(std::string_view)>& write) { write(content); }, mode);
}

AtomicFile::AtomicFile(const fs::path& path, unsigned mode) : path_(path) {
  fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("Cannot create directory " + parent.string() + ": " + ec.message());
  }
  tmp_ = temporary_path(path);
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  fd_ = -1;
  tmp_.clear();
}

void AtomicFile::fail(int err) {
  abandon();
  throw std::runtime_error("Cannot write " + path_.string() + ": " + std::strerror(err));
}

void AtomicFile::write(std::string_view piece) {
  if (tmp_.empty()) throw std::logic_error("write to a closed file");
  const char* p = piece.data();
  std::size_t left = piece.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void AtomicFile::commit(fs::path* replaced) {
  if (tmp_.empty()) throw std::logic_error("commit of a closed file");
  // Closed here: a failed close is a failed write (NFS, quotas).
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail(errno);
  if (replaced) {
    replaced->clear();
    fs::path aside = temporary_path(path_);
    if (::link(path_.c_str(), aside.c_str()) == 0) *replaced = std::move(aside);
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    if (replaced && !replaced->empty()) {
      ::unlink(replaced->c_str());
      replaced->clear();
    }
    fail(err);
  }
  tmp_.clear();
}

BackgroundRemoval& BackgroundRemoval::operator=(BackgroundRemoval&& other) noexcept {
  if (thread_.joinable()) thread_.join();
  thread_ = std::move(other.thread_);
  return *this;
}

BackgroundRemoval::~BackgroundRemoval() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundRemoval::remove(std::vector<fs::path> paths) {
  if (paths.empty()) return;
  if (thread_.joinable()) thread_.join();
  auto work = [paths = std::move(paths)] {
    for (const auto& p : paths) ::unlink(p.c_str());
  };
  try {
    thread_ = std::thread(work);
  } catch (const std::system_error&) {
    work();  // no thread to be had: removed here
  }
}

void write_file_atomic_streamed(const fs::path& path,
                                const std::function<void(const std::function<void(std::string_view)>& write)>& produce,
                                unsigned mode) {
  AtomicFile file(path, mode);
  produce([&](std::string_view piece) { file.write(piece); });
  file.commit();
}

}  // namespace talvor::core
