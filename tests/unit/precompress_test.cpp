// Archive members deflated ahead of the writer: every wanted file comes back
// as a raw deflate stream of exactly its bytes, files that cannot be read as
// they were seen come back as errors, and no order of requests hangs.
#include "pack/precompress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace talvor::pack {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string inflate_raw(const std::string& deflated, std::size_t size) {
  std::vector<unsigned char> out(size + 1);
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  s.avail_in = static_cast<uInt>(deflated.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  std::string text(reinterpret_cast<const char*>(out.data()), s.total_out);
  inflateEnd(&s);
  return text;
}

TEST(Precompressor, DeflatesEachFileAsItWasSeenInAnyRequestOrder) {
  TempDir dir;
  std::vector<std::string> paths, contents;
  std::vector<Precompressor::File> files;
  unsigned v = 7;
  for (int i = 0; i < 3000; ++i) {
    std::string content;
    std::size_t size = i % 500 == 0 ? 300'000 : static_cast<std::size_t>(i % 37) * (i % 5 == 0 ? 200 : 3);
    for (std::size_t k = 0; k < size; ++k) {
      v = v * 1103515245u + 12345u;
      content.push_back(i % 2 ? static_cast<char>('a' + (v >> 16) % 4) : static_cast<char>(v >> 16));
    }
    paths.push_back((dir / ("f" + std::to_string(i))).string());
    write_file(paths.back(), content);
    contents.push_back(std::move(content));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files.push_back({paths[i].c_str(), contents[i].size(), i % 10 != 3});
  }
  files[5].size += 1;    // shorter than its stat said
  files[6].size -= 1;    // longer
  fs::remove(paths[7]);  // gone
  paths[8] += ".d";      // a directory
  write_file(paths[8] + "/x", "");
  files[8].path = paths[8].c_str();

  Precompressor pre(files);
  // The last file first: everything before it is compressed and held, past
  // the budget, without waiting for room.
  const Deflated& last = pre.get(files.size() - 1);
  EXPECT_EQ(inflate_raw(last.data, last.size), contents.back());
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    if (!files[i].wanted) continue;
    const Deflated& d = pre.get(i);
    if (i >= 5 && i <= 8) {
      static const char* const why[] = {"it changed while it was being archived",
                                        "it changed while it was being archived", "No such file or directory",
                                        "Is a directory"};
      EXPECT_EQ(d.error, why[i - 5]) << i;
    } else {
      ASSERT_TRUE(d.error.empty()) << i << ": " << d.error;
      ASSERT_EQ(d.size, contents[i].size()) << i;
      EXPECT_EQ(d.crc, crc32(0, reinterpret_cast<const Bytef*>(contents[i].data()), static_cast<uInt>(d.size)));
      EXPECT_EQ(inflate_raw(d.data, d.size), contents[i]) << i;
    }
    pre.release(i);
  }
}

TEST(Precompressor, StopsWithWorkLeft) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) paths.push_back((dir / "same").string());
  write_file(paths[0], std::string(5000, 'x'));
  std::vector<Precompressor::File> files;
  for (const auto& p : paths) files.push_back({p.c_str(), 5000, true});
  Precompressor pre(files);
  EXPECT_EQ(pre.get(1).size, 5000u);
  // Destroyed here with most files never asked for: must not hang.
}

}  // namespace
}  // namespace talvor::pack
