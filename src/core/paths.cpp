#include "core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/digest.hpp"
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
    off64_t next = 0;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      next = d->d_off;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      out.push_back({name, d->d_type});
    }
    // ext4 gives the last entry of a listing the offset INT64_MAX, its end
    // mark, which no entry's offset can equal: the call that would return
    // nothing is skipped, a quarter of a walk's system calls. Elsewhere the
    // listing ends as usual, on an empty read.
    if (next == INT64_MAX) return;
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
constexpr int kHeldDescriptors = 32;  // times busy_threads() walkers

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

// A file hashed where the walk found it: opened in its directory by name,
// no link followed (in a tree too deep to hold descriptors, by its path
// below the root, still no link followed). A file that vanished or cannot
// be read since it was listed is not present; one that cannot be opened
// for want of descriptors or memory ends the walk, as a directory does.
HashedFile hash_found(int at, const char* name, const std::string& rel, const std::string& root) {
  InputFile file = at == AT_FDCWD ? InputFile(root.empty() ? "/" : root.c_str(), rel) : InputFile(at, name);
  if (!file.is_open() && is_resource_failure(file.error())) walk_failure(root + "/" + rel, file.error());
  HashedFile out;
  out.present = sha256_of(file, out.digest);
  if (out.present) out.info = file.info();
  return out;
}

// The files of a directory tree in walk order, where each subdirectory
// handed to another walker leaves a place for its own listing: the order is
// kept by construction, so nothing is sorted after the walk, and
// directories themselves are not remembered.
struct Listing {
  struct Found {
    std::string rel;                     // a file's
    std::unique_ptr<Listing> dir;        // or the place of a subdirectory walked elsewhere
    std::unique_ptr<HashedFile> hashed;  // set for a file the walk was asked to hash
    bool passed_over = false;            // rel names an entry that is not counted as a file
  };
  std::vector<Found> found;
};

// A directory open and waiting for a walker.
struct Task {
  int fd;
  std::string rel;
  Listing* listing;
};

// Walkers take directories from a shared list. A walker lists its
// directory and descends depth first, holding each level's descriptor (one
// look-up per name); it hands a subdirectory to the list instead while
// fewer directories wait there than there are walkers, so that a walker
// that runs out of work finds more at once.
struct Walk {
  const std::string& root;  // absolute, no trailing "/"; "" for "/"
  const Prune& prune;
  WalkKind walk_kind;
  const HashWanted* wanted;  // null: no file is hashed
  std::size_t threads;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Task> waiting;
  std::size_t unfinished = 0;  // tasks waiting or being walked
  std::atomic<std::size_t> waiting_count{0};
  std::atomic<bool> stopped{false};
  std::exception_ptr failure;

  std::string absolute(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

  // Lists the open directory fd (taken over and closed here) at rel_dir into `into`.
  void walk(int fd, const std::string& rel_dir, int depth, Listing& into) {
    std::vector<Child> children;
    list_directory(fd, children);
    // Sorting siblings by byte value and descending depth-first yields walk order.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    if (depth >= kHeldDescriptors) {
      ::close(fd);
      fd = -1;
    }
    // The last subdirectory is walked here: handing it on would pass a
    // chain of single directories from walker to walker.
    std::size_t last_dir = children.size();
    for (std::size_t i = children.size(); i-- > 0;) {
      if (children[i].type == DT_DIR || children[i].type == DT_UNKNOWN) {
        last_dir = i;
        break;
      }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      const Child& child = children[i];
      if (stopped.load(std::memory_order_relaxed)) break;
      std::string rel = rel_dir.empty() ? child.name : rel_dir + "/" + child.name;
      std::string full = fd < 0 ? absolute(rel) : std::string();
      if (full.size() >= PATH_MAX) walk_failure(full, ENAMETOOLONG);
      const int at = fd < 0 ? AT_FDCWD : fd;
      const char* name = fd < 0 ? full.c_str() : child.name.c_str();
      // A dangling or looping link is passed over and hides nothing after it.
      const Kind kind = classify(at, name, child.type, walk_kind);
      if (kind == Kind::other || (kind == Kind::file && walk_kind == WalkKind::pack && is_temporary_name(child.name))) {
        if (wanted) into.found.push_back({std::move(rel), nullptr, nullptr, true});
        continue;
      }
      if (kind == Kind::file) {
        std::unique_ptr<HashedFile> hashed;
        if (wanted && (*wanted)(rel)) hashed = std::make_unique<HashedFile>(hash_found(at, name, rel, root));
        into.found.push_back({std::move(rel), nullptr, std::move(hashed)});
        continue;
      }
      if (prune && prune(rel_dir, child.name)) continue;
      int sub = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (int err = errno; sub < 0 && is_resource_failure(err)) walk_failure(absolute(rel), err);
      if (sub < 0) continue;  // one that cannot be listed is passed over
      if (i != last_dir && waiting_count.load(std::memory_order_relaxed) < threads) {
        Listing* place = into.found.emplace_back(Listing::Found{{}, std::make_unique<Listing>(), nullptr}).dir.get();
        post({sub, std::move(rel), place});
      } else {
        walk(sub, rel, depth + 1, into);
      }
    }
    if (fd >= 0) ::close(fd);
  }

