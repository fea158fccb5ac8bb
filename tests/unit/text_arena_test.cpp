// The text arena: stored views stay put while it grows and moves; a cleared
// arena takes new texts into the blocks it kept.
#include "core/text_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvor {
namespace {

TEST(TextArena, ViewsHoldAcrossGrowthMovesAndReuse) {
  core::TextArena arena;
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  // Many texts of varied length, a long one among them, so that blocks of
  // several sizes are made.
  for (std::size_t i = 0; i < 3000; ++i) {
    texts.push_back(std::string(i % 97 + 1, static_cast<char>('a' + i % 26)) + std::to_string(i));
    if (i == 1500) texts.back() = std::string((std::size_t{1} << 20) + 5, 'L');
    views.push_back(arena.store(texts.back()));
  }
  EXPECT_TRUE(arena.store("").empty());
  core::TextArena moved = std::move(arena);
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << i;
  EXPECT_EQ(arena.store("still usable"), "still usable");

  // Cleared and filled again, twice over, into the kept blocks: the texts
  // come out whole.
  for (int round = 0; round < 2; ++round) {
    moved.clear();
    views.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      texts[i] = std::to_string(round) + "-" + std::string(i % 50, 'z');
      views.push_back(moved.store(texts[i]));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << round << " " << i;
  }
}

}  // namespace
}  // namespace talvor
