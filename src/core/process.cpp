#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/platform.hpp"

extern char** environ;

namespace talvor::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The process group of the running child, for the signal forwarder.
volatile sig_atomic_t g_child_group = 0;
volatile sig_atomic_t g_pending_signal = 0;

extern "C" void forward_signal(int sig) {
  g_pending_signal = sig;
  pid_t group = g_child_group;
  if (group > 0) ::kill(-group, sig);
}

// Installs the forwarder for SIGINT and SIGTERM for one run, unless a
// signal is ignored (nohup and friends); restores the old actions after.
class SignalForwarding {
 public:
  SignalForwarding() {
    g_pending_signal = 0;
    g_child_group = 0;
    for (int i = 0; i < 2; ++i) {
      struct sigaction current {};
      ::sigaction(kSignals[i], nullptr, &current);
      if (current.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = forward_signal;
      sigemptyset(&action.sa_mask);
      installed_[i] = ::sigaction(kSignals[i], &action, &old_[i]) == 0;
    }
  }
  ~SignalForwarding() {
    g_child_group = 0;
    for (int i = 0; i < 2; ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    // The user asked this process to stop too; deliver it now that the
    // child is gone and the old disposition is back.
    if (int sig = g_pending_signal) {
      g_pending_signal = 0;
      ::raise(sig);
    }
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction old_[2]{};
  bool installed_[2] = {false, false};
};

struct Pipe {
  Fd read_end, write_end;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.addr() = fds[0];
    *write_end.addr() = fds[1];
    return ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0;
  }
};

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads what is available; false once the stream has reached its end.
bool drain(int fd, std::string& sink) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// How long output is still read after the tool itself has exited.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_withheld_variable(std::string_view name) {
  if (name == "TALVOR_TOKEN" || name.starts_with("TALVOR_SIGNING")) return true;
  if (name.starts_with("SYFT_") || name.starts_with("GRYPE_")) return false;
  for (std::string_view ending : {"_TOKEN", "_SECRET", "_PASSWORD", "_KEY"}) {
    if (ends_with_ascii_case(name, ending)) return true;
  }
  return false;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (!is_withheld_variable(text.substr(0, text.find('=')))) out.emplace_back(text);
  }
  return out;
}

std::optional<fs::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  std::string search;
  if (const char* env = std::getenv("PATH")) {
    search = env;
  } else {
    search = "/bin:/usr/bin";
  }
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t colon = search.find(':', start);
    if (colon == std::string::npos) colon = search.size();
    std::string dir = search.substr(start, colon - start);
    start = colon + 1;
    // An empty or relative entry names the working directory, which may be
    // the project being scanned: a planted ./syft must never run.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// One function on purpose: the pipes, the child's process group and the
// deadline are one resource, and every way out (spawn failure, time-out, a
// read error, the normal end) must close the pipes and reap the child.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::function<void()>& on_wait) {
  ProcessResult result;
  if (argv.empty()) {
    result.not_found = true;
    result.spawn_error = std::strerror(ENOENT);
    return result;
  }
  // The program is looked up here rather than by posix_spawnp, which would
  // also search empty and relative PATH entries.
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = find_executable(program);
    if (!found) {
      result.not_found = true;
      result.spawn_error = std::strerror(ENOENT);
      return result;
    }
    program = found->string();
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    result.spawn_error = std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
  // Own process group, so a time-out can kill everything the tool started;
  // SIGPIPE back to default in case this process ignores it.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> cenv;
  cenv.reserve(env.size() + 1);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  SignalForwarding forwarding;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) {
    result.not_found = rc == ENOENT;
    result.spawn_error = std::strerror(rc);
    return result;
  }
  result.started = true;
  g_child_group = pid;
  if (int sig = g_pending_signal) ::kill(-pid, sig);

  const auto deadline = Clock::now() + timeout;
  // The tool's exit is watched beside its streams: a helper it left behind
  // may hold the pipes open for ever. Once the tool has exited, reading goes
  // on for a short grace only. The exit is seen without reaping the tool, so
  // its process group id stays reserved until the group has been killed.
  Fd exit_watch;
#ifdef SYS_pidfd_open
  *exit_watch.addr() = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  bool exited = false;
  Clock::time_point grace_end{};
  auto has_exited = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  pollfd fds[3] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}, {exit_watch.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* ends[2] = {&out.read_end, &err.read_end};
  // With a waiter, no single wait lasts longer than a second.
  auto capped = [&](int wait) { return on_wait ? std::min(wait, 1000) : wait; };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait = remaining_ms(exited ? std::min(deadline, grace_end) : deadline);
    if (wait == 0) {
      if (!exited) result.timed_out = true;
      break;
    }
    // Without an exit watch the exit is checked every few milliseconds.
    if (!exited && fds[2].fd < 0) wait = std::min(wait, 20);
    if (on_wait) on_wait();
    int ready = ::poll(fds, 3, capped(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!drain(fds[i].fd, *sinks[i])) {
        ends[i]->reset();
        fds[i].fd = -1;
      }
    }
    if (!exited && (fds[2].fd < 0 || fds[2].revents != 0)) {
      if (has_exited()) {
        exited = true;
        grace_end = Clock::now() + kExitGrace;
      }
      // Once woken, the watch has served (or is broken): polling takes over.
      if (fds[2].revents != 0) fds[2].fd = -1;
    }
  }
  if (exited && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    // What still holds the pipes is a leftover of the finished tool.
    ::kill(-pid, SIGKILL);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0) drain(fds[i].fd, *sinks[i]);
      ends[i]->reset();
      fds[i].fd = -1;
    }
  }

  int status = 0;
  if (!result.timed_out) {
    // Both streams are closed; the child may still be running, so keep to
    // the deadline while waiting for its exit. Where the system can tell
    // when a process ends (a pidfd), the wait wakes right then; otherwise it
    // polls with growing pauses.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_code = decode_status(status);
        return result;
      }
      if (done < 0 && errno != EINTR) {
        result.exit_code = -1;
        return result;
      }
      int wait = remaining_ms(deadline);
      if (wait == 0) {
        result.timed_out = true;
        break;
      }
      if (on_wait) on_wait();
      if (exit_watch.get() >= 0) {
        pollfd watch = {exit_watch.get(), POLLIN, 0};
        int polled = ::poll(&watch, 1, capped(wait));
        if ((polled < 0 && errno != EINTR) || (watch.revents & (POLLERR | POLLNVAL))) exit_watch.reset();
        continue;
      }
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(wait)));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Keep what was already written before the kill.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) drain(fds[i].fd, *sinks[i]);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace talvor::core
