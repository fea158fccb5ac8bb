#pragma once
// Running the built binary under a deadline and measuring its peak memory,
// for fault tests: a regression that hangs or balloons fails the test
// instead of stalling the suite or the machine.
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvor::test {

struct Bounds {
  std::vector<std::string> wrapper;        // argv run before the binary (e.g. a shell setting up a mount)
  std::map<std::string, std::string> env;  // set after PATH (tests/fakebin first), so PATH may be replaced
  std::filesystem::path cwd;               // empty: the current directory
  int deadline_seconds = 120;
  std::optional<rlim_t> memory_limit;      // RLIMIT_AS in bytes: a runaway allocation fails fast
  std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE in bytes
  std::optional<rlim_t> open_files_limit;  // RLIMIT_NOFILE
  bool ignore_xfsz = false;                // as a shell's `trap '' XFSZ` would
  std::optional<uid_t> uid;                // run as this user (and its group)
};

struct Bounded {
  int code = -1;  // negative signal number for a death by signal
  bool timed_out = false;
  double seconds = 0;
  long peak_kib = 0;
  std::string out, err;
  std::string describe() const;
};

// Runs talvor with args in its own process group; kills the group at the deadline.
Bounded run_bounded(const std::vector<std::string>& args, const Bounds& bounds = {});

}  // namespace talvor::test
