// Undoing an interrupted run (the InterruptGuard, remove_tree and FileLock
// of core/platform.hpp). Everything the signal handler touches is a fixed
// table of plain slots and async-signal-safe system calls: the handler may
// interrupt the main thread anywhere, the allocator included.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <dirent.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/platform.hpp"

namespace talvor::core {

namespace fs = std::filesystem;

namespace {

constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;
constexpr int kMaxRemovalDepth = 64;

enum class GuardKind { temporary, replacing };

// One registered output. `state` publishes the rest: 0 free, 1 being
// filled, 2 live. The handler reads live slots only.
struct Slot {
  std::atomic<int> state{0};
  GuardKind kind = GuardKind::temporary;
  std::atomic<bool> made{false};
  dev_t dev = 0;
  ino_t ino = 0;
  char target[kPathBytes] = {};
  char aside[kPathBytes] = {};
};

Slot g_slots[kSlots];
// Set once an undo of the whole table has begun: the table no longer changes.
std::atomic<bool> g_undoing{false};
pthread_t g_main_thread;
// The signal that stops every other thread of the run before an undo, and
// how many have stopped.
int g_park_signal = 0;
std::atomic<int> g_parked{0};
constexpr int kMaxThreads = 1024;

bool copy_path(char (&to)[kPathBytes], const fs::path& from) {
  const std::string& s = from.native();
  if (s.size() >= kPathBytes) return false;
  std::memcpy(to, s.c_str(), s.size() + 1);
  return true;
}

int claim(GuardKind kind, const fs::path& target, const fs::path& aside) {
  if (g_undoing.load()) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    Slot& slot = g_slots[i];
    slot.kind = kind;
    slot.made.store(false);
    if (!copy_path(slot.target, target) || !copy_path(slot.aside, aside)) {
      slot.state.store(0);
      return -1;
    }
    slot.state.store(2);
    return i;
  }
  return -1;
}

void remove_at(int dir_fd, const char* name, int depth) noexcept;

#if defined(__linux__)
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
#endif

// Calls each(name) for every entry of the open directory but "." and "..".
// getdents64 directly: readdir may allocate, which a signal handler must not.
template <typename Each>
void for_each_entry(int fd, Each each) noexcept {
#if defined(__linux__)
  alignas(8) char buffer[2048];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(name);
    }
  }
#else
  int copy = ::dup(fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) return;
  while (const dirent* d = ::readdir(dir)) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    each(name);
  }
  ::closedir(dir);
#endif
}

void remove_at(int dir_fd, const char* name, int depth) noexcept {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
  if ((errno != EISDIR && errno != EPERM) || depth >= kMaxRemovalDepth) return;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Removing entries while listing may hide some from the listing: list
  // again until the directory goes.
  for (int pass = 0; pass < 4; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    for_each_entry(fd, [&](const char* child) { remove_at(fd, child, depth + 1); });
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) break;
  }
  ::close(fd);
}

// The directory part of path into `dir` ("." when none) and a pointer to
// its last component.
const char* split(const char* path, char (&dir)[kPathBytes]) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    dir[0] = '.';
    dir[1] = 0;
    return path;
  }
  std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  std::memcpy(dir, path, n);
  dir[n] = 0;
  return slash + 1;
}

void remove_path(const char* path) noexcept {
  char dir[kPathBytes];
  const char* base = split(path, dir);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  remove_at(fd, base, 0);
  ::close(fd);
}

// The temporary and what a library wrote beside it under "{name}.*".
void remove_temporary(const char* path) noexcept {
  char dir[kPathBytes];
  const char* base = split(path, dir);
  const std::size_t base_len = std::strlen(base);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  remove_at(fd, base, 0);
  for (int pass = 0; pass < 2; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    for_each_entry(fd, [&](const char* name) {
      if (std::strncmp(name, base, base_len) == 0 && name[base_len] == '.') remove_at(fd, name, 0);
    });
  }
  ::close(fd);
}

bool is_runs_own(const Slot& slot, const struct stat& st) {
  return slot.made.load() && st.st_dev == slot.dev && st.st_ino == slot.ino;
}

void undo_slot(Slot& slot) noexcept {
  if (slot.kind == GuardKind::temporary) {
    remove_temporary(slot.target);
    return;
  }
  struct stat st {};
  if (::lstat(slot.target, &st) == 0) {
    if (is_runs_own(slot, st)) {
      remove_path(slot.target);
    } else if (slot.made.load()) {
      return;  // something else stands there now: neither removed nor covered
    } else {
      ::rmdir(slot.target);  // made by the run before it could say so, or not at all
    }
  }
  if (slot.aside[0] == 0 || ::lstat(slot.aside, &st) != 0) return;
  // A thread of the run may still be writing below the target and make its
  // directory again: cleared once more before the earlier output returns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::rename(slot.aside, slot.target) == 0) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
    if (!slot.made.load()) return;
    remove_path(slot.target);
  }
}

