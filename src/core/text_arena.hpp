#pragma once
// Storage for many small texts that live as long as one list of records:
// copies go into growing blocks, and a stored view stays valid until the
// arena is cleared or destroyed, however often the arena is moved.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace talvor::core {

class TextArena {
 public:
  TextArena() = default;
  // A moved-from arena is empty and usable (its free space went along).
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    current_ = std::exchange(other.current_, 0);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of text owned by the arena.
  std::string_view store(std::string_view text);
  // Forgets every text stored (their views dangle) and keeps the blocks,
  // which take the next texts in turn: an arena reused for one file after
  // another stops asking for memory once it has held the largest. (A block
  // made for one text beyond the largest block size is let go.)
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t current_ = 0;  // the block free_ points into, when there is one
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace talvor::core
