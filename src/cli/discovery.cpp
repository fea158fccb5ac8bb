#include "cli/discovery.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "core/console.hpp"

namespace talvor::cli {

namespace {

std::vector<CLI::App*> subcommands_of(CLI::App& app) {
  return app.get_subcommands([](CLI::App*) { return true; });
}

CLI::App* find_subcommand(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : subcommands_of(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::vector<std::string> names_of(CLI::App& app) {
  std::vector<std::string> names;
  for (CLI::App* sub : subcommands_of(app)) names.push_back(sub->get_name());
  return names;
}

void add_commands(CLI::App& app, const std::string& path, const OptionValues& values,
                  std::vector<CompletionCommand>& out) {
  CompletionCommand cmd;
  cmd.path = path;
  cmd.help = app.get_description();
  for (const CLI::Option* opt : app.get_options()) {
    auto allowed = values.find(opt);
    if (!opt->nonpositional()) {
      // A positional argument with a fixed set of values completes those values.
      if (allowed != values.end()) cmd.words = allowed->second;
      continue;
    }
    CompletionOption o;
    for (const auto& s : opt->get_snames()) o.names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) o.names.push_back("--" + l);
    if (allowed != values.end()) o.values = allowed->second;
    o.takes_value = opt->get_expected_min() > 0;
    o.help = opt->get_description();
    cmd.options.push_back(std::move(o));
  }
  auto subs = subcommands_of(app);
  cmd.has_subcommands = !subs.empty();
  for (CLI::App* sub : subs) cmd.words.push_back(sub->get_name());
  out.push_back(std::move(cmd));
  for (CLI::App* sub : subs)
    add_commands(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), values, out);
}

// "Error: Unknown command 'lgin' for 'talvor auth'. Did you mean 'talvor
// auth login'?"; without a close name, where to find the commands.
std::string unknown_command(CLI::App& level, const std::string& path, const std::string& word) {
  std::string line = "Error: Unknown command '" + word + "'";
  if (level.get_parent()) line += " for '" + path + "'";
  if (auto name = closest_name(word, names_of(level))) return line + ". Did you mean '" + path + " " + *name + "'?";
  return line + ". Run '" + path + " --help' to list the commands.";
}

// The option of `level` that a word starting with "-" names, or nullptr.
// "--name=value" names --name; "-pShop" names -p.
const CLI::Option* named_option(CLI::App& level, const std::string& word) {
  const bool is_long = word.starts_with("--");
  const std::string name = is_long ? word.substr(2, word.find('=') - 2) : word.substr(1, 1);
  for (const CLI::Option* opt : level.get_options()) {
    if (!opt->nonpositional()) continue;
    const auto& names = is_long ? opt->get_lnames() : opt->get_snames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return opt;
  }
  return nullptr;
}

// "Error: Unknown option '--exlude' for 'talvor scan'. Did you mean
// '--exclude'?". Only long names are offered: any one-letter option would
// be within reach of any other.
std::string unknown_option(CLI::App& level, const std::string& path, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  std::string line = "Error: Unknown option '" + name + "'";
  if (level.get_parent()) line += " for '" + path + "'";
  std::vector<std::string> long_names;
  for (const CLI::Option* opt : level.get_options()) {
    if (!opt->nonpositional()) continue;
    for (const auto& l : opt->get_lnames()) long_names.push_back("--" + l);
  }
  if (name.starts_with("--")) {
    if (auto close = closest_name(name, long_names)) return line + ". Did you mean '" + *close + "'?";
  }
  return line + ". Run '" + path + " --help' to list the options.";
}

}  // namespace

std::vector<CompletionCommand> command_table(CLI::App& app, const OptionValues& values) {
  std::vector<CompletionCommand> out;
  add_commands(app, "", values, out);
  return out;
}

int cmd_help(CLI::App& app, const std::vector<std::string>& words) {
  CLI::App* level = &app;
  std::string path = app.get_name();
  for (const auto& word : words) {
    CLI::App* sub = find_subcommand(*level, word);
    if (!sub) {
      core::print_err(unknown_command(*level, path, word));
      return 2;
    }
    level = sub;
    path += " " + word;
  }
  // The formatter directly: App::help() would describe the parsed `help`
  // command instead of the one asked for.
  core::print_out_lines(level->get_formatter()->make_help(level, path, CLI::AppFormatMode::Normal));
  return 0;
}

int cmd_completion(CLI::App& app, const OptionValues& values, const std::string& shell) {
  OptionValues all = values;
  // `help` takes a command name.
  if (CLI::App* help = find_subcommand(app, "help")) {
    if (const CLI::Option* command = help->get_option_no_throw("command")) all[command] = names_of(app);
  }
  auto script = completion_script(command_table(app, all), shell);
  if (!script) return 2;  // the parser admits only the known shells
  core::print_out_lines(*script);
  return 0;
}

std::optional<std::string> usage_hint(CLI::App& app, const std::vector<std::string>& words) {
  CLI::App* level = &app;
  std::string path = app.get_name();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return std::nullopt;  // only arguments follow
    if (word.size() > 1 && word.starts_with("-")) {
      const CLI::Option* opt = named_option(*level, word);
      if (!opt) return unknown_option(*level, path, word);
      const bool inline_value = word.starts_with("--") ? word.find('=') != std::string::npos : word.size() > 2;
      if (opt->get_expected_min() > 0 && !inline_value) ++i;  // its value
      continue;
    }
    if (subcommands_of(*level).empty()) continue;  // an argument of the command
    CLI::App* sub = find_subcommand(*level, word);
    if (!sub) return unknown_command(*level, path, word);
    level = sub;
    path += " " + word;
  }
  return std::nullopt;
}

}  // namespace talvor::cli
