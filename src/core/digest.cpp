#include "core/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace talvor::core {
namespace {

constexpr std::size_t kBlock = 1 << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static thread_local std::vector<unsigned char> buf(kBlock);
  while (true) {
    std::size_t r = std::fread(buf.data(), 1, kBlock, f);
    if (r > 0) EVP_DigestUpdate(ctx.get(), buf.data(), r);
    if (r < kBlock) {
      bool failed = std::ferror(f) != 0;
      int err = errno;
      std::fclose(f);
      if (failed) throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(err));
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex(md, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in chunks that are a multiple of 3.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::vector<unsigned char> buf(4 * ((kChunk + 2) / 3) + 1);
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, bytes.size() - off);
    int w =
        EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(w));
  }
  return out;
}

}  // namespace talvor::core
