#include "core/process.hpp"

namespace talvor::core {

// Not implemented yet: nothing is found or run.
std::optional<std::filesystem::path> find_executable(const std::string&) { return std::nullopt; }
ProcessResult run_process(const std::vector<std::string>&, std::chrono::milliseconds) {
  ProcessResult r;
  r.spawn_error = "process execution is not available yet";
  return r;
}

}  // namespace talvor::core
