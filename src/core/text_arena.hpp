#pragma once
// Storage for many small texts that live as long as one list of records:
// copies go into growing blocks, and a stored view stays valid until the
// arena is destroyed, however often the arena is moved.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace talvor::core {

class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;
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
