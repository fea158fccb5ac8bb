#pragma once
// Options whose value is one word of a fixed set. The set belongs to the
// module that accepts the value; the option's help text and the completion
// scripts both name it from the one table built here, so neither can fall
// behind the other or the module.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class Option;
}

namespace talvor::cli {

// Allowed values of the options with a fixed set (positional arguments
// included), by option.
using OptionValues = std::map<const CLI::Option*, std::vector<std::string>>;

// "a, b, c or d" (last_joint "or"), "a and b", "a".
std::string spoken_list(const std::vector<std::string>& words, std::string_view last_joint = "or");

// Records the option's allowed values and sets its help text to
// "{lead}: a, b or c{tail}", so `--help` and completion show one list.
CLI::Option* with_values(CLI::Option* option, std::string_view lead, std::vector<std::string> allowed,
                         OptionValues& table, std::string_view tail = ".");

}  // namespace talvor::cli
