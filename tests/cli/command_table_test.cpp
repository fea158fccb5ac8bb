// The command table: version, help and usage errors of the real binary.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace command_table_test {

using namespace talvor::test;

// --version is handled before command parsing, so the command after it is never run or checked.
TEST(CommandTable, GlobalVersionIsEagerAndOnlyBeforeTheCommand) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "scan"}}) {
    auto r = run_talvor(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "talvor 0.1.0\n");
  }
}

// Each level prints something containing "Usage" and exits 0. The failure message names args[0]
// only, so a failing subcommand shows as its group.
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

// Missing arguments, a missing option value, an unknown option or command, a group without a
// subcommand and auth login without a token all exit 2.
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
    // Every case runs in `dir`, so the check below shows that no usage error creates a .talvor
    // directory there.
    auto r = run_talvor(args, {.cwd = dir.path()});
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".talvor"));
}

// Usage errors that the parser alone would explain badly: one line that
// names the mistake first, with the likely meaning, in the order typed.
TEST(CommandTable, UsageErrorsSayWhatIsWrongInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"pakc"}, "Error: Unknown command 'pakc'. Did you mean 'talvor pack'?"},
      {{"scna", "."}, "Error: Unknown command 'scna'. Did you mean 'talvor scan'?"},
      {{"polcy-check", "x"}, "Error: Unknown command 'polcy-check'. Did you mean 'talvor policy-check'?"},
      {{"exprot"}, "Error: Unknown command 'exprot'. Did you mean 'talvor export'?"},
      {{"auth", "lgin"}, "Error: Unknown command 'lgin' for 'talvor auth'. Did you mean 'talvor auth login'?"},
      {{"auth", "stat"}, "Error: Unknown command 'stat' for 'talvor auth'. Did you mean 'talvor auth status'?"},
      {{"xyzzy"}, "Error: Unknown command 'xyzzy'. Run 'talvor --help' to list the commands."},
      {{"scan", ".", "-p", "Shop", "-v", "1", "--exlude", "dist"},
       "Error: Unknown option '--exlude' for 'talvor scan'. Did you mean '--exclude'?"},
      {{"pack", "--exlude=dist", "."}, "Error: Unknown option '--exlude' for 'talvor pack'. Did you mean '--exclude'?"},
      {{"pack", ".", "--fail-of", "high"},
       "Error: Unknown option '--fail-of' for 'talvor pack'. Did you mean '--fail-on'?"},
      {{"checksums", "p", "--verfy"},
       "Error: Unknown option '--verfy' for 'talvor checksums'. Did you mean '--verify'?"},
      {{"--verison"}, "Error: Unknown option '--verison'. Did you mean '--version'?"},
      {{"scan", ".", "--bogus"},
       "Error: Unknown option '--bogus' for 'talvor scan'. Run 'talvor scan --help' to list "
       "the options."},
      {{"scan", ".", "-x"},
       "Error: Unknown option '-x' for 'talvor scan'. Run 'talvor scan --help' to list the options."},
      // A value that looks like a mistyped option is the value of the option before it.
      {{"scan", "-p", "--exlude", "."}, "--version is required"},
      {{"pack", "--version"}, "Error: Missing value for --version (Release version for the pack)."},
      {{"scan", ".", "-p", "Shop", "-v"}, "Error: Missing value for --version (Release version for the manifest)."},
      {{"export", "p", "-f"},
       "Error: Missing value for --format (Export format: html, markdown, pdf, sarif or junit)."},
      {{"diff", "a", "b", "c", "d"}, "Error: Unexpected arguments 'c', 'd' for 'talvor diff'."},
      {{"version", "now"}, "Error: Unexpected argument 'now' for 'talvor version'."},
      // Never a hint that puts the token on the command line.
      {{"auth", "login", "--api-url", "https://dash.example.com"},
       "Error: auth login needs a token: pass it on standard input with --with-token, or set TALVOR_TOKEN and skip "
       "the login."},
  };
  // Stdout stays empty and stderr must begin with the expected line. Cases starting with "Error: "
  // must match stderr whole; the rest are the parser's own messages, matched as a prefix only.
  for (const auto& c : cases) {
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err + "\n")) << r.err;
    if (c.err.starts_with("Error: ")) {
      EXPECT_EQ(r.err, c.err + "\n");
    }
  }
  // A known command with a usage error gets no hint.
  auto r = run_talvor({"scan"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.find("Did you mean"), std::string::npos) << r.err;
}

