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

TEST(CommandTable, MistypedCommandsGetAHint) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // last line of standard error; empty: no hint
  };
  const std::vector<Case> cases = {
      {{"scna"}, "Did you mean 'talvor scan'?"},
      {{"scna", "."}, "Did you mean 'talvor scan'?"},
      {{"polcy-check", "x"}, "Did you mean 'talvor policy-check'?"},
      {{"exprot"}, "Did you mean 'talvor export'?"},
      {{"auth", "lgin"}, "Did you mean 'talvor auth login'?"},
      {{"auth", "stat"}, "Did you mean 'talvor auth status'?"},
      {{"xyzzy"}, ""},
      {{"nope"}, ""},
  };
  for (const auto& c : cases) {
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    bool hinted = r.err.find("Did you mean") != std::string::npos;
    if (c.hint.empty()) {
      EXPECT_FALSE(hinted) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with(c.hint + "\n")) << r.err;
    }
  }
  // A known command with a usage error gets none.
  auto r = run_talvor({"scan"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.find("Did you mean"), std::string::npos) << r.err;
}

TEST(CommandTable, HelpCommandShowsWhatHelpOptionShows) {
  for (auto path : std::vector<std::vector<std::string>>{
           {}, {"scan"}, {"pack"}, {"export"}, {"auth"}, {"auth", "login"}, {"upload"}, {"completion"}}) {
    auto args = path;
    args.insert(args.begin(), "help");
    auto via_command = run_talvor(args);
    path.push_back("--help");
    auto via_option = run_talvor(path);
    EXPECT_EQ(via_command.code, 0);
    EXPECT_EQ(via_command.out, via_option.out) << args.size();
    EXPECT_NE(via_command.out.find("Usage"), std::string::npos);
  }
  auto r = run_talvor({"help", "scna"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Unknown command 'scna'.\nDid you mean 'talvor scan'?\n");
  r = run_talvor({"help", "auth", "lgout"});
  EXPECT_EQ(r.err, "Error: Unknown command 'lgout'.\nDid you mean 'talvor auth logout'?\n");
}

TEST(CommandTable, VersionCommand) {
  auto r = run_talvor({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "talvor 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

// Option help lines that name their allowed values (pinned on purpose).
TEST(CommandTable, UsageListsAllowedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"scan", "--help"},
       "Fail with exit code 2 when vulnerabilities at or above this severity exist: critical, high, medium or low."},
      {{"pack", "--help"}, "Release source: local, github_actions, azure_devops or gitlab."},
      {{"export", "--help"}, "Export format: html, markdown, pdf, sarif or junit."},
      {{"completion", "--help"}, "Shell: bash, zsh or fish."},
  };
  for (const auto& c : cases) {
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

namespace {

// What bash completes for a command line (the word at the cursor last),
// with the script of `talvor completion bash` sourced.
std::string bash_complete(const fs::path& script, const std::vector<std::string>& words) {
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  TempDir dir;
  write_file(dir / "run.sh", "source '" + script.string() + "'\nCOMP_WORDS=(" + array +
                                 ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n_talvor\necho \"${COMPREPLY[*]}\"\n");
  std::string cmd =
      "bash --norc --noprofile '" + (dir / "run.sh").string() + "' > '" + (dir / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string out = read_file(dir / "out");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(CommandTable, BashCompletionFromTheCommandTable) {
  TempDir dir;
  auto r = run_talvor({"completion", "bash"});
  ASSERT_EQ(r.code, 0) << r.err;
  write_file(dir / "talvor.bash", r.out);
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"talvor", "sc"}, "scan"},
      {{"talvor", "p"}, "pack policy-check"},
      {{"talvor", "auth", "l"}, "login logout"},
      {{"talvor", "scan", ".", "--fa"}, "--fail-on"},
      {{"talvor", "scan", ".", "--fail-on", "h"}, "high"},
      {{"talvor", "pack", ".", "--source", "g"}, "github_actions gitlab"},
      {{"talvor", "export", "pack", "-f", "s"}, "sarif"},
      {{"talvor", "export", "pack", "--format", ""}, "html markdown pdf sarif junit"},
      {{"talvor", "completion", ""}, "bash zsh fish"},
      {{"talvor", "help", "polic"}, "policy-check"},
      {{"talvor", "auth", "login", "--"}, "--help --token --with-token --api-url"},
      // A path argument or a free-text value: no words, so bash falls back to file names.
      {{"talvor", "scan", ""}, ""},
      {{"talvor", "scan", ".", "-p", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_complete(dir / "talvor.bash", c.words), c.expected) << c.words.back();
  }
}

TEST(CommandTable, CompletionScriptsForOtherShells) {
  auto zsh = run_talvor({"completion", "zsh"});
  EXPECT_EQ(zsh.code, 0);
  EXPECT_NE(zsh.out.find("autoload -U +X bashcompinit && bashcompinit\n"), std::string::npos);
  EXPECT_NE(zsh.out.find("complete -o default -F _talvor talvor"), std::string::npos);

  auto fish = run_talvor({"completion", "fish"});
  EXPECT_EQ(fish.code, 0);
  for (const char* line :
       {"complete -c talvor -f -n '__fish_use_subcommand' -a 'scan' -d 'Run a local-only scanner and "
        "write JSON evidence files.'\n",
        "complete -c talvor -n '__fish_seen_subcommand_from export' -s f -l format -x -a 'html "
        "markdown pdf sarif junit'",
        "complete -c talvor -f -n '__fish_seen_subcommand_from auth; and not "
        "__fish_seen_subcommand_from login status logout' -a 'login'"}) {
    EXPECT_NE(fish.out.find(line), std::string::npos) << line;
  }

  auto bad = run_talvor({"completion", "tcsh"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}
