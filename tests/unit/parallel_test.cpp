// Work spread over threads: every index once, errors reported as if run in
// order, results consumed in order, shared compiled patterns usable from
// every thread; and the record
// de-duplication that joins the threads' findings.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.hpp"
#include "scanner/scanner.hpp"

namespace talvor {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceAndRethrowsTheLowestFailure) {
  std::vector<std::atomic<int>> runs(1000);
  core::parallel_for(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  core::parallel_for(0, [](std::size_t) { FAIL() << "no work expected"; });

  std::atomic<int> done{0};
  try {
    core::parallel_for(
        200,
        [&](std::size_t i) {
          ++done;
          if (i == 150 || i == 40 || i == 199) throw std::runtime_error("failed at " + std::to_string(i));
        },
        3);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed at 40");
  }
  EXPECT_EQ(done.load(), 200);  // the other calls still ran
}

// Results consumed in order while producers run ahead, never further than
// the window; a failure stops the consuming at the failed index and is
// rethrown, with no thread left waiting for room.
TEST(ParallelForOrdered, ConsumesInOrderWithinTheWindow) {
  constexpr std::size_t kCount = 2000, kWindow = 16;
  std::vector<std::size_t> consumed;
  std::atomic<std::size_t> made{0};
  std::size_t most_ahead = 0;
  core::parallel_for_ordered<std::string>(
      kCount, kWindow,
      [&](std::size_t i) {
        // Uneven work, so results come in out of order.
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++made;
        return std::to_string(i);
      },
      [&](std::string&& s) {
        if (s.back() == '3') std::this_thread::sleep_for(std::chrono::microseconds(100));  // a slow writer
        consumed.push_back(std::stoul(s));
        most_ahead = std::max(most_ahead, made.load() - consumed.size());
      },
      8);
  ASSERT_EQ(consumed.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(consumed[i], i);
  EXPECT_LE(most_ahead, kWindow);

  for (bool in_consume : {false, true}) {
    SCOPED_TRACE(in_consume ? "consume throws" : "produce throws");
    consumed.clear();
    try {
      core::parallel_for_ordered<std::size_t>(
          kCount, 4,
          [&](std::size_t i) {
            if (!in_consume && i == 100) throw std::runtime_error("failed at 100");
            return i;
          },
          [&](std::size_t&& i) {
            if (in_consume && i == 100) throw std::runtime_error("failed at 100");
            consumed.push_back(i);
          },
          8);
      FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 100");
    }
    ASSERT_EQ(consumed.size(), 100u);
    EXPECT_EQ(consumed.back(), 99u);
  }
}

TEST(ParallelFor, OneCompiledPatternServesManyThreads) {
  const core::Regex re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})");
  std::vector<std::string> found(400);
  core::parallel_for(found.size(), [&](std::size_t i) {
    std::string subject = "x ${VAR_" + std::to_string(i) + ":-" + std::to_string(i * 7) + "} y";
    core::RegexMatch m;
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(re.search(subject, 0, m));
      found[i] = std::string(m.group(subject, 1)) + "=" + std::string(m.group(subject, 2));
    }
  });
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], "VAR_" + std::to_string(i) + "=" + std::to_string(i * 7));
  }
}

TEST(Dedupe, KeysCompareAsTheirWrittenForms) {
  using core::Json;
  Json records = Json::array();
  records.push_back({{"name", "A"}, {"line", 1}});
  records.push_back({{"line", 1}, {"name", "A"}, {"extra", true}});  // same keys: dropped
  records.push_back({{"name", "A"}, {"line", 1.0}});                 // 1.0 is written differently from 1
  records.push_back({{"name", "A"}, {"line", nullptr}});
  records.push_back({{"name", "A"}});                 // a missing key counts as null: dropped
  records.push_back({{"name", "A"}, {"line", "1"}});  // a string, not a number
  records.push_back({{"name", "Å"}, {"line", 1}});
  records.push_back({{"name", "Å"}, {"line", 1}});  // dropped
  records.push_back({{"name", "1:A"}, {"line", 1}});
  Json out = scanner::dedupe(records, {"name", "line"});
  std::vector<std::string> kept;
  for (const auto& r : out) kept.push_back(core::Json(r).dump());
  EXPECT_EQ(kept, (std::vector<std::string>{R"({"name":"A","line":1})", R"({"name":"A","line":1.0})",
                                            R"({"name":"A","line":null})", R"({"name":"A","line":"1"})",
                                            R"({"name":"Å","line":1})", R"({"name":"1:A","line":1})"}));
}

}  // namespace
}  // namespace talvor
