#include "core/digest.hpp"

// SHA256_Init and friends are deprecated in favour of EVP_Digest*, but EVP
// fetches through OpenSSL's provider machinery: its first use reads the
// OpenSSL configuration and initialises every algorithm (about 5 ms per
// process here), and it drags all of libcrypto (4 MB) into the executable.
// The low-level calls run the same assembly and need neither.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/platform.hpp"

namespace talvor::core {
namespace {

constexpr std::size_t kBlock = 1 << 20;

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 0xF];
  }
  return out;
}

// Empty when the file reads whole, else why not.
std::string digest_into(InputFile& file, FileDigest& out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  // Not zero-filled: touching every page of the block would cost more than
  // hashing a small file.
  static thread_local std::unique_ptr<unsigned char[]> buf = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  std::uint64_t total = 0;
  while (true) {
    std::ptrdiff_t r = file.read(buf.get(), kBlock);
    if (r < 0) return std::strerror(file.error());
    if (r == 0) break;
    SHA256_Update(&ctx, buf.get(), static_cast<std::size_t>(r));
    total += static_cast<std::uint64_t>(r);
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &ctx);
  out = {hex(md, SHA256_DIGEST_LENGTH), total};
  return {};
}

FileDigest digest_or_throw(InputFile& file, const std::string& path) {
  if (!file.is_open()) throw std::runtime_error("Cannot read " + path + ": " + std::strerror(file.error()));
  FileDigest out;
  if (std::string why = digest_into(file, out); !why.empty())
    throw std::runtime_error("Cannot read " + path + ": " + why);
  return out;
}

}  // namespace

bool sha256_of(InputFile& file, FileDigest& out) { return file.is_open() && digest_into(file, out).empty(); }

FileDigest sha256_file(const std::filesystem::path& path) {
  InputFile file(path.c_str());
  return digest_or_throw(file, path.string());
}

FileDigest sha256_file(const std::filesystem::path& root, std::string_view rel) {
  InputFile file(root.c_str(), rel);
  return digest_or_throw(file, (root / std::filesystem::path(rel)).string());
}

FileDigest sha256_file(int root_fd, const std::filesystem::path& root, std::string_view rel) {
  InputFile file(root_fd, rel);
  return digest_or_throw(file, (root / std::filesystem::path(rel)).string());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(md, &ctx);
  return hex(md, SHA256_DIGEST_LENGTH);
}

struct Sha256Stream::State {
  SHA256_CTX ctx;
  std::uint64_t size = 0;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
  state_->size += bytes.size();
}

FileDigest Sha256Stream::finish() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &state_->ctx);
  return {hex(md, SHA256_DIGEST_LENGTH), state_->size};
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
