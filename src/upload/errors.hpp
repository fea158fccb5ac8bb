#pragma once
// The error kind of the dashboard side. Carries a finished one-line message;
// the front end turns it into exit code 3.
#include <stdexcept>

namespace talvor::upload {

// Any failure of the dashboard side: config, network, answers.
struct UploadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace talvor::upload
