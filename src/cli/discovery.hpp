#pragma once
// Finding one's way around the command table: `help`, `version`,
// `completion` and the "did you mean" hint after a mistyped command.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/completion.hpp"

namespace CLI {
class App;
}

namespace talvor::cli {

// Allowed values of options with a fixed set, by long name ("--fail-on").
using OptionValues = std::map<std::string, std::vector<std::string>>;

// The command table as plain data: the root and every command, in table order.
std::vector<CompletionCommand> command_table(CLI::App& app, const OptionValues& values);

// `talvor help [COMMAND...]`: the same text as `talvor COMMAND --help`.
// An unknown command is a usage error (exit 2) with a hint.
int cmd_help(CLI::App& app, const std::vector<std::string>& words);

// `talvor completion SHELL` (the shell is checked by the parser).
int cmd_completion(CLI::App& app, const OptionValues& values, const std::string& shell);

// "Did you mean 'talvor scan'?" when the first word that should name a
// command (at the root or in a group) names none but is close to one.
std::optional<std::string> unknown_command_hint(CLI::App& app, const std::vector<std::string>& words);

}  // namespace talvor::cli
