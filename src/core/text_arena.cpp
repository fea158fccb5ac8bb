#include "core/text_arena.hpp"

#include <algorithm>
#include <cstring>

namespace talvor::core {
namespace {

// A file with a handful of records takes a small block; the blocks double
// up to the largest size, so a list of millions needs few of them.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

}  // namespace

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  while (text.size() > left_) {
    // The next kept block, if it is large enough; else a new one after the
    // current, twice its size (blocks after it are kept for later).
    const std::size_t next = free_ ? current_ + 1 : 0;
    if (next < blocks_.size() && blocks_[next].size >= text.size()) {
      current_ = next;
    } else {
      const std::size_t previous = free_ ? blocks_[current_].size : 0;
      const std::size_t size =
          std::max(previous == 0 ? kFirstBlock : std::min(previous * 2, kLargestBlock), text.size());
      current_ = next;
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next),
                     Block{std::make_unique_for_overwrite<char[]>(size), size});
    }
    free_ = blocks_[current_].data.get();
    left_ = blocks_[current_].size;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view stored(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return stored;
}

void TextArena::clear() {
  // A block made for one long text is not kept.
  std::erase_if(blocks_, [](const Block& b) { return b.size > kLargestBlock; });
  current_ = 0;
  free_ = nullptr;
  left_ = 0;
}

}  // namespace talvor::core
