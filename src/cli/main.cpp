// The talvor executable: the command table, parsing and exit codes.
#include <CLI/CLI.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/discovery.hpp"
#include "cli/failure.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "evidence/evidence.hpp"
#include "pack/layout.hpp"
#include "scanner/release_source.hpp"
#include "scanner/vulns.hpp"

namespace {

using namespace talvor::cli;

// Help text for --ci on commands that accept the flag but do nothing different with it. All of
// these commands bind it to the same ignored variable.
constexpr const char* kCiNoop = "Run in CI mode. This command is already non-interactive.";
constexpr const char* kCiScan = "Run in CI mode and stamp detected CI metadata into the manifest.";
constexpr const char* kExclude = "Exclude a file or glob pattern from local scanning. Can be passed more than once.";

// The --fail-on choices, copied from FAIL_ON_ORDER in that order into strings so that with_values
// can list them in help and completion.
const std::vector<std::string> FAIL_ON_WORDS(talvor::scanner::FAIL_ON_ORDER.begin(),
                                             talvor::scanner::FAIL_ON_ORDER.end());
// Filled during static initialisation, before main runs. The export command's help line and its
// --format values are both built from this list.
const std::vector<std::string> EXPORT_FORMAT_WORDS = talvor::evidence::listed_format_names();
// The only listing format that checksums --format accepts. It is used as the help list and also as
// the parse-time IsMember check.
const std::vector<std::string> CHECKSUM_LIST_FORMATS = {"sha256sum"};

// CLI11 rejects "--opt=" with nothing after "="; an empty value is legal here.
std::vector<std::string> split_empty_assignments(int argc, char** argv) {
  // The program name in argv[0] is skipped, so the result holds only the words after the
  // executable.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // Example: "--output-dir=" has size 13, starts with "--", ends with '=', and its first '=' is
    // its last character. It becomes "--output-dir" followed by "" as the value. "--a=b=" is kept
    // whole because its first '=' is not the last character. "--=" is kept whole by the size
    // check.
    if (w.size() > 3 && w.starts_with("--") && w.back() == '=' && w.find('=') == w.size() - 1) {
      words.push_back(w.substr(0, w.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(std::move(w));
    }
  }
  return words;
}

// Pairs a bound string with its CLI11 option. This makes "not given" distinguishable from "given
// as an empty string", which the plain string cannot show.
struct OptionalText {
  std::string value;
  CLI::Option* option = nullptr;
  // Yields the value only when the option was registered and counted at least once on the command
  // line. So "--output-dir=" gives an empty string, not nullopt.
  std::optional<std::string> get() const {
    return option && option->count() ? std::optional<std::string>(value) : std::nullopt;
  }
};

// Keeps the option pointer so that get() can ask for its count later. CLI11 writes into
// target.value during parse, so target must outlive the parse.
void add_optional(CLI::App* cmd, const std::string& names, OptionalText& target, const std::string& help) {
  target.option = cmd->add_option(names, target.value, help);
}

// Shared by scan and pack. is_pack changes only the help texts and the output option:
// -o,--output-root for pack, -o,--output-dir for scan. Every other option is the same for both.
void add_scan_options(CLI::App* cmd, ScanArgs& args, OptionalText& output, OptionalText& source, OptionalText& fail_on,
                      bool is_pack, OptionValues& values) {
  cmd->add_option("path", args.path, is_pack ? "Project directory to scan and pack." : "Project directory to scan.")
      ->required();
  cmd->add_option("-p,--product", args.product,
                  is_pack ? "Product name for the release pack." : "Product name for the release manifest.")
      ->required();
  cmd->add_option("-v,--version", args.version,
                  is_pack ? "Release version for the pack." : "Release version for the manifest.")
      ->required();
  if (is_pack) {
    add_optional(cmd, "-o,--output-root", output, "Directory where release-pack-* will be created.");
  } else {
    add_optional(cmd, "-o,--output-dir", output, "Optional directory for scan JSON output.");
  }
  cmd->add_flag("--ci", args.ci, kCiScan);
  // The help is left empty here because with_values supplies the description together with the
  // list of allowed words.
  add_optional(cmd, "--source", source, "");
  with_values(source.option, "Release source", talvor::scanner::RELEASE_SOURCES, values);
  // TakeAll keeps every --exclude occurrence instead of only the last one. With
  // allow_extra_args(false), each occurrence takes a single value, so the positional path is not
  // swallowed.
  cmd->add_option("--exclude", args.excludes, kExclude)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  add_optional(cmd, "--fail-on", fail_on, "");
  with_values(fail_on.option, "Fail with exit code 2 when vulnerabilities at or above this severity exist",
              FAIL_ON_WORDS, values);
  cmd->add_option("--vex", args.vex_files,
                  "OpenVEX document of accepted or analysed vulnerabilities, read after the project's "
                  ".talvor/vex/*.json. Can be passed more than once.")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

// Checks the values of the options with a fixed set before any command
// reads or writes anything, with the message and exit code the command's
// own check would give; a bad word never leaves half a pack behind.
int check_option_values(const ScanArgs* scan, const std::string* export_format) {
  // Returns 0 when every check passes. The first check that throws a ValueError prints "Error: …"
  // and returns 1, which the caller returns before dispatching the command.
  return exit_code_of([&] {
    if (scan) {
      talvor::scanner::check_release_source(scan->source);
      talvor::scanner::check_fail_on(scan->fail_on);
    }
    if (export_format) talvor::evidence::check_export_format(*export_format);
    // Not an option, but read by every command that writes: a bad value
    // must stop the run before its first file too.
    talvor::core::source_date_epoch();
    return 0;
  });
}

// The option of the innermost parsed command that a parser message names.
const CLI::Option* parsed_option(CLI::App& app, const std::string& name) {
  // Walks down from the root through the first parsed subcommand at each level and keeps the
  // deepest option with that name. For example, "--output" resolves to the option of the command
  // actually typed, not to a same-named option higher up.
  const CLI::Option* found = nullptr;
  for (CLI::App* level = &app; level;) {
    if (const CLI::Option* opt = level->get_option_no_throw(name)) found = opt;
    auto parsed = level->get_subcommands();
    // The walk stops at the first level with no parsed subcommand. front() is enough because each
    // level here is parsed with at most one subcommand.
    level = parsed.empty() ? nullptr : parsed.front();
  }
  return found;
}

// The line printed for a usage error: a mistyped command or option with its
// likely meaning, a missing value in words, or else the parser's message.
// Empty when the parser's own report should be printed.
std::string usage_error_line(CLI::App& app, const std::vector<std::string>& words, const CLI::ParseError& e) {
  // Hints for mistyped commands or options take precedence. They are given the words in the order
  // they were typed.
  if (auto hint = usage_hint(app, words)) return *hint;
  // CLI11 says "--version: 1 required TEXT missing".
  const std::string what = e.what();
  const std::size_t colon = what.find(": ");
  // Example: "--version: 1 required TEXT missing" has ": " at index 9, ends with " missing" and
  // has " required " after the colon. The name is "--version". For pack, the description "Release
  // version for the pack." loses its full stop, giving "Error: Missing value for --version
  // (Release version for the pack)."
  if (colon != std::string::npos && what.ends_with(" missing") && what.find(" required ", colon) != std::string::npos) {
    const std::string name = what.substr(0, colon);
    std::string help;
    if (const CLI::Option* opt = parsed_option(app, name)) help = opt->get_description();
    if (help.ends_with(".")) help.pop_back();
    // An option without a description gives just "Error: Missing value for NAME."
    return "Error: Missing value for " + name + (help.empty() ? "." : " (" + help + ").");
  }
  // CLI11 lists extra words last to first; they read better in the order typed.
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // remaining(true) gathers the unused words of the subcommands as well as those of the top
    // level.
    std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) {
      std::string path = app.get_name();
      // Builds the command path from the app name and each parsed subcommand name. Example:
      // "Error: Unexpected arguments 'x', 'y' for 'talvor diff'." With a single extra word, the
      // "s" is dropped.
      for (CLI::App* level = &app; !level->get_subcommands().empty();) {
        level = level->get_subcommands().front();
        path += " " + level->get_name();
      }
      for (auto& word : extras) word = "'" + word + "'";
      return std::string("Error: Unexpected argument") + (extras.size() > 1 ? "s " : " ") +
             talvor::core::join(extras, ", ") + " for '" + path + "'.";
    }
  }
  // An empty result makes the caller let CLI11 print its own report.
  return "";
}

// The whole command table in one function, on purpose: each command's options
// sit beside its name, as `--help` shows them, and CLI11 binds every option
// to its variable before the one parse; split, the table would be scattered.
int run(int argc, char** argv) {
  CLI::App app{"Generate Talvor release evidence packs locally without uploading source code.", "talvor"};
  // option_defaults applies only to options added afterwards, so this must come before every
  // add_option and add_flag. It stops flags such as --ci from taking a "=value" override.
  app.option_defaults()->disable_flag_override();
  // The version flag ends parsing through a ParseError with exit code 0, which the catch block
  // hands to app.exit.
  app.set_version_flag("--version", std::string("talvor ") + talvor::core::VERSION, "Show the Talvor CLI version.");
  // Exactly one top-level command is required. A bare "talvor" is a parse error and exits with
  // code 2.
  app.require_subcommand(1);

  // Collects every option that has a fixed set of words through with_values. cmd_completion reads
  // it later to offer those words.
  OptionValues values;  // options with a fixed set of values

  // capture_default_str shows "reports" in the help when -o is not given.
  std::string doctor_output = "reports";
  auto* doctor =
      app.add_subcommand("doctor", "Check local prerequisites for Talvor development and evidence generation.");
  doctor->add_option("-o,--output-dir", doctor_output, "Directory used for local evidence output.")
      ->capture_default_str();

  std::string init_dir = ".";
  auto* init = app.add_subcommand("init", "Prepare a project for local Talvor evidence output.");
  init->add_option("project_dir", init_dir, "Project directory to prepare.")->capture_default_str();

  // Each command binds its own variables, so scan and pack get separate argument sets. Only the
  // set of the command that ran is filled after the parse.
  ScanArgs scan_args, pack_args;
  OptionalText scan_output, scan_source, scan_fail_on, pack_output, pack_source, pack_fail_on;
  auto* scan = app.add_subcommand("scan", "Run a local-only scanner and write JSON evidence files.");
  add_scan_options(scan, scan_args, scan_output, scan_source, scan_fail_on, false, values);
  auto* pack =
      app.add_subcommand("pack", "Create a local release-pack folder with scan JSON files and Markdown summaries.");
  add_scan_options(pack, pack_args, pack_output, pack_source, pack_fail_on, true, values);

  std::string pack_a, pack_b;
  OptionalText diff_output;
  auto* diff = app.add_subcommand("diff", "Compare two local release packs and write a Markdown diff.");
  diff->add_option("pack_a", pack_a, "Earlier release-pack directory.")->required();
  diff->add_option("pack_b", pack_b, "Later release-pack directory.")->required();
  add_optional(diff, "-o,--output", diff_output, "Optional markdown diff output path.");

  ChecksumsArgs checksums_args;
  OptionalText checksums_format, checksums_key;
  auto* checksums = app.add_subcommand("checksums", "Generate or verify SHA-256 checksums for release-pack artefacts.");
  checksums->add_option("pack_path", checksums_args.pack_path, "Release-pack directory.")->required();
  auto* verify_flag =
      checksums->add_flag("--verify", checksums_args.verify, "Verify existing checksums instead of regenerating them.");
  add_optional(checksums, "--key", checksums_key,
               "With --verify: the vendor's PEM public key; checks SHA256SUMS.sig and the Sigstore bundle, "
               "then every file against SHA256SUMS.");
  // --key without --verify is a parse error.
  checksums_key.option->needs(verify_flag);
  add_optional(checksums, "--format", checksums_format, "");
  with_values(checksums_format.option, "Print the existing list instead of writing it", CHECKSUM_LIST_FORMATS, values,
              " (input for sha256sum -c).");
  // Any other format fails at parse time. --format together with --verify is rejected, since one
  // prints the list and the other checks it.
  checksums_format.option->check(CLI::IsMember(CHECKSUM_LIST_FORMATS))->excludes(verify_flag);

  std::string policy_pack;
  // ci_ignored is shared by several commands and is never read after parsing.
  bool fail_on_policy = false, ci_ignored = false;
  auto* policy =
      app.add_subcommand("policy-check", "Evaluate a local release pack against Talvor release policy defaults.");
  policy->add_option("pack_path", policy_pack, "Release-pack directory to evaluate.")->required();
  policy->add_flag("--fail-on-policy", fail_on_policy, "Exit with code 2 when policy blockers are present.");
  policy->add_flag("--ci", ci_ignored, kCiNoop);

  std::string evidence_pack;
  auto* evidence = app.add_subcommand("evidence", "Generate buyer-facing HTML and Markdown evidence packs.");
  evidence->add_option("pack_path", evidence_pack, "Release-pack directory.")->required();
  evidence->add_flag("--ci", ci_ignored, kCiNoop);

  // "pdf" is used unless -f is given. The value is checked after parsing, together with --source
  // and --fail-on.
  std::string export_pack, export_format = "pdf";
  auto* export_cmd =
      app.add_subcommand("export", "Export one evidence document: " + spoken_list(EXPORT_FORMAT_WORDS) + ".");
  export_cmd->add_option("pack_path", export_pack, "Release-pack directory.")->required();
  with_values(export_cmd->add_option("-f,--format", export_format)->capture_default_str(), "Export format",
              EXPORT_FORMAT_WORDS, values);
  export_cmd->add_flag("--ci", ci_ignored, kCiNoop);

  std::string zip_pack;
  OptionalText zip_output;
  auto* zip = app.add_subcommand("zip", "Create a ZIP archive containing all release-pack artefacts.");
  zip->add_option("pack_path", zip_pack, "Release-pack directory.")->required();
  add_optional(zip, "-o,--output", zip_output, "Optional ZIP output path.");
  zip->add_flag("--ci", ci_ignored, kCiNoop);

  SignArgs sign_args;
  OptionalText sign_pack, sign_key, sign_generate;
  auto* sign = app.add_subcommand("sign", "Sign every file of a release pack (SHA256SUMS) with an ECDSA P-256 key.");
  // The positional is registered as optional because --generate-key needs no pack. The requirement
  // for the other form is enforced right after the parse.
  add_optional(sign, "pack_path", sign_pack, "Release-pack directory.");
  add_optional(sign, "--key", sign_key,
               "PEM private key (ECDSA P-256) to sign with: a pipe, or a file only its owner may read.");
  add_optional(sign, "--generate-key", sign_generate,
               "Write a new key pair (private-key.pem, public-key.pem) into this directory instead; it must "
               "be yours, closed to group and others, and not reached through a link.");
  // --generate-key cannot be combined with a pack path or a key.
  sign_generate.option->excludes(sign_pack.option)->excludes(sign_key.option);

  auto* auth = app.add_subcommand("auth", "Manage SaaS API authentication for metadata upload.");
  // "auth" alone is a parse error; one of login, status or logout must follow.
  auth->require_subcommand(1);
  LoginArgs login_args;
  // Set before binding so that capture_default_str shows the default URL in the help.
  login_args.api_url = DEFAULT_API_URL;
  auto* login = auth->add_subcommand("login", "Store a CLI token for metadata-only SaaS uploads.");
  auto* token_option = login->add_option("--token", login_args.token, "CLI token created in the Talvor dashboard.");
  auto* with_token = login->add_flag("--with-token", login_args.with_token,
                                     "Read the token from standard input (one line) instead of --token.");
  // The two ways of giving the token are mutually exclusive at parse time.
  with_token->excludes(token_option);
  auto* api_url_option =
      login->add_option("--api-url", login_args.api_url, "Talvor API base URL.")->capture_default_str();
  auto* status = auth->add_subcommand("status", "Show local CLI auth state and verify the token if possible.");
  auto* logout = auth->add_subcommand("logout", "Remove the locally stored CLI token.");

  UploadArgs upload_args;
  auto* upload =
      app.add_subcommand("upload", "Upload metadata summaries to the SaaS dashboard without uploading source code.");
  upload->add_option("pack_path", upload_args.pack_path, "Release-pack directory to upload metadata from.")->required();
  upload->add_flag("--upload-evidence", upload_args.upload_evidence,
                   "Also upload " + std::string(talvor::pack::EVIDENCE_PDF) + " as an optional dashboard artifact.");
  upload->add_flag("--dry-run", upload_args.dry_run,
                   "Show exactly what would be uploaded without reading auth config or sending network requests.");
  upload->add_flag("-y,--yes", upload_args.yes, "Skip the interactive upload confirmation.");
  upload->add_flag("--ci", upload_args.ci,
                   "Run non-interactively for CI. Equivalent to --yes and returns exit code 3 on upload failure.");

  std::vector<std::string> help_words;
  auto* help_cmd = app.add_subcommand("help", "Show the help of the tool or of one command.");
  // Zero words asks for the tool-wide help.
  help_cmd->add_option("command", help_words, "Command to describe, such as scan or auth login.");
  auto* version_cmd = app.add_subcommand("version", "Show the Talvor CLI version.");
  std::string shell;
  auto* completion = app.add_subcommand("completion", "Print a shell completion script: bash, zsh or fish.");
  // Unknown shells fail at parse time through IsMember.
  with_values(completion->add_option("shell", shell)->required()->check(CLI::IsMember(COMPLETION_SHELLS)), "Shell",
              COMPLETION_SHELLS, values);

  std::vector<std::string> words = split_empty_assignments(argc, argv);
  // The words in typed order, kept for usage hints and error messages.
  const std::vector<std::string> in_order = words;
  // CLI11's vector form of parse consumes its arguments from the back, so the words are passed
  // reversed.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
    // Required unless the other form is given: a token, or a key pair to make.
    if (*login && !token_option->count() && !with_token->count()) {
      // The hint names the forms that keep the token off the command line,
      // where other users can read it.
      talvor::core::print_err(
          "Error: auth login needs a token: pass it on standard input with --with-token, or set TALVOR_TOKEN "
          "and skip the login.");
      return 2;
    }
    if (*sign && !sign_generate.option->count()) {
      // Throwing the parser's own error routes these cases through the same catch block as other
      // missing-value errors, so they get the same message handling and exit code 2.
      if (!sign_pack.option->count()) throw CLI::RequiredError("pack_path");
      if (!sign_key.option->count()) throw CLI::RequiredError(sign_key.option->get_name());
    }
  } catch (const CLI::ParseError& e) {
    // Exit code 0 comes from --help or --version. app.exit prints the help or version text and
    // returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::string line = usage_error_line(app, in_order, e);
    if (line.empty()) {
      app.exit(e);
    } else {
      talvor::core::print_err(line);
    }
    // Every usage error ends with 2, whether its line came from here or from CLI11.
    return 2;
  }
  // Option counts are known only after the parse, so these values are resolved here, before the
  // value check reads them.
  scan_args.source = scan_source.get();
  scan_args.fail_on = scan_fail_on.get();
  pack_args.source = pack_source.get();
  pack_args.fail_on = pack_fail_on.get();
  // Selects the arguments of whichever of scan or pack ran, or none. Only that command's --source
  // and --fail-on are checked.
  const ScanArgs* scan_like = *scan ? &scan_args : *pack ? &pack_args : nullptr;
  // A nonzero code (1) stops the run before any command reads or writes files.
  if (int code = check_option_values(scan_like, *export_cmd ? &export_format : nullptr)) return code;

