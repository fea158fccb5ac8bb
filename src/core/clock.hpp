#pragma once
// UTC timestamps. When SOURCE_DATE_EPOCH is set, every stamp is that moment
// instead of the clock's, so the same tree packs to the same bytes.
#include <cstdint>
#include <optional>
#include <string>

namespace talvor::core {

inline constexpr const char* SOURCE_DATE_EPOCH_ENV = "SOURCE_DATE_EPOCH";

// YYYY-MM-DDTHH:MM:SS.ffffff+00:00; the fraction is left out when zero.
std::string utc_iso();
// Whole seconds: YYYY-MM-DDTHH:MM:SS+00:00.
std::string utc_iso_seconds();

// SOURCE_DATE_EPOCH in seconds, nullopt when unset. Read once per process.
// Throws ValueError naming the variable when it is set to anything but
// decimal digits for a moment from 1980-01-01 to 2107-12-31 UTC (the range
// of ZIP member times).
std::optional<std::int64_t> source_date_epoch();

}  // namespace talvor::core
