#pragma once
// Test helpers: temporary directories, file fixtures and running the built
// talvor binary end to end.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvor::test {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  operator const fs::path&() const { return path_; }  // a TempDir goes wherever a path does
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes content to root/rel, creating parents.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

struct RunOptions {
  fs::path cwd;                                           // empty: current directory
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets a variable
  std::optional<std::string> stdin_text;                  // nullopt: /dev/null
  bool fakebin = true;                                    // tests/fakebin first on PATH
  bool isolate_path = false;                              // PATH holds only tests/fakebin (+/usr/bin for sh)
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

RunResult run_talvor(const std::vector<std::string>& args, const RunOptions& options = {});

// A bash command line run in cwd (empty: the current directory), its
// standard error joined to its standard output.
struct BashResult {
  int code = -1;
  std::string out;
};
BashResult run_bash(const std::string& command, const fs::path& cwd = {});
// Standard output of a shell command line (sh -c); its standard error passes
// through; the exit status in *code when asked for.
std::string capture(const std::string& command, int* code = nullptr);
// Everything left to read from a stream.
std::string read_all(FILE* stream);
// text in single quotes for a shell.
std::string bash_quoted(const std::string& text);

// Paths of the source tree and the built binary.
fs::path source_dir();
fs::path corpus_dir();  // tests/corpus: real inputs, each with its source in SOURCES.md
fs::path fakebin_dir();

}  // namespace talvor::test
