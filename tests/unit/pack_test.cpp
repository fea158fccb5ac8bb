// The pack value: opened once, each document read once, one error type.
#include "pack/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "pack/layout.hpp"
#include "support/support.hpp"

namespace pack_test {

using namespace talvor;
using namespace talvor::test;

namespace {

using Fault = pack::DocumentError::Fault;

// Returns the ValueError message, or "" when body throws nothing. Any other exception type escapes
// and fails the test.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Each case builds a one-document directory, opens it for verify and reads SCAN_SUMMARY. The
// DocumentError must carry the fault and the exact path. Its message must begin with the fault's
// lead, the path and the case's suffix, and must hold no line feed.
TEST(PackValue, DocumentErrorsCarryThePathTheReasonAndTheFault) {
  struct Case {
    const char* name;
    std::string content;  // empty: a FIFO
    pack::Decoding decoding;
    Fault fault;
    std::string message;  // what() after the path
  };
  // The UTF-8 case needs strict decoding, because text decoding drops the bad byte (see the next
  // test). Its empty suffix checks only the lead and the path.
  const std::vector<Case> cases = {
      {"not JSON", "{\"a\": ", pack::Decoding::text, Fault::syntax, ": "},
      {"not UTF-8", "{\"a\": \"\xff\"}", pack::Decoding::strict, Fault::encoding, ""},
      {"a FIFO", "", pack::Decoding::text, Fault::unreadable, ": not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path doc = dir.path() / "scan-summary.json";
    if (c.content.empty()) {
      // A FIFO is not a regular file, so the reader reports it as unreadable, not as bad JSON.
      ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
    } else {
      write_file(doc, c.content);
    }
    const pack::Pack opened = pack::open_pack(dir.path(), pack::Purpose::verify);
    try {
      pack::read_json(opened, pack::SCAN_SUMMARY, c.decoding);
      // Reached only if read_json returned without throwing.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const pack::DocumentError& e) {
      EXPECT_EQ(e.fault, c.fault) << c.name;
      EXPECT_EQ(e.path, doc.string()) << c.name;
      const std::string lead = c.fault == Fault::syntax     ? "Invalid JSON in "
                               : c.fault == Fault::encoding ? "Invalid UTF-8 in "
                                                            : "Cannot read ";
      EXPECT_TRUE(std::string(e.what()).starts_with(lead + doc.string() + c.message)) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST(PackValue, EachDocumentIsReadOnceAndTextDecodingDropsInvalidBytes) {
  TempDir dir;
  write_file(dir.path() / "scan-summary.json", "{\"a\": \"x\xffy\"}");
  const pack::Pack opened = pack::open_pack(dir.path(), pack::Purpose::verify);
  const core::Json* first = pack::read_json(opened, pack::SCAN_SUMMARY, pack::Decoding::text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["a"], "xy");
  // The rewrite proves the second call does not read the file again: it returns the same pointer
  // and the old value.
  write_file(dir.path() / "scan-summary.json", "{\"a\": \"changed\"}");
  EXPECT_EQ(pack::read_json(opened, pack::SCAN_SUMMARY, pack::Decoding::text), first);
  EXPECT_EQ((*first)["a"], "xy");
  // A document absent from the directory yields nullptr rather than an error.
  EXPECT_EQ(pack::read_json(opened, pack::PORTS, pack::Decoding::text), nullptr);  // absent
}

// Seal and archive need an existing directory. Render and score need a pack, and score also tells
// a missing path apart from a directory that is not a pack.
TEST(PackValue, EachPurposeChecksItsPreconditionsInItsOwnWords) {
  TempDir dir;
  write_file(dir.path() / "file.txt", "x");
  const fs::path file = dir.path() / "file.txt";
  const fs::path nowhere = dir.path() / "nope";
  EXPECT_EQ(error_of([&] { pack::open_pack(file, pack::Purpose::seal); }),
            "Pack path must be an existing directory: " + file.string());
  EXPECT_EQ(error_of([&] { pack::open_pack(file, pack::Purpose::archive); }),
            "Pack path must be an existing directory: " + file.string());
  EXPECT_EQ(error_of([&] { pack::open_pack(dir.path(), pack::Purpose::render); }),
            "Not a Talvor release pack: " + dir.path().string());
  EXPECT_EQ(error_of([&] { pack::open_pack(nowhere, pack::Purpose::score); }),
            "Release pack not found: " + nowhere.string());
  EXPECT_EQ(error_of([&] { pack::open_pack(dir.path(), pack::Purpose::score); }),
            "Not a Talvor release pack: " + dir.path().string());
  // "" means open_pack threw no ValueError.
  EXPECT_EQ(error_of([&] { pack::open_pack(nowhere, pack::Purpose::verify); }), "");
}

}  // namespace pack_test
