#pragma once
// The error kind that operations report bad input with. It carries a
// finished one-line message; only the front end turns it into an exit code.
// Subsystems with errors of their own define them (upload/errors.hpp).
#include <stdexcept>
#include <string>

namespace talvor::core {

// Bad input or a failed precondition in scanning, packs, policy or evidence.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace talvor::core
