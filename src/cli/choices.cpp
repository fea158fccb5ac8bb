/*
 * Joins words into a readable list and sets a fixed-set option's help from it, storing the
 * option's allowed values in the shared table under that option.
 */
#include "cli/choices.hpp"

#include <CLI/CLI.hpp>

namespace talvor::cli {

std::string spoken_list(const std::vector<std::string>& words, std::string_view last_joint) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // For {a, b, c}, ", " goes before b and " or " before c, giving "a, b or c"; a single word
    // gets no joint.
    if (i > 0) out += i + 1 == words.size() ? " " + std::string(last_joint) + " " : ", ";
    out += words[i];
  }
  return out;
}

CLI::Option* with_values(CLI::Option* option, std::string_view lead, std::vector<std::string> allowed,
                         OptionValues& table, std::string_view tail) {
  option->description(std::string(lead) + ": " + spoken_list(allowed) + std::string(tail));
  table[option] = std::move(allowed);
  return option;
}

}  // namespace talvor::cli
