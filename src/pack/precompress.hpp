#pragma once
// Deflates the files of an archive ahead of the archive writer, on worker
// threads: the writer takes them in its own order while the workers read and
// compress the next ones, holding a bounded amount of output. Each file's
// deflate stream depends only on its bytes, so the archive is the same
// whatever the number of threads.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvor::pack {

// The deflate level of every archive member, precompressed here or streamed
// by the writer: both must use it, or equal packs give different archives.
inline constexpr int DEFLATE_LEVEL = 6;

// Files above this size are left to the writer, which streams them.
inline constexpr std::uint64_t kPrecompressMax = 8u << 20;

// Loads zlib; throws core::ValueError with the loader's reason when it cannot.
void require_zlib();

struct Deflated {
  std::string data;  // raw deflate stream (DEFLATE_LEVEL, 15-bit window)
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // bytes read
  std::string error;       // why the file could not be read as it was seen; empty when fine
};

class Precompressor {
 public:
  struct File {
    const char* path;    // relative to root_fd when that is set
    std::uint64_t size;  // as the writer's stat saw it: any other length is an error
    bool wanted;         // false: left to the writer
    int root_fd = -1;    // set: opened as core::InputFile(root_fd, path), no link followed
  };

  // Starts the workers; the files must outlive the object.
  explicit Precompressor(std::vector<File> files);
  Precompressor(const Precompressor&) = delete;
  Precompressor& operator=(const Precompressor&) = delete;
  ~Precompressor();  // stops and joins the workers

  // Waits for file i (a wanted one); the result stays until release(i).
  const Deflated& get(std::size_t i);
  // Frees file i's output, letting the workers move ahead.
  void release(std::size_t i);

 private:
  enum class State : std::uint8_t { pending, running, done, released };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void work();
  void skip_unwanted();
  bool may_start(std::size_t i) const;
  bool may_resume(std::size_t i) const;
  bool wake_workers() const;

  std::vector<File> files_;
  std::vector<Deflated> results_;
  std::vector<State> states_;
  std::mutex mutex_;
  std::condition_variable room_;   // workers wait here for room ahead of the writer
  std::condition_variable ready_;  // the writer waits here for the file it needs
  std::size_t next_ = 0;           // the next file a worker takes
  std::size_t wanted_ = 0;         // the highest file the writer has asked for
  std::size_t awaited_ = kNone;    // the file the writer waits for
  std::uint64_t held_ = 0;         // bytes of output (and input in flight) not yet released
  unsigned idle_ = 0;              // workers waiting for room
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace talvor::pack
