#pragma once
// Progress of long steps on standard error, so that neither a person at a
// terminal nor a CI job that stops silent jobs is left guessing.
//
// On a terminal, the steps that run (several may run side by side) share one
// line that is rewritten in place and erased when the last step ends. Off a
// terminal nothing is shown, except that a tool run prints one "Still
// running" line every 30 seconds. Nothing else printed changes.
//
//   core::ProgressStep step("Searching files", files.size());
//   for (...) { ...; step.advance(); }    // any thread
//
//   core::ProgressStep run("syft on the project directory", 0, core::ProgressKind::tool);
//   run_process(argv, timeout, core::progress_tick);   // called while waiting
#include <cstddef>
#include <string>

namespace talvor::core {

enum class ProgressKind { count, tool };

// Environment variable that, when it holds a positive whole number, replaces
// the 30 seconds between "Still running" lines. Meant for tests.
inline constexpr const char* PROGRESS_HEARTBEAT_ENV = "TALVOR_PROGRESS_HEARTBEAT_SECONDS";

// One step on the progress line while the object lives.
class ProgressStep {
 public:
  // total 0: the count has no known end ("1234 files").
  explicit ProgressStep(std::string label, std::size_t total = 0, ProgressKind kind = ProgressKind::count);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

  // Counts n more items done; safe from any thread, cheap off a terminal.
  void advance(std::size_t n = 1);

  struct Slot;

 private:
  Slot* slot_;
};

// Redraws the line, or prints the due "Still running" lines; called by
// waiting loops (core::run_process) about once a second.
void progress_tick();

}  // namespace talvor::core
