#include "core/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace talvor::core {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

DynamicLibrary::DynamicLibrary(std::string file_name) : file_name_(std::move(file_name)) {
  // Never closed: the libraries keep global state (curl_global_init, ICU
  // data) for the rest of the process.
  handle_ = ::dlopen(file_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) error_ = "Cannot load " + file_name_ + ": " + loader_error();
}

void* DynamicLibrary::address(const char* symbol) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* found = ::dlsym(handle_, symbol);
  if (!found && error_.empty()) error_ = "Cannot load " + file_name_ + ": " + loader_error();
  return found;
}

}  // namespace talvor::core
