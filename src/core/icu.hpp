#pragma once
// ICU's common library (case mapping, character properties, normalisation),
// loaded on the first non-ASCII text that needs it.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "core/dynlib.hpp"

// clang-format off
#define TALVOR_ICU_FUNCTIONS(X) \
  X(u_charType)                 \
  X(u_strFromUTF8)              \
  X(ucasemap_open)              \
  X(ucasemap_close)             \
  X(ucasemap_utf8ToLower)       \
  X(unorm2_getNFCInstance)      \
  X(unorm2_normalize)
// clang-format on

namespace talvor::core {

struct IcuApi {
  TALVOR_ICU_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

// The ICU functions we use; throws ValueError naming the library if it cannot be loaded.
const IcuApi& icu();

}  // namespace talvor::core