// "help <path>" must print exactly what "<path> --help" prints, for groups and leaf commands
// alike.
TEST(CommandTable, HelpCommandShowsWhatHelpOptionShows) {
  for (auto path : std::vector<std::vector<std::string>>{
           {}, {"scan"}, {"pack"}, {"export"}, {"auth"}, {"auth", "login"}, {"upload"}, {"completion"}}) {
    auto args = path;
    args.insert(args.begin(), "help");
    auto via_command = run_talvor(args);
    path.push_back("--help");
    auto via_option = run_talvor(path);
    EXPECT_EQ(via_command.code, 0);
    // args.size() tells a failing top-level case from a nested one.
    EXPECT_EQ(via_command.out, via_option.out) << args.size();
    EXPECT_NE(via_command.out.find("Usage"), std::string::npos);
  }
  // A misspelled command after help gets the same error and code 2 as when typed directly.
  auto r = run_talvor({"help", "scna"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Unknown command 'scna'. Did you mean 'talvor scan'?\n");
  r = run_talvor({"help", "auth", "lgout"});
  EXPECT_EQ(r.err, "Error: Unknown command 'lgout' for 'talvor auth'. Did you mean 'talvor auth logout'?\n");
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
      {{"--help"}, "Export one evidence document: html, markdown, pdf, sarif or junit."},
      {{"checksums", "--help"}, "Print the existing list instead of writing it: sha256sum (input for sha256sum -c)."},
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
  // Each word is single-quoted into COMP_WORDS, and COMP_CWORD points at the last one, so the
  // cursor is on it. _talvor, defined by the sourced script, fills COMPREPLY, which is echoed
  // space-joined.
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  TempDir dir;
  write_file(dir / "run.sh", "source '" + script.string() + "'\nCOMP_WORDS=(" + array +
                                 ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n_talvor\necho \"${COMPREPLY[*]}\"\n");
  // Stderr goes into the same file, so a script error changes the returned text and fails the
  // comparison.
  std::string cmd =
      "bash --norc --noprofile '" + (dir / "run.sh").string() + "' > '" + (dir / "out").string() + "' 2>&1";
  // std::system returns 0 only when bash exits 0.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string out = read_file(dir / "out");
  // Only echo's one trailing newline is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// The script comes from the binary itself, so these cases check what it builds from the command
// table.
TEST(CommandTable, BashCompletionFromTheCommandTable) {
  TempDir dir;
  auto r = run_talvor({"completion", "bash"});
  ASSERT_EQ(r.code, 0) << r.err;
  write_file(dir / "talvor.bash", r.out);
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // An empty last word lists every value in table order. A prefix lists only the matching words,
  // e.g. "p" gives "pack policy-check".
  const std::vector<Case> cases = {
      {{"talvor", "sc"}, "scan"},
      {{"talvor", "p"}, "pack policy-check"},
      {{"talvor", "auth", "l"}, "login logout"},
      {{"talvor", "scan", ".", "--fa"}, "--fail-on"},
      {{"talvor", "scan", ".", "--fail-on", "h"}, "high"},
      {{"talvor", "pack", ".", "--source", "g"}, "github_actions gitlab"},
      {{"talvor", "export", "pack", "-f", "s"}, "sarif"},
      {{"talvor", "export", "pack", "--format", ""}, "html markdown pdf sarif junit"},
      {{"talvor", "checksums", "pack", "--format", ""}, "sha256sum"},
      {{"talvor", "pack", ".", "--source", ""}, "local github_actions azure_devops gitlab"},
      {{"talvor", "scan", ".", "--fail-on", ""}, "critical high medium low"},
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
  // The zsh script loads bashcompinit and registers the same _talvor function.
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

  // An unknown shell is a usage error with exit 2 and nothing on stdout.
  auto bad = run_talvor({"completion", "tcsh"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}

// Each fixed set of values reads the same in help, completion, the error for
// a word outside it and the README: all come from the one option table.
TEST(CommandTable, ValueListsAgreeEverywhere) {
  TempDir dir;
  auto script = run_talvor({"completion", "bash"});
  ASSERT_EQ(script.code, 0);
  write_file(dir / "talvor.bash", script.out);
  const std::string readme = read_file(source_dir() / "README.md");
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> completion;  // words before the value
    std::vector<std::string> help_args;
    std::string help;
    std::vector<std::string> bad_args;  // with an unknown value
    int bad_code;
    std::string error;
    std::string in_readme;
  };
  // bad_code is 1 where the command rejects the value itself with its own message, and 2 where the
  // parser rejects it against the choice list and prints its own two-line message.
  const std::vector<Case> cases = {
      {{"critical", "high", "medium", "low"},
       {"talvor", "scan", ".", "--fail-on"},
       {"scan", "--help"},
       "exist: critical, high, medium or low.",
       {"scan", ".", "-p", "P", "-v", "1", "--fail-on", "urgent"},
       1,
       "Error: Unsupported severity threshold 'urgent'. Use one of: critical, high, medium, low.\n",
       "`--fail-on critical|high|medium|low`"},
      {{"local", "github_actions", "azure_devops", "gitlab"},
       {"talvor", "pack", ".", "--source"},
       {"pack", "--help"},
       "Release source: local, github_actions, azure_devops or gitlab.",
       {"pack", ".", "-p", "P", "-v", "1", "--source", "jenkins"},
       1,
       // Named in code point order, as the scan has always named them.
       "Error: Unsupported release source 'jenkins'. Use one of: azure_devops, github_actions, gitlab, local.\n",
       "`--source local|github_actions|azure_devops|gitlab`"},
      {{"html", "markdown", "pdf", "sarif", "junit"},
       {"talvor", "export", "p", "-f"},
       {"export", "--help"},
       "Export format: html, markdown, pdf, sarif or junit.",
       {"export", "p", "-f", "docx"},
       1,
       "Error: Supported formats are html, markdown, pdf, sarif and junit.\n",
       "`html`, `markdown` (`md`), `pdf` (default), `sarif` or `junit`"},
      {{"sha256sum"},
       {"talvor", "checksums", "p", "--format"},
       {"checksums", "--help"},
       "instead of writing it: sha256sum (input",
       {"checksums", "p", "--format", "md5sum"},
       2,
       "--format: md5sum not in {sha256sum}\nRun with --help for more information.\n",
       "`--format sha256sum`"},
      {{"bash", "zsh", "fish"},
       {"talvor", "completion"},
       {"completion", "--help"},
       "Shell: bash, zsh or fish.",
       {"completion", "tcsh"},
       2,
       "shell: tcsh not in {bash,zsh,fish}\nRun with --help for more information.\n",
       "`talvor completion bash|zsh|fish`"},
  };
  for (const auto& c : cases) {
    std::string spaced;
    // Values are joined with single spaces, e.g. bash, zsh and fish give "bash zsh fish", the form
    // bash_complete returns.
    for (const auto& v : c.values) spaced += (spaced.empty() ? "" : " ") + v;
    auto words = c.completion;
    // The empty word puts the cursor just after the option, so every value is offered.
    words.emplace_back();
    EXPECT_EQ(bash_complete(dir / "talvor.bash", words), spaced);
    auto help = run_talvor(c.help_args);
    EXPECT_NE(help.out.find(c.help), std::string::npos) << c.help;
    // The bad runs use `dir` as the working directory, which the listing at the end checks.
    auto bad = run_talvor(c.bad_args, {.cwd = dir.path()});
    EXPECT_EQ(bad.code, c.bad_code) << c.error;
    EXPECT_EQ(bad.err, c.error);
    EXPECT_NE(readme.find(c.in_readme), std::string::npos) << c.in_readme;
  }
  // After every case, `dir` holds only the completion script, so no rejected value left a file in
  // the working directory.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            std::vector<fs::path>{dir / "talvor.bash"});
}

}  // namespace command_table_test
