// The command table: version, help and usage errors of the real binary.
#include <gtest/gtest.h>

#include "support/support.hpp"

using namespace talvor::test;

TEST(CommandTable, GlobalVersionIsEagerAndOnlyBeforeTheCommand) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "scan"}}) {
    auto r = run_talvor(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "talvor 0.1.0\n");
  }
}

TEST(CommandTable, HelpOnEveryLevelExitsZero) {
  for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                         {"auth", "--help"},
                                                         {"auth", "login", "--help"},
                                                         {"auth", "status", "--help"},
                                                         {"auth", "logout", "--help"},
                                                         {"doctor", "--help"},
                                                         {"init", "--help"},
                                                         {"scan", "--help"},
                                                         {"pack", "--help"},
                                                         {"diff", "--help"},
                                                         {"checksums", "--help"},
                                                         {"policy-check", "--help"},
                                                         {"evidence", "--help"},
                                                         {"export", "--help"},
                                                         {"zip", "--help"},
                                                         {"upload", "--help"}}) {
    auto r = run_talvor(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[0];
  }
}

TEST(CommandTable, UsageErrorsExitTwo) {
  TempDir dir;
  for (auto args :
       std::vector<std::vector<std::string>>{{},
                                             {"nope"},
                                             {"auth"},
                                             {"scan", dir.path().string()},
                                             {"scan", dir.path().string(), "-p", "Shop"},
                                             {"pack", dir.path().string(), "-v", "1"},
                                             {"scan", dir.path().string(), "-p", "Shop", "-v", "1", "--bogus"},
                                             {"scan", dir.path().string(), "-p", "Shop", "-v"},
                                             {"diff", "a"},
                                             {"upload", "x", "--ci=false"},
                                             {"auth", "login"}}) {
    auto r = run_talvor(args, {.cwd = dir.path()});
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".talvor"));
}
