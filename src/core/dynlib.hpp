#pragma once
// Shared libraries that only some commands need (HTTP, ZIP, PDF, Unicode
// data), loaded on first use so that every other command starts without
// mapping them. The only platform-specific part of that sits in dynlib.cpp.
//
// A library's functions are reached through a table typed from its own
// header, built from one list of names:
//
//   #define CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_cleanup)
//   struct CurlApi { CURL_FUNCTIONS(TALVOR_DYNLIB_MEMBER) };
//   auto loaded = core::load_library<CurlApi>("libcurl.so.4", [](core::DynamicLibrary& lib, CurlApi& api) {
//     CURL_FUNCTIONS(TALVOR_DYNLIB_BIND)
//   });
#include <string>

namespace talvor::core {

// A library that stays loaded for the rest of the process, or the first
// reason it could not be used.
class DynamicLibrary {
 public:
  // Loads `file_name` (on ELF systems its SONAME) through the loader's search path.
  explicit DynamicLibrary(std::string file_name);

  // Points `fn` at the library's function `symbol`; a missing one is recorded in error().
  template <typename F>
  void bind(F& fn, const char* symbol) {
    fn = reinterpret_cast<F>(address(symbol));
  }

  // "Cannot load <file name>: <loader's reason>", or empty if all went well.
  const std::string& error() const { return error_; }

 private:
  void* address(const char* symbol);

  std::string file_name_;
  void* handle_ = nullptr;
  std::string error_;
};

template <typename Api>
struct LoadedLibrary {
  Api api{};
  std::string error;  // empty when every function of `api` is set
};

// Loads `file_name` and lets `bind_all(lib, api)` resolve the table.
template <typename Api, typename BindAll>
LoadedLibrary<Api> load_library(const char* file_name, BindAll bind_all) {
  LoadedLibrary<Api> out;
  DynamicLibrary lib(file_name);
  if (lib.error().empty()) bind_all(lib, out.api);
  out.error = lib.error();
  return out;
}

}  // namespace talvor::core

#define TALVOR_DYNLIB_STRING2(x) #x
// Stringified after expansion: ICU's names are macros for versioned symbols.
#define TALVOR_DYNLIB_STRING(x) TALVOR_DYNLIB_STRING2(x)
#define TALVOR_DYNLIB_MEMBER(fn) decltype(&::fn) fn = nullptr;
#define TALVOR_DYNLIB_BIND(fn) lib.bind(api.fn, TALVOR_DYNLIB_STRING(fn));
