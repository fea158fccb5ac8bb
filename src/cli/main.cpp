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
#include "core/version.hpp"
#include "evidence/evidence.hpp"
#include "pack/layout.hpp"
#include "scanner/release_source.hpp"
#include "scanner/vulns.hpp"

namespace {

using namespace talvor::cli;

constexpr const char* kCiNoop = "Run in CI mode. This command is already non-interactive.";
constexpr const char* kCiScan = "Run in CI mode and stamp detected CI metadata into the manifest.";
constexpr const char* kSource = "Release source: local, github_actions, azure_devops or gitlab.";
constexpr const char* kExclude = "Exclude a file or glob pattern from local scanning. Can be passed more than once.";
constexpr const char* kFailOn =
    "Fail with exit code 2 when vulnerabilities at or above this severity exist: critical, high, medium or low.";

// CLI11 rejects "--opt=" with nothing after "="; an empty value is legal here.
std::vector<std::string> split_empty_assignments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w.size() > 3 && w.starts_with("--") && w.back() == '=' && w.find('=') == w.size() - 1) {
      words.push_back(w.substr(0, w.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(std::move(w));
    }
  }
  return words;
}

struct OptionalText {
  std::string value;
  CLI::Option* option = nullptr;
  std::optional<std::string> get() const {
    return option && option->count() ? std::optional<std::string>(value) : std::nullopt;
  }
};

void add_optional(CLI::App* cmd, const std::string& names, OptionalText& target, const std::string& help) {
  target.option = cmd->add_option(names, target.value, help);
}

void add_scan_options(CLI::App* cmd, ScanArgs& args, OptionalText& output, OptionalText& source, OptionalText& fail_on,
                      bool is_pack) {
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
  add_optional(cmd, "--source", source, kSource);
  cmd->add_option("--exclude", args.excludes, kExclude)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  add_optional(cmd, "--fail-on", fail_on, kFailOn);
}

