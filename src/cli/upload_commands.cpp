// auth login / status / logout and upload: the console side of the
// dashboard upload. Nothing here prints the token.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"
#include "upload/auth_config.hpp"
#include "upload/credentials.hpp"
#include "upload/errors.hpp"
#include "upload/payload.hpp"
#include "upload/upload.hpp"

namespace talvor::cli {
namespace {

using core::Json;

// null gives an empty string and a non-array gives its text form. An array is joined with ", ", so
// ["read","write"] gives "read, write".
std::string scopes_text(const Json& scopes) {
  if (scopes.is_null()) return {};
  if (!scopes.is_array()) return core::text_form(scopes);
  std::string out;
  for (const Json& scope : scopes) {
    if (!out.empty()) out += ", ";
    out += core::text_form(scope);
  }
  return out;
}

void print_token_record(const Json& record) {
  core::print_out("Organisation: " + core::text_form(core::field(record, "organisation_id")));
  core::print_out("Token prefix: " + core::text_form(core::field(record, "token_prefix")));
  core::print_out("Scopes: " + scopes_text(core::field(record, "scopes")));
}

void print_list(const Json& items) {
  for (const Json& item : items) core::print_out("  - " + core::text_form(item));
}

// Output for --dry-run. The optional artifacts section appears only when that list is non-empty.
// The size suffix is dropped when size_bytes is null, and a size of 2048 adds ", 2048 bytes" after
// present or missing.
void print_upload_plan(const Json& plan) {
  core::print_out("Talvor upload plan");
  core::print_out("  Product: " + core::text_form(plan["product_name"]));
  core::print_out("  Version: " + core::text_form(plan["version"]));
  core::print_out("  Source: " + core::text_form(plan["source"]));
  core::print_out("");
  core::print_out("Default metadata fields:");
  print_list(plan["default_upload_fields"]);
  core::print_out("");
  core::print_out("Default pack files read for metadata:");
  print_list(plan["default_pack_files"]);
  if (!plan["optional_artifacts"].empty()) {
    core::print_out("");
    core::print_out("Optional artifacts requested:");
    for (const Json& artifact : plan["optional_artifacts"]) {
      std::string size =
          artifact["size_bytes"].is_null() ? std::string() : ", " + core::text_form(artifact["size_bytes"]) + " bytes";
      core::print_out("  - " + core::text_form(artifact["filename"]) + " (" +
                      core::text_form(artifact["artifact_type"]) + ", " +
                      (artifact["present"].get<bool>() ? "present" : "missing") + size + ", requires " +
                      core::text_form(artifact["requires_flag"]) + ")");
    }
  }
  core::print_out("");
  core::print_out("Excluded by default:");
  print_list(plan["excluded_by_default"]);
  core::print_out("");
  core::print_out("Network action: none in --dry-run mode.");
}

// Product and version come from plan["payload"], the data actually sent, not from the plan's
// top-level fields that the dry-run printer uses.
void print_upload_notice(const Json& plan, bool upload_evidence) {
  core::print_out("Talvor will upload metadata summaries only.");
  core::print_out("Product: " + core::text_form(plan["payload"]["product_name"]));
  core::print_out("Version: " + core::text_form(plan["payload"]["version"]));
  core::print_out("Included pack files:");
  print_list(plan["default_pack_files"]);
  if (upload_evidence) core::print_out("  - " + std::string(pack::EVIDENCE_PDF) + " (explicitly requested)");
  core::print_out("Excluded by design: source code, project files, " + std::string(pack::FILES_SCANNED) +
                  ", raw SBOM, raw vulnerability report, changed file name lists and release ZIPs.");
}

// aborted is kept apart from no. Getting no answer exits with 1, while an explicit no exits with
// 0.
enum class Confirmation { yes, no, aborted };

Confirmation confirm(const std::string& question) {
  std::optional<bool> answer = core::ask_yes_no(question);
  if (!answer) return Confirmation::aborted;
  return *answer ? Confirmation::yes : Confirmation::no;
}

}  // namespace

// The token is verified with the server before the config is saved, so a failed verification
// throws before anything is written. An UploadError anywhere in the lambda becomes the exit code
// through exit_code_of.
int cmd_auth_login(const LoginArgs& args) {
  return exit_code_of<upload::UploadError>([&] {
    std::string token = args.token;
    upload::Origin token_from = upload::Origin::option;
    if (args.with_token) {
      // One line: a pipe from a secret store may end with a line break.
      std::string line;
      // Only the first line of standard input is read; clean_token gets that line.
      std::getline(std::cin, line);
      token = upload::clean_token(line, "standard input");
      token_from = upload::Origin::standard_input;
    }
    const upload::Credentials credentials = upload::login_credentials(
        std::move(token), token_from, args.api_url_given ? std::optional(args.api_url) : std::nullopt, args.api_url);
    Json record = upload::verify_token(credentials);
    upload::save_auth_config(credentials, record);
    core::print_out("Logged in to " + upload::strip_trailing_slashes(credentials.api_url));
    print_token_record(record);
    core::print_out("Config: " + upload::config_path().string());
    return 0;
  });
}

// Loading, verifying and checking the record all share one try. Any UploadError counts as not
// authenticated and is reported on standard output with exit code 1.
int cmd_auth_status() {
  upload::Credentials credentials;
  Json record;
  try {
    credentials = upload::request_credentials();
    record = upload::verify_token(credentials);
    upload::check_token_record(record);
  } catch (const upload::UploadError& e) {
    core::print_out(std::string("Not authenticated: ") + e.what());
    return 1;
  }
  core::print_out("API URL: " + credentials.api_url);
  if (credentials.token_from == upload::Origin::environment) {
    core::print_out(std::string("Token: from ") + upload::TOKEN_ENV);
  }
  print_token_record(record);
  return 0;
}

// clear_auth_config reports whether a config existed. Both outcomes exit with 0.
int cmd_auth_logout() {
  return exit_code_of<upload::UploadError>([] {
    core::print_out(upload::clear_auth_config() ? "Logged out." : "No local CLI auth config found.");
    return 0;
  });
}

namespace {

// The dry run returns before credentials are requested, so it needs no login. In a real upload,
// missing credentials fail before any notice or question is shown.
int upload_pack(const UploadArgs& args) {
  const pack::Pack pack = pack::open_pack(args.pack_path, pack::Purpose::upload);
  Json plan = upload::upload_plan(pack, args.upload_evidence);
  if (args.dry_run) {
    print_upload_plan(plan);
    return 0;
  }
  const upload::Credentials credentials = upload::request_credentials();

  print_upload_notice(plan, args.upload_evidence);
  // Either --yes or --ci skips both questions, including the evidence one.
  const bool ask = !(args.yes || args.ci);
  // Both questions are answered before the first request goes out.
  if (ask) {
    Confirmation first = confirm("Upload these summaries to the dashboard?");
    if (first == Confirmation::aborted) {
      core::print_err("Aborted: no answer. Nothing was uploaded.");
      return 1;
    }
    if (first == Confirmation::no) {
      core::print_out("Upload cancelled.");
      return 0;
    }
    if (args.upload_evidence) {
      Confirmation second =
          confirm("Upload " + std::string(pack::EVIDENCE_PDF) + " as an optional dashboard artifact?");
      if (second == Confirmation::aborted) {
        core::print_err("Aborted: no answer. Nothing was uploaded.");
        return 1;
      }
      // Declining the evidence question cancels the whole upload, metadata included, with exit
      // code 0.
      if (second == Confirmation::no) {
        core::print_out("Evidence artifact upload cancelled. Metadata was not uploaded.");
        return 0;
      }
    }
  }

  // Metadata goes first, because the evidence upload needs the release id from its receipt. If the
  // evidence upload then throws, the metadata stays uploaded.
  const upload::ReleaseReceipt release = upload::upload_metadata(credentials, plan["payload"]);
  core::print_out("Metadata uploaded for release " + core::text_form(release.product_name) + " " +
                  core::text_form(release.version) + ".");

  if (args.upload_evidence) {
    const upload::ArtifactReceipt artifact = upload::upload_evidence_pdf(credentials, pack, release.id);
    core::print_out("Evidence artifact uploaded: " + core::text_form(artifact.filename) + " (" +
                    core::text_form(artifact.size_bytes) + " bytes).");
  }
  return 0;
}

}  // namespace

// UploadError from any step is mapped to EXIT_UPLOAD_FAILED.
int cmd_upload(const UploadArgs& args) {
  return exit_code_of<upload::UploadError>([&] { return upload_pack(args); }, EXIT_UPLOAD_FAILED);
}

}  // namespace talvor::cli
