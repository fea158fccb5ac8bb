#pragma once
// Finding one's way around the command table: `help`, `version`,
// `completion` and the "did you mean" hint after a mistyped command.
#include <optional>
#include <string>
#include <vector>

#include "cli/choices.hpp"
#include "cli/completion.hpp"

namespace CLI {
class App;
}

namespace talvor::cli {

// The command table as plain data: the root and every command, in table order.
std::vector<CompletionCommand> command_table(CLI::App& app, const OptionValues& values);

// `talvor help [COMMAND...]`: the same text as `talvor COMMAND --help`.
// An unknown command is a usage error (exit 2) with a hint.
int cmd_help(CLI::App& app, const std::vector<std::string>& words);

// `talvor completion SHELL` (the shell is checked by the parser).
int cmd_completion(CLI::App& app, const OptionValues& values, const std::string& shell);

// The one line that explains a usage error better than the parser can, for
// the command line `words` (in order, without the program name): the first
// word that should name a command and names none, or the first option that
// its command does not know, each with the name it most likely misspells:
// "Error: Unknown option '--exlude' for 'talvor scan'. Did you mean
// '--exclude'?". nullopt when every command and option is known.
std::optional<std::string> usage_hint(CLI::App& app, const std::vector<std::string>& words);

}  // namespace talvor::cli