// The whole command table in one function, on purpose: each command's options
// sit beside its name, as `--help` shows them, and CLI11 binds every option
// to its variable before the one parse; split, the table would be scattered.
int run(int argc, char** argv) {
  CLI::App app{"Generate Talvor release evidence packs locally without uploading source code.", "talvor"};
  app.option_defaults()->disable_flag_override();
  app.set_version_flag("--version", std::string("talvor ") + talvor::core::VERSION, "Show the Talvor CLI version.");
  app.require_subcommand(1);

  std::string doctor_output = "reports";
  auto* doctor =
      app.add_subcommand("doctor", "Check local prerequisites for Talvor development and evidence generation.");
  doctor->add_option("-o,--output-dir", doctor_output, "Directory used for local evidence output.")
      ->capture_default_str();

  std::string init_dir = ".";
  auto* init = app.add_subcommand("init", "Prepare a project for local Talvor evidence output.");
  init->add_option("project_dir", init_dir, "Project directory to prepare.")->capture_default_str();

  ScanArgs scan_args, pack_args;
  OptionalText scan_output, scan_source, scan_fail_on, pack_output, pack_source, pack_fail_on;
  auto* scan = app.add_subcommand("scan", "Run a local-only scanner and write JSON evidence files.");
  add_scan_options(scan, scan_args, scan_output, scan_source, scan_fail_on, false);
  auto* pack =
      app.add_subcommand("pack", "Create a local release-pack folder with scan JSON files and Markdown summaries.");
  add_scan_options(pack, pack_args, pack_output, pack_source, pack_fail_on, true);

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
  checksums_key.option->needs(verify_flag);
  add_optional(checksums, "--format", checksums_format,
               "Print the existing list instead of writing it: sha256sum (input for sha256sum -c).");
  checksums_format.option->check(CLI::IsMember({"sha256sum"}))->excludes(verify_flag);

  std::string policy_pack;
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

  std::string export_pack, export_format = "pdf";
  auto* export_cmd = app.add_subcommand("export", "Export an evidence pack in HTML, Markdown or PDF format.");
  export_cmd->add_option("pack_path", export_pack, "Release-pack directory.")->required();
  export_cmd->add_option("-f,--format", export_format, "Export format: html, markdown, pdf, sarif or junit.")
      ->capture_default_str();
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
  add_optional(sign, "pack_path", sign_pack, "Release-pack directory.");
  add_optional(sign, "--key", sign_key,
               "PEM private key (ECDSA P-256) to sign with: a pipe, or a file only its owner may read.");
  add_optional(sign, "--generate-key", sign_generate,
               "Write a new key pair (private-key.pem, public-key.pem) into this directory instead; it must "
               "be yours, closed to group and others, and not reached through a link.");
  sign_generate.option->excludes(sign_pack.option)->excludes(sign_key.option);

  auto* auth = app.add_subcommand("auth", "Manage SaaS API authentication for metadata upload.");
  auth->require_subcommand(1);
  LoginArgs login_args;
  login_args.api_url = DEFAULT_API_URL;
  auto* login = auth->add_subcommand("login", "Store a CLI token for metadata-only SaaS uploads.");
  auto* token_option = login->add_option("--token", login_args.token, "CLI token created in the Talvor dashboard.");
  auto* with_token = login->add_flag("--with-token", login_args.with_token,
                                     "Read the token from standard input (one line) instead of --token.");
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
  help_cmd->add_option("command", help_words, "Command to describe, such as scan or auth login.");
  auto* version_cmd = app.add_subcommand("version", "Show the Talvor CLI version.");
  std::string shell;
  auto* completion = app.add_subcommand("completion", "Print a shell completion script: bash, zsh or fish.");
  completion->add_option("shell", shell, "Shell: bash, zsh or fish.")
      ->required()
      ->check(CLI::IsMember(COMPLETION_SHELLS));
  OptionValues values = {
      {"--fail-on", {talvor::scanner::FAIL_ON_ORDER.begin(), talvor::scanner::FAIL_ON_ORDER.end()}},
      {"--source", talvor::scanner::RELEASE_SOURCES},
      {"--format", {talvor::evidence::EXPORT_FORMATS.begin(), talvor::evidence::EXPORT_FORMATS.end()}},
      {"completion", COMPLETION_SHELLS}};

  std::vector<std::string> words = split_empty_assignments(argc, argv);
  const std::vector<std::string> in_order = words;
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
    // Required unless the other form is given: a token, or a key pair to make.
    if (*login && !token_option->count() && !with_token->count()) throw CLI::RequiredError(token_option->get_name());
    if (*sign && !sign_generate.option->count()) {
      if (!sign_pack.option->count()) throw CLI::RequiredError("pack_path");
      if (!sign_key.option->count()) throw CLI::RequiredError(sign_key.option->get_name());
    }
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    if (code == 0) return 0;
    if (auto hint = unknown_command_hint(app, in_order)) talvor::core::print_err(*hint);
    return 2;
  }
  try {
    // Checked before any command runs, so a bad value never leaves half a pack.
    talvor::core::source_date_epoch();
  } catch (const talvor::core::ValueError& e) {
    talvor::core::print_err(std::string("Error: ") + e.what());
    return 1;
  }

  if (*doctor) return cmd_doctor(doctor_output);
  if (*init) return cmd_init(init_dir);
  if (*scan) {
    scan_args.output = scan_output.get();
    scan_args.source = scan_source.get();
    scan_args.fail_on = scan_fail_on.get();
    return cmd_scan(scan_args);
  }
  if (*pack) {
    pack_args.output = pack_output.get();
    pack_args.source = pack_source.get();
    pack_args.fail_on = pack_fail_on.get();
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
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file size limit (ulimit -f) a write must fail with an error that
  // the atomic writer reports and cleans up after, not kill the process with
  // a half-written temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // Failures that are not the operation's reporting kind (a write error,
  // a malformed file read by a printer) still end with a message.
  return talvor::cli::exit_code_of<std::exception>([&] { return run(argc, argv); });
}
