#include "core/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace talvor::core {
namespace {

std::string format(bool with_fraction) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (with_fraction && frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    out += buf;
  }
  return out + "+00:00";
}

}  // namespace

std::string utc_iso() { return format(true); }
std::string utc_iso_seconds() { return format(false); }

}  // namespace talvor::core
