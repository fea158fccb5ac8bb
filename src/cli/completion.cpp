/*
 * Turns the flat command table into bash, zsh or fish completion scripts, and suggests the name a
 * mistyped word most likely means. The bash function rebuilds the command path from the typed
 * words, then takes its candidate words from a case on that path: subcommands with options, or
 * positional values with options only after a dash. If the previous word is an option that takes a
 * value, its allowed values are offered instead. zsh loads that same function through
 * bashcompinit. fish gets one complete line per subcommand and per option, each guarded by a
 * condition on the subcommands already seen.
 */
#include "cli/completion.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace talvor::cli {

namespace {

// 'text' for the shells: a single quote becomes '\''.
std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it: don't becomes 'don'\''t'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) { return core::join(words, " "); }

std::vector<std::string> option_names(const CompletionCommand& cmd) {
  std::vector<std::string> out;
  for (const auto& o : cmd.options) out.insert(out.end(), o.names.begin(), o.names.end());
  return out;
}

std::string bash_script(const std::vector<CompletionCommand>& table) {
  std::vector<std::string> paths;
  for (const auto& c : table) {
    // The root's empty path stays out of the pattern, so a typed word extends cmd only when it
    // completes a known path; typing auth then login builds "auth", then "auth login".
    if (!c.path.empty()) paths.push_back(sh_quoted(c.path));
  }
  std::string s =
      "# bash completion for talvor (made by `talvor completion bash`); load it with\n"
      "# source <(talvor completion bash), or save it as a bash-completion file.\n"
      "_talvor() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" w i values=\"\" words=\"\"\n"
      "  if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n"
      "  # The command path: the words before the cursor that name a command.\n"
      "  for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      "    w=\"${COMP_WORDS[i]}\"\n"
      "    case \"${cmd:+$cmd }$w\" in\n"
      "      " +
      core::join(paths, "|") +
      ") cmd=\"${cmd:+$cmd }$w\" ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$cmd\" in\n";
  for (const auto& c : table) {
    s += "    " + sh_quoted(c.path) + ")\n";
    std::vector<std::string> words = c.words;
    // A command with subcommands offers their names and its options together; a leaf offers its
    // positional values and switches to its options only when the current word starts with a dash.
    if (c.has_subcommands) {
      auto names = option_names(c);
      words.insert(words.end(), names.begin(), names.end());
      s += "      words=" + sh_quoted(joined(words)) + "\n";
    } else {
      s += "      words=" + sh_quoted(joined(c.words)) + "\n";
      s += "      if [[ \"$cur\" == -* ]]; then words=" + sh_quoted(joined(option_names(c))) + "; fi\n";
    }
    std::string cases;
    for (const auto& o : c.options) {
      // Options without a value add no case, so the word after them is completed as usual.
      if (!o.takes_value) continue;
      std::vector<std::string> names;
      for (const auto& n : o.names) names.push_back(sh_quoted(n));
      // A value without a fixed set (a path, a name) gets no command words:
      // the empty reply falls back to file names.
      cases += "        " + core::join(names, "|") + ") values=" + sh_quoted(joined(o.values)) + "; words=\"\" ;;\n";
    }
    // A command with no value-taking option gets no inner case at all.
    if (!cases.empty()) s += "      case \"$prev\" in\n" + cases + "      esac\n";
    s += "      ;;\n";
  }
  // After the case, a non-empty values list replaces words; an empty words gives no reply, and
  // complete -o default then falls back to file names.
  s += "  esac\n"
       "  if [[ -n \"$values\" ]]; then words=\"$values\"; fi\n"
       "  COMPREPLY=()\n"
       "  if [[ -n \"$words\" ]]; then COMPREPLY=($(compgen -W \"$words\" -- \"$cur\")); fi\n"
       "}\n"
       "complete -o default -F _talvor talvor\n";
  return s;
}

std::string fish_condition(const CompletionCommand& c) {
  // The root's subcommands and options are offered only while no subcommand has been typed.
  if (c.path.empty()) return "__fish_use_subcommand";
  auto space = c.path.rfind(' ');
  // Only the last word of the path is tested, so "auth login" is matched by login alone.
  std::string last = space == std::string::npos ? c.path : c.path.substr(space + 1);
  std::string cond = "__fish_seen_subcommand_from " + last;
  if (c.has_subcommands) {
    // A parent stops offering its own subcommands once any of them has been typed.
    cond += "; and not __fish_seen_subcommand_from " + joined(c.words);
  }
  return cond;
}

std::string fish_script(const std::vector<CompletionCommand>& table) {
  std::string s = "# fish completion for talvor (made by `talvor completion fish`).\n";
  for (const auto& c : table) {
    std::string cond = sh_quoted(fish_condition(c));
    if (c.has_subcommands) {
      for (const auto& sub : table) {
        if (sub.path.empty() || sub.path == c.path) continue;
        std::string prefix = c.path.empty() ? "" : c.path + " ";
        // Only direct children are listed: with prefix "auth ", "auth login" passes, but a path
        // with another space after the prefix is skipped.
        if (!sub.path.starts_with(prefix) || sub.path.find(' ', prefix.size()) != std::string::npos) continue;
        s += "complete -c talvor -f -n " + cond + " -a " + sh_quoted(sub.path.substr(prefix.size())) + " -d " +
             sh_quoted(sub.help) + "\n";
      }
    } else if (!c.words.empty()) {
      s += "complete -c talvor -f -n " + cond + " -a " + sh_quoted(joined(c.words)) + "\n";
    }
    for (const auto& o : c.options) {
      std::string line = "complete -c talvor -n " + cond;
      for (const auto& n : o.names) {
        // Names starting with -- become long names (-l) without the dashes; others become short
        // names (-s) without the single dash.
        line += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
      }
      // -r requires a value and still completes file names; -x requires one and offers only the
      // fixed set.
      if (o.takes_value) line += o.values.empty() ? " -r" : " -x -a " + sh_quoted(joined(o.values));
      s += line + " -d " + sh_quoted(o.help) + "\n";
    }
  }
  return s;
}

// Optimal string alignment distance: a swap of two neighbours costs one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 hold the cost of pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap costs one edit, not two: "lgoin" against "login" gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> completion_script(const std::vector<CompletionCommand>& table, std::string_view shell) {
  if (shell == "bash") return bash_script(table);
  // zsh runs the bash function through its own bash-completion layer.
  if (shell == "zsh") {
    return "# zsh completion for talvor (made by `talvor completion zsh`); load it with\n"
           "# source <(talvor completion zsh)\n"
           "autoload -U +X bashcompinit && bashcompinit\n" +
           bash_script(table);
  }
  if (shell == "fish") return fish_script(table);
  return std::nullopt;
}

std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names) {
  if (word.empty()) return std::nullopt;
  std::optional<std::string> best;
  // Starting at 3 admits distances 0 to 2. The distance must also be less than the word's length,
  // so "ab" never matches at distance 2. Only a strictly smaller distance replaces the best, so
  // ties keep the earlier name.
  std::size_t best_distance = 3;
  for (const auto& name : names) {
    std::size_t d = edit_distance(word, name);
    if (d < best_distance && d < word.size()) {
      best = name;
      best_distance = d;
    }
  }
  if (best) return best;
  // With no close name, a prefix counts only when exactly one name starts with the word: "sc"
  // among scan and sign gives scan, while "s" gives nothing.
  std::vector<std::string> starts;
  for (const auto& name : names) {
    if (name.starts_with(word)) starts.push_back(name);
  }
  if (starts.size() == 1) return starts[0];
  return std::nullopt;
}

}  // namespace talvor::cli