  void post(Task task) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(task));
    waiting_count.store(waiting.size(), std::memory_order_relaxed);
    ++unfinished;
    wake.notify_one();
  }

  // A walker: takes directories until none waits and none is being walked.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return !waiting.empty() || unfinished == 0; });
      if (waiting.empty()) return;
      Task task = std::move(waiting.back());
      waiting.pop_back();
      waiting_count.store(waiting.size(), std::memory_order_relaxed);
      lock.unlock();
      if (stopped.load(std::memory_order_relaxed)) {
        ::close(task.fd);
      } else {
        try {
          walk(task.fd, task.rel, 0, *task.listing);
        } catch (...) {
          std::lock_guard failed(mutex);
          if (!failure) failure = std::current_exception();
          stopped.store(true);
        }
      }
      lock.lock();
      if (--unfinished == 0) wake.notify_all();
    }
  }
};

std::size_t count_files(const Listing& listing) {
  std::size_t n = 0;
  for (const auto& found : listing.found) n += found.dir ? count_files(*found.dir) : !found.passed_over;
  return n;
}

void flatten(Listing& listing, const std::string& root, std::vector<WalkEntry>& out, std::vector<HashedFile>* hashed,
             std::vector<std::string>* passed_over) {
  for (auto& found : listing.found) {
    if (found.dir) {
      flatten(*found.dir, root, out, hashed, passed_over);
      continue;
    }
    if (found.passed_over) {
      if (passed_over) passed_over->push_back(std::move(found.rel));
      continue;
    }
    std::string abs = root.empty() ? "/" + found.rel : root + "/" + found.rel;
    out.push_back({std::move(found.rel), std::move(abs)});
    if (hashed) hashed->push_back(found.hashed ? std::move(*found.hashed) : HashedFile{});
  }
}

std::vector<WalkEntry> walk(const fs::path& root, const Prune& prune, WalkKind walk_kind, const HashWanted* wanted,
                            std::vector<HashedFile>* hashed, std::vector<std::string>* passed_over) {
  std::string top = root.native();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (top == "/") top.clear();
  Walk walk{top, prune, walk_kind, wanted, busy_threads()};
  Listing listing;
  int fd = ::open(top.empty() ? "/" : top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (int err = errno; fd < 0 && is_resource_failure(err)) walk_failure(top.empty() ? "/" : top, err);
  std::vector<WalkEntry> out;
  if (fd < 0) return out;  // a directory that cannot be listed is passed over
  walk.post({fd, std::string(), &listing});
  std::vector<std::thread> walkers;
  try {
    for (std::size_t t = 1; t < walk.threads; ++t) walkers.emplace_back([&] { walk.run(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started do the walk.
  }
  walk.run();
  for (auto& t : walkers) t.join();
  if (walk.failure) std::rethrow_exception(walk.failure);
  const std::size_t files = count_files(listing);
  out.reserve(files);
  if (hashed) hashed->reserve(files);
  flatten(listing, top, out, hashed, passed_over);
  return out;
}

}  // namespace

std::vector<WalkEntry> walk_files(const fs::path& root, const Prune& prune, WalkKind walk_kind) {
  return walk(root, prune, walk_kind, nullptr, nullptr, nullptr);
}

HashedWalk walk_and_hash(const fs::path& root, const HashWanted& wanted) {
  HashedWalk result;
  result.files = walk(root, {}, WalkKind::pack, &wanted, &result.hashed, &result.passed_over);
  return result;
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
    // Neither removes what a link leads to, only the link.
    if (pid > 0 && !process_exists(pid)) remove_tree(dir / child.name);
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
  guard_ = InterruptGuard::temporary(tmp_);
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  fd_ = -1;
  tmp_.clear();
  guard_.release();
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
  guard_.release();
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
