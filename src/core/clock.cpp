/*
 * Provides UTC timestamps taken either from the system clock or from SOURCE_DATE_EPOCH. The
 * variable is read and checked once per process, and every later stamp reuses that result. Both
 * public formatters share one path: pick the source in microseconds, split it into seconds and
 * fraction, then print it with strftime.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "core/errors.hpp"

namespace talvor::core {
namespace {

// 1980-01-01T00:00:00 to 2107-12-31T23:59:59 UTC: the moments a ZIP member
// time can hold, so an archive never carries a time other than the stamps.
constexpr std::int64_t kFirstSecond = 315532800;
constexpr std::int64_t kLastSecond = 4354819199;

// valid false means the variable is set but rejected. An empty seconds with valid true means it is
// unset.
struct Epoch {
  std::optional<std::int64_t> seconds;
  bool valid = true;
};

Epoch read_epoch() {
  const char* env = std::getenv(SOURCE_DATE_EPOCH_ENV);
  if (!env) return {};
  std::string_view text(env);
  // At most 12 digits keeps value * 10 well inside int64. Leading zeros still pass, so
  // "000315532800" reads as 315532800.
  if (text.empty() || text.size() > 12) return {std::nullopt, false};
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, false};
    value = value * 10 + (c - '0');
  }
  if (value < kFirstSecond || value > kLastSecond) return {std::nullopt, false};
  return {value, true};
}

// Example: a fixed epoch of 315532800 gives micros 315532800000000 and frac 0, which prints
// "1980-01-01T00:00:00+00:00".
std::string format(bool with_fraction) {
  std::int64_t micros = 0;
  if (auto fixed = source_date_epoch()) {
    micros = *fixed * 1000000;
  } else {
    auto now = std::chrono::system_clock::now();
    micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  }
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A fixed epoch always has a zero fraction, so utc_iso also prints whole seconds in that case.
  if (with_fraction && frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    out += buf;
  }
  return out + "+00:00";
}

}  // namespace

std::string utc_iso() { return format(true); }
std::string utc_iso_seconds() { return format(false); }

std::optional<std::int64_t> source_date_epoch() {
  // The static is initialised once, so a bad value makes every call throw, not only the first.
  static const Epoch epoch = read_epoch();
  if (!epoch.valid) {
    // The value itself is not echoed: it may hold anything, line breaks included.
    throw ValueError(std::string(SOURCE_DATE_EPOCH_ENV) +
                     " must be a whole number of seconds since 1970-01-01 UTC, written in decimal digits only, "
                     "for a moment from 1980-01-01 to 2107-12-31.");
  }
  return epoch.seconds;
}

}  // namespace talvor::core
