#include "cli/discovery.hpp"

#include <CLI/CLI.hpp>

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
    if (!opt->nonpositional()) continue;
    CompletionOption o;
    for (const auto& s : opt->get_snames()) o.names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) {
      o.names.push_back("--" + l);
      if (auto it = values.find("--" + l); it != values.end()) o.values = it->second;
    }
    o.takes_value = opt->get_expected_min() > 0;
    o.help = opt->get_description();
    cmd.options.push_back(std::move(o));
  }
  auto subs = subcommands_of(app);
  cmd.has_subcommands = !subs.empty();
  for (CLI::App* sub : subs) cmd.words.push_back(sub->get_name());
  out.push_back(std::move(cmd));
  std::size_t self = out.size() - 1;
  for (CLI::App* sub : subs)
    add_commands(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), values, out);
  // Positional arguments with a fixed set of values complete those values.
  if (auto it = values.find(path); it != values.end()) out[self].words = it->second;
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
      core::print_err("Error: Unknown command '" + word + "'.");
      if (auto name = closest_name(word, names_of(*level))) {
        core::print_err("Did you mean '" + path + " " + *name + "'?");
      }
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
  if (find_subcommand(app, "help")) all["help"] = names_of(app);
  auto script = completion_script(command_table(app, all), shell);
  if (!script) return 2;  // the parser admits only the known shells
  core::print_out_lines(*script);
  return 0;
}

std::optional<std::string> unknown_command_hint(CLI::App& app, const std::vector<std::string>& words) {
  CLI::App* level = &app;
  std::string path = app.get_name();
  for (const auto& word : words) {
    if (word.starts_with("-")) return std::nullopt;
    CLI::App* sub = find_subcommand(*level, word);
    if (!sub) {
      auto name = closest_name(word, names_of(*level));
      if (!name) return std::nullopt;
      return "Did you mean '" + path + " " + *name + "'?";
    }
    if (subcommands_of(*sub).empty()) return std::nullopt;
    level = sub;
    path += " " + word;
  }
  return std::nullopt;
}

}  // namespace talvor::cli
