#pragma once
// The two error kinds that operations report bad input with. Each carries a
// finished one-line message; only the front end turns them into exit codes.
#include <stdexcept>
#include <string>

namespace talvor::core {

// Bad input or a failed precondition in scanning, packs, policy or evidence.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any failure of the dashboard side: config, network, answers.
struct UploadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace talvor::core
