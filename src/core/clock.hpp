#pragma once
// UTC timestamps.
#include <string>

namespace talvor::core {

// YYYY-MM-DDTHH:MM:SS.ffffff+00:00; the fraction is left out when zero.
std::string utc_iso();
// Whole seconds: YYYY-MM-DDTHH:MM:SS+00:00.
std::string utc_iso_seconds();

}  // namespace talvor::core
