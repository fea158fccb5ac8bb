#pragma once
// The tool's own version. Only version.cpp sees the build's version define,
// so a version bump recompiles one file.

namespace talvor::core {

extern const char* const VERSION;

}  // namespace talvor::core
