#include "pack/precompress.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/platform.hpp"

namespace talvor::pack {
namespace {

// clang-format off
#define TALVOR_ZLIB_FUNCTIONS(X) \
  X(deflateInit2_)               \
  X(deflateReset)                \
  X(deflateBound)                \
  X(deflate)                     \
  X(deflateEnd)                  \
  X(crc32)
// clang-format on

struct ZlibApi {
  TALVOR_ZLIB_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

const ZlibApi& zlib() {
  static const auto loaded = core::load_library<ZlibApi>(
      TALVOR_ZLIB_SONAME, [](core::DynamicLibrary& lib, ZlibApi& api) { TALVOR_ZLIB_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  if (!loaded.error.empty()) throw core::ValueError(loaded.error);
  return loaded.api;
}

// Output held ahead of the writer, and how far ahead a worker may go.
constexpr std::uint64_t kHeldBudget = 64u << 20;
constexpr std::size_t kAhead = 4096;

// A worker's deflate stream and buffers, reused from file to file.
struct Deflater {
  const ZlibApi& z = zlib();
  z_stream stream{};
  bool ready = false;
  std::unique_ptr<char[]> input, output;
  std::size_t input_size = 0, output_size = 0;

  Deflater() {
    ready = z.deflateInit2_(&stream, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                            static_cast<int>(sizeof stream)) == Z_OK;
  }
  ~Deflater() {
    if (ready) z.deflateEnd(&stream);
  }

  static void reserve(std::unique_ptr<char[]>& buffer, std::size_t& size, std::size_t want) {
    if (size >= want) return;
    size = std::max<std::size_t>(want, 64 * 1024);
    buffer = std::make_unique_for_overwrite<char[]>(size);
  }

  Deflated run(const Precompressor::File& file) {
    Deflated out;
    if (!ready) {
      out.error = "zlib cannot start";
      return out;
    }
    std::optional<core::InputFile> opened;
    if (file.root_fd >= 0) {
      opened.emplace(file.root_fd, file.path);
    } else {
      opened.emplace(file.path);
    }
    core::InputFile& in = *opened;
    if (!in.is_open()) {
      out.error = std::strerror(in.error());
      return out;
    }
    // One byte more than expected: a file that grew is noticed.
    const std::size_t want = static_cast<std::size_t>(file.size) + 1;
    reserve(input, input_size, want);
    std::size_t got = 0;
    while (got < want) {
      std::ptrdiff_t r = in.read(input.get() + got, want - got);
      if (r < 0) {
        out.error = std::strerror(in.error());
        return out;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != file.size) {
      out.error = "it changed while it was being archived";
      return out;
    }
    auto* bytes = reinterpret_cast<Bytef*>(input.get());
    out.size = got;
    out.crc = static_cast<std::uint32_t>(z.crc32(0, bytes, static_cast<uInt>(got)));
    z.deflateReset(&stream);
    reserve(output, output_size, z.deflateBound(&stream, got));
    stream.next_in = bytes;
    stream.avail_in = static_cast<uInt>(got);
    stream.next_out = reinterpret_cast<Bytef*>(output.get());
    stream.avail_out = static_cast<uInt>(output_size);
    if (z.deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      out.error = "zlib cannot compress it";
      return out;
    }
    out.data.assign(output.get(), output_size - stream.avail_out);
    return out;
  }
};

}  // namespace

void require_zlib() { zlib(); }

Precompressor::Precompressor(std::vector<File> files)
    : files_(std::move(files)), results_(files_.size()), states_(files_.size(), State::pending) {
  zlib();  // a missing zlib fails here, before any thread starts
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  workers_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
}

Precompressor::~Precompressor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Precompressor::skip_unwanted() {
  while (next_ < files_.size() && !files_[next_].wanted) ++next_;
}

bool Precompressor::may_start(std::size_t i) const {
  // What the writer waits for always starts, so it never waits on the budget.
  return i <= wanted_ || (held_ < kHeldBudget && i < wanted_ + kAhead);
}

bool Precompressor::may_resume(std::size_t i) const {
  // A worker stopped by the limits sleeps until half the room is free again:
  // one wake-up per many files, not one per file.
  return i <= wanted_ || (held_ < kHeldBudget / 2 && i < wanted_ + kAhead / 2);
}

bool Precompressor::wake_workers() const { return idle_ > 0 && (next_ == files_.size() || may_resume(next_)); }

void Precompressor::work() {
  Deflater deflater;
  while (true) {
    std::size_t i;
    {
      std::unique_lock lock(mutex_);
      skip_unwanted();
      if (!stopping_ && next_ < files_.size() && !may_start(next_)) {
        ++idle_;
        room_.wait(lock, [&] {
          skip_unwanted();
          return stopping_ || next_ == files_.size() || may_resume(next_);
        });
        --idle_;
      }
      if (stopping_ || next_ == files_.size()) return;
      i = next_++;
      states_[i] = State::running;
      held_ += files_[i].size;  // counted before it is read: the budget holds while reading
    }
    Deflated out;
    try {
      out = deflater.run(files_[i]);
    } catch (const std::exception& e) {
      out = Deflated{.error = e.what()};
    }
    bool awaited;
    {
      std::lock_guard lock(mutex_);
      held_ -= files_[i].size;
      held_ += out.data.size();
      results_[i] = std::move(out);
      states_[i] = State::done;
      awaited = awaited_ == i;
    }
    if (awaited) ready_.notify_one();
  }
}

const Deflated& Precompressor::get(std::size_t i) {
  std::unique_lock lock(mutex_);
  if (i > wanted_) {
    wanted_ = i;
    skip_unwanted();
    if (wake_workers()) room_.notify_all();
  }
  if (states_[i] != State::done && states_[i] != State::released) {
    awaited_ = i;
    ready_.wait(lock, [&] { return states_[i] == State::done; });
    awaited_ = kNone;
  }
  if (states_[i] == State::released) results_[i].error = "it was read twice";
  return results_[i];
}

void Precompressor::release(std::size_t i) {
  Deflated freed;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  if (states_[i] != State::done) return;
  held_ -= results_[i].data.size();
  // Moved out, not assigned an empty value: assigning a short string keeps
  // the long one's buffer.
  freed = std::move(results_[i]);
  states_[i] = State::released;
  if (wake_workers()) room_.notify_all();
}

}  // namespace talvor::pack
