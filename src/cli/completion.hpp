#pragma once
// Shell completion scripts made from the command table, so a command or
// option added to the table is completed without editing a script.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::cli {

struct CompletionOption {
  std::vector<std::string> names;  // "-p", "--product"
  bool takes_value = false;
  std::vector<std::string> values;  // the allowed values, when the option has a fixed set
  std::string help;
};

struct CompletionCommand {
  std::string path;  // "" for the root, "scan", "auth login"
  std::string help;
  std::vector<CompletionOption> options;
  std::vector<std::string> words;  // subcommand names, or the fixed values of the positional argument
  bool has_subcommands = false;
};

inline const std::vector<std::string> COMPLETION_SHELLS = {"bash", "zsh", "fish"};

// The script for one of COMPLETION_SHELLS; nullopt for any other shell.
std::optional<std::string> completion_script(const std::vector<CompletionCommand>& table, std::string_view shell);

// The name of `names` that `word` most likely misspells (edit distance with
// transpositions, at most 2 and less than the word's length; or the only
// name that starts with it); nullopt when none is close.
std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace talvor::cli
