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
  if (text.size() > left_) {
    next_block_ = next_block_ == 0 ? kFirstBlock : std::min(next_block_ * 2, kLargestBlock);
    const std::size_t size = std::max(next_block_, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view stored(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return stored;
}

void TextArena::clear() {
  if (blocks_.empty()) return;
  // The last block holds at least the current block size (a longer text
  // got a block of its own length).
  blocks_.erase(blocks_.begin(), blocks_.end() - 1);
  free_ = blocks_.back().get();
  left_ = next_block_;
}

}  // namespace talvor::core
