/*
 * Loads ICU once into a static, binding each listed name; a failed load throws ValueError on every
 * call.
 */
#include "core/icu.hpp"

#include "core/errors.hpp"

namespace talvor::core {

const IcuApi& icu() {
  static const auto loaded = load_library<IcuApi>(
      TALVOR_ICU_SONAME, [](DynamicLibrary& lib, IcuApi& api) { TALVOR_ICU_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  if (!loaded.error.empty()) throw ValueError(loaded.error);
  return loaded.api;
}

}  // namespace talvor::core
