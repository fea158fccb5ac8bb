#pragma once
// Running independent pieces of work on every core.
#include <cstddef>
#include <functional>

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

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t threads = 0);

}  // namespace talvor::core
