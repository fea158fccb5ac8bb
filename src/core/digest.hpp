#pragma once
// SHA-256 (streamed in 1 MiB blocks) and standard Base64.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace talvor::core {

class InputFile;

struct FileDigest {
  std::string sha256;      // lower-case hex
  std::uint64_t size = 0;  // the bytes hashed
};

// SHA-256 of a regular file's bytes. Throws std::runtime_error when the file
// cannot be read.
FileDigest sha256_file(const std::filesystem::path& path);
// The same for root/rel, opened as InputFile(root, rel) opens it: no link
// followed below root, regular files only.
FileDigest sha256_file(const std::filesystem::path& root, std::string_view rel);
// The same below root held open as root_fd (core::open_directory): many
// files hashed under one root look it up once.
FileDigest sha256_file(int root_fd, const std::filesystem::path& root, std::string_view rel);
// The same for a file already open, read from where it stands: false when
// it is not open or cannot be read.
bool sha256_of(InputFile& file, FileDigest& out);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive piece by piece, such as a document as it is
// written: its digest is known without reading the file back.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given; the stream is spent.
  FileDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// RFC 4648 alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace talvor::core
