#include "core/progress.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/escape.hpp"
#include "core/platform.hpp"

namespace talvor::core {

namespace {

using Clock = std::chrono::steady_clock;

// A terminal line is redrawn at most this often: a walk of a million files
// must not write a million lines.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

int heartbeat_seconds() {
  const char* env = std::getenv(PROGRESS_HEARTBEAT_ENV);
  if (!env) return 30;
  std::string_view text = env;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 30;
  return value;
}

struct State {
  std::mutex mutex;
  std::vector<ProgressStep::Slot*> active;
  bool terminal = stderr_is_terminal();
  bool drawn = false;  // a line is on the screen
  std::atomic<Clock::rep> next_draw{0};
  int heartbeat = heartbeat_seconds();
};

State& state() {
  static State s;
  return s;
}

long long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

}  // namespace

struct ProgressStep::Slot {
  std::string label;
  std::size_t total;
  ProgressKind kind;
  Clock::time_point start = Clock::now();
  std::atomic<std::size_t> done{0};
  long long next_heartbeat = 0;  // seconds
};

namespace {

std::string describe(const ProgressStep::Slot& s) {
  std::string text = s.label;
  if (s.kind == ProgressKind::count) {
    text += ": " + std::to_string(s.done.load(std::memory_order_relaxed));
    if (s.total) text += " of " + std::to_string(s.total);
  }
  return text + ", " + std::to_string(seconds_since(s.start)) + " s";
}

// Caller holds the mutex.
void draw(State& st) {
  if (st.active.empty()) {
    if (st.drawn) print_err_raw("\r\x1b[K");
    st.drawn = false;
    return;
  }
  std::string line;
  for (const auto* s : st.active) line += (line.empty() ? "" : " | ") + describe(*s);
  // Labels carry project text (image names): escaped as every printed value is.
  print_err_raw("\r\x1b[K" + escape_for_terminal(line));
  st.drawn = true;
  st.next_draw.store((Clock::now() + kRedrawInterval).time_since_epoch().count(), std::memory_order_relaxed);
}

void maybe_draw(State& st) {
  if (Clock::now().time_since_epoch().count() < st.next_draw.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(st.mutex);
  draw(st);
}

}  // namespace

ProgressStep::ProgressStep(std::string label, std::size_t total, ProgressKind kind)
    : slot_(new Slot{std::move(label), total, kind}) {
  State& st = state();
  slot_->next_heartbeat = st.heartbeat;
  if (!st.terminal && kind != ProgressKind::tool) return;
  std::lock_guard lock(st.mutex);
  st.active.push_back(slot_);
  if (st.terminal) draw(st);
}

ProgressStep::~ProgressStep() {
  State& st = state();
  {
    std::lock_guard lock(st.mutex);
    auto it = std::find(st.active.begin(), st.active.end(), slot_);
    if (it != st.active.end()) {
      st.active.erase(it);
      if (st.terminal) draw(st);
    }
  }
  delete slot_;
}

void ProgressStep::advance(std::size_t n) {
  slot_->done.fetch_add(n, std::memory_order_relaxed);
  State& st = state();
  if (st.terminal) maybe_draw(st);
}

void progress_tick() {
  State& st = state();
  if (st.terminal) {
    maybe_draw(st);
    return;
  }
  std::lock_guard lock(st.mutex);
  for (auto* s : st.active) {
    if (s->kind != ProgressKind::tool) continue;
    long long elapsed = seconds_since(s->start);
    if (elapsed < s->next_heartbeat) continue;
    print_err("Still running: " + s->label + " (" + std::to_string(elapsed) + " s)");
    while (s->next_heartbeat <= elapsed) s->next_heartbeat += st.heartbeat;
  }
}

}  // namespace talvor::core
