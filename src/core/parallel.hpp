#pragma once
// Running independent pieces of work on every core.
#include <cstddef>
#include <functional>

namespace talvor::core {

// Calls work(i) for every i in [0, count), spread over the machine's cores
// (at most max_threads threads when it is not 0);
// returns when all calls are done. Callers keep results in per-index slots so
// that the output does not depend on which thread ran what. If calls throw,
// the exception of the lowest index is rethrown after the others finish.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t max_threads = 0);

}  // namespace talvor::core
