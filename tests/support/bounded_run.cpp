/*
 * Runs the built binary in a forked child that has its own process group, redirected output files,
 * optional resource limits and an optional user, then polls it until it exits or a deadline
 * passes. The result holds the exit code, the elapsed time, the peak memory and the captured
 * output. The child's setup order matters: PATH before the caller's variables, redirections before
 * chdir, and limits and the user switch before exec. describe() formats a result for test failure
 * messages.
 */
#include "support/bounded_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

namespace talvor::test {

// Each stream is cut to 2000 bytes and peak memory is shown in whole MiB; for example, a peak_kib
// of 5000 shows as 4 MiB.
std::string Bounded::describe() const {
  return "exit " + std::to_string(code) + (timed_out ? " (timed out)" : "") + " after " + std::to_string(seconds) +
         " s, peak " + std::to_string(peak_kib / 1024) + " MiB\nstdout: " + out.substr(0, 2000) +
         "\nstderr: " + err.substr(0, 2000);
}

Bounded run_bounded(const std::vector<std::string>& args, const Bounds& bounds) {
  TempDir io;
  const fs::path out = io / "out", err = io / "err";
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (fakebin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (const auto& [k, v] : bounds.env) ::setenv(k.c_str(), v.c_str(), 1);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (int fd : {in, o, e}) {
      if (fd > 2) ::close(fd);
    }
    // Exit 126 marks a failed setup step in the child, set apart from 127 for a failed exec.
    if (!bounds.cwd.empty() && ::chdir(bounds.cwd.c_str()) != 0) ::_exit(126);
    if (bounds.memory_limit) {
      rlimit lim{*bounds.memory_limit, *bounds.memory_limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    if (bounds.ignore_xfsz) ::signal(SIGXFSZ, SIG_IGN);
    if (bounds.file_size_limit) {
      rlimit lim{*bounds.file_size_limit, *bounds.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (bounds.open_files_limit) {
      rlimit lim{*bounds.open_files_limit, *bounds.open_files_limit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Supplementary groups are cleared and the gid is set before setuid, since the process may
    // lose the right to change them afterward; the same id serves as both uid and gid.
    if (bounds.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*bounds.uid) != 0 || ::setuid(*bounds.uid) != 0)) {
      ::_exit(126);
    }
    std::vector<std::string> argv = bounds.wrapper;
    argv.push_back(TALVOR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  Bounded r;
  int status = 0;
  rusage usage{};
  const auto deadline = start + std::chrono::seconds(bounds.deadline_seconds);
  // wait4 with WNOHANG returns 0 while the child runs, so it is polled every 10 ms; after the
  // kill, the blocking wait4 reaps the child and fills status and usage.
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // ru_maxrss, which Linux reports in KiB.
  r.peak_kib = usage.ru_maxrss;
  // A death by signal gives its negated number; for example, SIGKILL at the deadline gives -9.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

}  // namespace talvor::test
