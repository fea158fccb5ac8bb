// Function tables of libraries loaded at run time (core/dynlib).
#include "core/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// This symbol is looked up in libc at run time, where it is expected to be absent, which produces
// the missing-symbol error.
extern "C" int talvor_no_such_function(int);  // declared only, never defined

namespace dynlib_test {

namespace {

// ICU's function names are macros for versioned symbols; this one stands in.
#define talvor_test_versioned_strlen strlen

// One list drives both the table struct and the bind calls, so each function gets its member and
// its lookup from the same entry.
#define TEST_LIBC_FUNCTIONS(X) \
  X(atoi)                      \
  X(talvor_test_versioned_strlen)

struct LibcApi {
  TEST_LIBC_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

// The absent symbol comes before atoi, which libc does provide. The error must still name the
// absent one.
#define TEST_MISSING_FUNCTIONS(X) X(talvor_no_such_function) X(atoi)

struct MissingApi {
  TEST_MISSING_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

}  // namespace

TEST(DynamicLibrary, TableResolvesEveryFunctionByItsExpandedName) {
  auto loaded = talvor::core::load_library<LibcApi>(
      "libc.so.6", [](talvor::core::DynamicLibrary& lib, LibcApi& api) { TEST_LIBC_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  ASSERT_EQ(loaded.error, "");
  EXPECT_EQ(loaded.api.atoi("-42"), -42);
  // The member keeps its macro name, yet the symbol resolved is the name it expands to, strlen.
  EXPECT_EQ(loaded.api.talvor_test_versioned_strlen("talvor"), 6u);
}

TEST(DynamicLibrary, MissingLibraryOrSymbolGivesOneLineNamingTheLibrary) {
  auto absent = talvor::core::load_library<LibcApi>(
      "libtalvor-absent.so.0",
      [](talvor::core::DynamicLibrary& lib, LibcApi& api) { TEST_LIBC_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  // The message is a prefix naming the library, followed by the loader's own text, which begins
  // with the name again.
  EXPECT_TRUE(absent.error.starts_with("Cannot load libtalvor-absent.so.0: libtalvor-absent.so.0: ")) << absent.error;
  // On failure the table members stay null.
  EXPECT_EQ(absent.api.atoi, nullptr);

  auto missing = talvor::core::load_library<MissingApi>(
      "libc.so.6",
      [](talvor::core::DynamicLibrary& lib, MissingApi& api) { TEST_MISSING_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  EXPECT_TRUE(missing.error.starts_with("Cannot load libc.so.6: ")) << missing.error;
  EXPECT_NE(missing.error.find("talvor_no_such_function"), std::string::npos) << missing.error;
  // Even with a missing symbol, the error stays on a single line.
  EXPECT_EQ(missing.error.find('\n'), std::string::npos);
}

}  // namespace dynlib_test
