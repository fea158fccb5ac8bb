#pragma once
// Running independent pieces of work on every core.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace talvor::core {

// Calls work(i) for every i in [0, count), spread over one thread per core,
// or over `threads` threads when that is not 0 (work that mostly waits on
// the file system gains from more threads than cores);
// returns when all calls are done. Callers keep results in per-index slots so
// that the output does not depend on which thread ran what. If calls throw,
// the exception of the lowest index is rethrown after the others finish.
// Threads for work that reads many files: more than cores, since a file or
// directory that is not cached makes its thread wait on the disk.
constexpr std::size_t kFileThreads = 8;

// Threads for work that mostly computes on files it reads, such as the
// walk's listing and hashing or the text search: one per core and one more,
// so that a thread waiting on a file not yet cached leaves no core idle.
std::size_t busy_threads();

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t threads = 0);

// Hands results on in index order as they come in: each index is marked
// done once, and every done index whose predecessors have all been handed
// on is passed to hand_on, one call at a time, by whichever thread finds it
// so. If hand_on throws, nothing more is handed on and the exception goes
// to the thread that called done().
class OrderedHandOff {
 public:
  explicit OrderedHandOff(std::size_t count);
  void done(std::size_t index, const std::function<void(std::size_t)>& hand_on);
  // Waits until index is less than `window` past the next to hand on.
  void wait_for_room(std::size_t index, std::size_t window);
  // Nothing more is handed on, and no one waits for room.
  void stop();

 private:
  std::size_t count_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  // The next index to hand on, or kStopped (far past every index, so that
  // no one waits for room).
  static constexpr std::size_t kStopped = std::size_t{1} << 62;
  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> next_{0};
};

// parallel_for whose results are consumed in index order while later ones
// are still being made: produce(i) runs on any thread, consume(result) in
// order 0, 1, 2..., one at a time, as soon as the results before it are in.
// A result is held only until it is consumed, and no result is made more
// than `window` ahead of the next to consume, so a slow consumer holds
// back the producers instead of letting results pile up. If a call throws,
// no later result is consumed and the exception is rethrown as parallel_for
// does.
template <typename T, typename Produce, typename Consume>
void parallel_for_ordered(std::size_t count, std::size_t window, Produce&& produce, Consume&& consume,
                          std::size_t threads = 0) {
  std::vector<T> results(count);
  OrderedHandOff order(count);
  const std::function<void(std::size_t)> hand_on = [&](std::size_t i) {
    T result = std::move(results[i]);
    results[i] = T();
    consume(std::move(result));
  };
  parallel_for(
      count,
      [&](std::size_t i) {
        order.wait_for_room(i, window);
        try {
          results[i] = produce(i);
        } catch (...) {
          order.stop();  // index i never comes: no one may wait for it
          throw;
        }
        order.done(i, hand_on);
      },
      threads);
}

}  // namespace talvor::core
