/*
 * Shared test helpers: a self-removing temporary directory, whole-file reads and writes, paths
 * into the source tree, and ways to run programs. run_talvor forks and execs the built binary with
 * stdin, stdout and stderr bound to files in a private TempDir, then reads those files back once
 * the child is reaped. capture and run_bash go through popen and a shell instead.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvor::test {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "talvor-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so templ afterward holds the name of the created
  // directory.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have removed, so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are not followed, so nothing outside the tree has its permissions changed; with the
    // error_code overloads, cleanup does not throw from the destructor.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  // Missing parent directories are created first, and the file is opened in binary mode so the
  // content's bytes are written as they are.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path source_dir() { return TALVOR_SOURCE_DIR; }
fs::path fakebin_dir() { return source_dir() / "tests" / "fakebin"; }
fs::path corpus_dir() { return source_dir() / "tests" / "corpus"; }

RunResult run_talvor(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  fs::path in = io / "stdin", out = io / "stdout", err = io / "stderr";
  // The file is written even when no stdin text is given; the child then reads /dev/null instead.
  write_file(in, options.stdin_text.value_or(""));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A failed chdir exits with 127, the same code as a failed exec.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    std::string path_var = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (options.isolate_path) {
      ::setenv("PATH", (fakebin_dir().string() + ":/usr/bin:/bin").c_str(), 1);
    } else if (options.fakebin) {
      ::setenv("PATH", (fakebin_dir().string() + ":" + path_var).c_str(), 1);
    }
    // Variables that steer the tool when a CI job sets them: a test sets
    // them itself or runs without them.
    for (const char* steering : {"TALVOR_TOKEN", "TALVOR_API_URL", "SOURCE_DATE_EPOCH"}) ::unsetenv(steering);
    // Caller variables come last, so they can replace PATH or set the steering ones again; a
    // nullopt value removes the variable.
    for (const auto& [k, v] : options.env) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    int fd_in = options.stdin_text ? ::open(in.c_str(), O_RDONLY) : ::open("/dev/null", O_RDONLY);
    int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    std::vector<char*> argv;
    std::string bin = TALVOR_BINARY;
    argv.push_back(bin.data());
    // execv needs mutable char pointers, so the arguments are copied, and the copy lives until
    // exec replaces the process.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  // A death by signal is negated; for example, a segmentation fault gives -11.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Each single quote becomes '\'', which closes the quote, adds an escaped quote and reopens it;
// for example, it's becomes 'it'\''s'.
std::string bash_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_all(FILE* stream) {
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) out.append(buf, n);
  return out;
}

std::string capture(const std::string& command, int* code) {
  if (code) *code = -1;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out = read_all(pipe);
  int status = ::pclose(pipe);
  // Here a death by signal or a pclose failure reads as -1, unlike the negated signal number that
  // run_talvor gives.
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

BashResult run_bash(const std::string& command, const fs::path& cwd) {
  // The cd is joined with && so that the command does not run when the directory cannot be
  // entered.
  std::string line = cwd.empty() ? command : "cd " + bash_quoted(cwd.string()) + " && " + command;
  BashResult r;
  // stderr is merged into stdout, so out holds both streams interleaved.
  r.out = capture("bash -c " + bash_quoted(line) + " 2>&1", &r.code);
  return r;
}

}  // namespace talvor::test