extern "C" void on_park(int) {
  g_parked.fetch_add(1);
  for (;;) ::pause();  // until the undoing thread ends the process
}

#if defined(__linux__)
// Waits, a second at most, until `count` threads have stopped.
void wait_parked(int count) noexcept {
  const timespec tick{0, 5'000'000};
  for (int i = 0; i < 200 && g_parked.load() < count; ++i) ::nanosleep(&tick, nullptr);
}
#endif

// Stops every other thread of the process: a thread still writing below an
// output would make again what the undo removes. Threads found running are
// signalled until a listing finds none new (a thread may start another
// before it stops); a thread that never stops is waited for a second.
void park_other_threads() noexcept {
#if defined(__linux__)
  if (g_park_signal == 0) return;
  const long pid = ::getpid(), self = ::syscall(SYS_gettid);
  long signalled[kMaxThreads];
  int count = 0;
  for (int round = 0; round < 8; ++round) {
    int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    bool fresh = false;
    for_each_entry(fd, [&](const char* name) {
      long tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid <= 0 || tid == self || count == kMaxThreads) return;
      for (int i = 0; i < count; ++i) {
        if (signalled[i] == tid) return;
      }
      if (::syscall(SYS_tgkill, pid, tid, g_park_signal) == 0) {
        signalled[count++] = tid;
        fresh = true;
      }
    });
    ::close(fd);
    if (!fresh) return;
    wait_parked(count);
  }
#endif
}

void undo_all() noexcept {
  g_undoing.store(true);
  park_other_threads();
  // Outputs first, so a temporary that holds an earlier output is never
  // taken for a mere temporary.
  for (Slot& slot : g_slots) {
    if (slot.state.load() == 2 && slot.kind == GuardKind::replacing) undo_slot(slot);
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load() == 2 && slot.kind == GuardKind::temporary) undo_slot(slot);
  }
}

extern "C" void on_interrupt(int sig) {
  // The main thread does the undo: stopped in this handler, it cannot write
  // into what is being undone. Any other thread goes no further either (a
  // tool run ended by the signal raises it again on the thread that waited).
  if (!::pthread_equal(::pthread_self(), g_main_thread)) {
    ::pthread_kill(g_main_thread, sig);
    for (;;) ::pause();
  }
  undo_all();
  ::_exit(128 + sig);
}

}  // namespace

void install_interrupt_handler() {
  g_main_thread = ::pthread_self();
#if defined(__linux__)
  struct sigaction park {};
  park.sa_handler = on_park;
  sigfillset(&park.sa_mask);
  g_park_signal = SIGRTMIN + 2;
  if (::sigaction(g_park_signal, &park, nullptr) != 0) g_park_signal = 0;
#endif
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A second signal waits for the first undo to end.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

InterruptGuard InterruptGuard::temporary(const fs::path& path) {
  return InterruptGuard(claim(GuardKind::temporary, path, {}));
}

InterruptGuard InterruptGuard::replacing(const fs::path& target, const fs::path& aside) {
  return InterruptGuard(claim(GuardKind::replacing, target, aside));
}

void InterruptGuard::made() {
  if (slot_ < 0) return;
  Slot& slot = g_slots[slot_];
  struct stat st {};
  if (::lstat(slot.target, &st) != 0) return;
  slot.dev = st.st_dev;
  slot.ino = st.st_ino;
  slot.made.store(true);
}

void InterruptGuard::undo() noexcept {
  if (slot_ < 0) return;
  undo_slot(g_slots[slot_]);
  release();
}

void InterruptGuard::release() noexcept {
  if (slot_ < 0) return;
  // Once a whole undo has begun the table stays as it is.
  if (!g_undoing.load()) g_slots[slot_].state.store(0);
  slot_ = -1;
}

InterruptGuard& InterruptGuard::operator=(InterruptGuard&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void remove_tree(const fs::path& path) noexcept { remove_path(path.c_str()); }

std::optional<FileLock> FileLock::try_lock(const fs::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("Cannot create lock file " + path.string() + ": " + std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(errno));
    }
    // The last holder removes the file as it lets go: a lock on a file no
    // longer at the path guards nothing, so take the new one.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(path, std::move(fd));
    }
  }
  return std::nullopt;
}

FileLock::FileLock(fs::path path, Fd fd)
    : path_(std::move(path)), fd_(std::move(fd)), guard_(InterruptGuard::temporary(path_)) {}

FileLock::~FileLock() {
  if (fd_) ::unlink(path_.c_str());
}

}  // namespace talvor::core
