#pragma once
// The body of every command: options in, exit code out. main.cpp owns the
// command table and parsing; each group lives in its own file.
#include <optional>
#include <string>
#include <vector>

namespace talvor::cli {

struct ScanArgs {
  std::string path, product, version;
  std::optional<std::string> output;  // --output-dir for scan, --output-root for pack
  bool ci = false;
  std::optional<std::string> source;
  std::vector<std::string> excludes;
  std::optional<std::string> fail_on;
  std::vector<std::string> vex_files;
};
struct ChecksumsArgs {
  std::string pack_path;
  bool verify = false;
  std::optional<std::string> format;  // "sha256sum": print the list, write nothing
  std::optional<std::string> key;     // with verify: the public key that checks the signature
};
struct SignArgs {
  std::optional<std::string> pack_path, key, generate_key_dir;
};
struct LoginArgs {
  std::string token, api_url;
  bool api_url_given = false;  // else TALVOR_API_URL, then the default
  bool with_token = false;     // the token is read from standard input
};

int cmd_scan(const ScanArgs& args);             // scan_pack_commands.cpp
int cmd_pack(const ScanArgs& args);             // scan_pack_commands.cpp
int cmd_checksums(const ChecksumsArgs& args);   // checksums_command.cpp
int cmd_sign(const SignArgs& args);             // sign_command.cpp
int cmd_doctor(const std::string& output_dir);  // doctor_init.cpp
int cmd_init(const std::string& project_dir);   // doctor_init.cpp
int cmd_diff(const std::string& pack_a, const std::string& pack_b,
             const std::optional<std::string>& output);                               // diff_policy_commands.cpp
int cmd_policy_check(const std::string& pack_path, bool fail_on_policy);              // diff_policy_commands.cpp
int cmd_evidence(const std::string& pack_path);                                       // evidence_commands.cpp
int cmd_export(const std::string& pack_path, const std::string& format);              // evidence_commands.cpp
int cmd_zip(const std::string& pack_path, const std::optional<std::string>& output);  // zip_command.cpp
int cmd_auth_login(const LoginArgs& args);                                            // upload_commands.cpp
int cmd_auth_status();                                                                // upload_commands.cpp
int cmd_auth_logout();                                                                // upload_commands.cpp
struct UploadArgs {
  std::string pack_path;
  bool upload_evidence = false, dry_run = false, yes = false, ci = false;
};
int cmd_upload(const UploadArgs& args);  // upload_commands.cpp

// Default dashboard API base URL of `auth login`.
inline constexpr const char* DEFAULT_API_URL = "http://localhost:8000";

}  // namespace talvor::cli