  // Dispatch: exactly one top-level command was parsed, so at most one branch runs.
  if (*doctor) return cmd_doctor(doctor_output);
  if (*init) return cmd_init(init_dir);
  if (*scan) {
    // The output directory is resolved only for the command that actually runs.
    scan_args.output = scan_output.get();
    return cmd_scan(scan_args);
  }
  if (*pack) {
    pack_args.output = pack_output.get();
    return cmd_pack(pack_args);
  }
  if (*diff) return cmd_diff(pack_a, pack_b, diff_output.get());
  if (*checksums) {
    checksums_args.format = checksums_format.get();
    checksums_args.key = checksums_key.get();
    return cmd_checksums(checksums_args);
  }
  if (*sign) {
    sign_args.pack_path = sign_pack.get();
    sign_args.key = sign_key.get();
    sign_args.generate_key_dir = sign_generate.get();
    return cmd_sign(sign_args);
  }
  if (*policy) return cmd_policy_check(policy_pack, fail_on_policy);
  if (*evidence) return cmd_evidence(evidence_pack);
  if (*export_cmd) return cmd_export(export_pack, export_format);
  if (*zip) return cmd_zip(zip_pack, zip_output.get());
  if (*login) {
    // api_url already holds the default, so only the option count can show that --api-url was
    // typed.
    login_args.api_url_given = api_url_option->count() > 0;
    return cmd_auth_login(login_args);
  }
  if (*status) return cmd_auth_status();
  if (*logout) return cmd_auth_logout();
  if (*upload) return cmd_upload(upload_args);
  if (*help_cmd) return cmd_help(app, help_words);
  if (*version_cmd) {
    talvor::core::print_out(std::string("talvor ") + talvor::core::VERSION);
    return 0;
  }
  if (*completion) return cmd_completion(app, values, shell);
  // Reached only if no branch above matched; it returns the usage exit code.
  return 2;
}

}  // namespace

// Exit codes used in this file: 0 for success, 1 for errors, 2 for usage errors or a failed gate,
// and 3 for upload failures.
int main(int argc, char** argv) {
  // Past a file size limit (ulimit -f) a write must fail with an error that
  // the atomic writer reports and cleans up after, not kill the process with
  // a half-written temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // Ctrl-C or a CI runner's stop puts earlier outputs back and removes
  // temporary files before the process ends.
  talvor::core::install_interrupt_handler();
  // Failures that are not the operation's reporting kind (a write error,
  // a malformed file read by a printer) still end with a message.
  return talvor::cli::exit_code_of<std::exception>([&] { return run(argc, argv); });
}
