#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace talvor::core {

std::size_t busy_threads() { return std::max(1u, std::thread::hardware_concurrency()) + 1; }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, count);
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(count);
  std::atomic<bool> failed{false};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        work(i);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  } catch (const std::system_error&) {
    // No more threads to be had: the calling thread does the rest.
  }
  run();
  for (auto& t : pool) t.join();
  if (failed) {
    for (auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }
}

OrderedHandOff::OrderedHandOff(std::size_t count)
    : count_(count), ready_(std::make_unique<std::atomic<bool>[]>(count)) {}

void OrderedHandOff::done(std::size_t index, const std::function<void(std::size_t)>& hand_on) {
  ready_[index].store(true);
  // busy_ is the hand-off's lock, taken without waiting: a thread that
  // finds it held leaves its result to the holder, who looks again for
  // ready results after letting go (all orders sequentially consistent, so
  // one of the two always sees the other's result).
  while (next_.load() != kStopped && !busy_.exchange(true)) {
    std::size_t n = next_.load();
    try {
      // Advanced by exchange only: a stop meanwhile is never undone.
      while (n < count_ && ready_[n].load()) {
        hand_on(n);
        if (!next_.compare_exchange_strong(n, n + 1)) break;
        ++n;
        next_.notify_all();
      }
    } catch (...) {
      stop();
      busy_.store(false);
      throw;
    }
    busy_.store(false);
    if (n >= count_ || !ready_[n].load()) return;
  }
}

void OrderedHandOff::wait_for_room(std::size_t index, std::size_t window) {
  for (std::size_t n; index >= (n = next_.load()) + window;) next_.wait(n);
}

void OrderedHandOff::stop() {
  next_.store(kStopped);
  next_.notify_all();
}

}  // namespace talvor::core
