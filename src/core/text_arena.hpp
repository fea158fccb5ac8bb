#pragma once
// Storage for many small texts that live as long as one list of records:
// copies go into growing blocks, and a stored view stays valid until the
// arena is destroyed, however often the arena is moved.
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
  TextArena(TextArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        free_(std::exchange(other.free_, nullptr)),
        left_(std::exchange(other.left_, 0)),
        next_block_(std::exchange(other.next_block_, 0)) {}
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_block_ = std::exchange(other.next_block_, 0);
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of text owned by the arena.
  std::string_view store(std::string_view text);
  // Forgets every text stored (their views dangle), keeping the largest
  // block for what comes next.
  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 0;
};

}  // namespace talvor::core
