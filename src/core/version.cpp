/*
 * Defines VERSION from the build's TALVOR_VERSION define.
 */
#include "core/version.hpp"

namespace talvor::core {

const char* const VERSION = TALVOR_VERSION;

}  // namespace talvor::core
