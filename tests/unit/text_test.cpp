// Byte counting and invalid UTF-8 dropped, across the blocks read at a time.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace text_test {

// Lengths across the sixteen-byte blocks and the 255-block runs in which the
// count is summed, with the byte everywhere, nowhere and here and there.
TEST(Text, CountByteMatchesAPlainCount) {
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 255u * 16u, 255u * 16u + 1u, 3u * 255u * 16u + 7u}) {
    for (int fill = 0; fill < 3; ++fill) {
      std::string text(size, 'x');
      for (std::size_t i = 0; i < size; ++i) {
        if (fill == 0 || (fill == 2 && i % 7 == 3)) text[i] = '\n';
      }
      EXPECT_EQ(talvor::core::count_byte(text, '\n'),
                static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
          << size << " " << fill;
    }
  }
  EXPECT_EQ(talvor::core::count_byte("a\xff\xff"
                                     "b\xff",
                                     '\xff'),
            3u);
}

// An invalid byte or a valid two-byte character at every place of a text
// long enough to be skipped a block at a time.
TEST(Text, InvalidBytesAreDroppedWhereverTheyStand) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a'), after(40 - at, 'b');
    EXPECT_EQ(talvor::core::decode_text(before + "\xff" + after), before + after) << at;
    EXPECT_EQ(talvor::core::decode_text(before + "\xc3\xa9" + after), before + "\xc3\xa9" + after) << at;
  }
}

}  // namespace text_test
