/*
 * Chooses the release source a scan records and gathers the CI metadata that goes with it, all
 * from environment variables. detect_ci_metadata tests for GitHub Actions, then Azure DevOps, then
 * GitLab; the first match gives the source name and a map of that provider's variables, and no
 * match gives "local" with an empty map. normalise_release_source checks the --source value with
 * check_release_source, combines it with that detection, and keeps only the metadata entries that
 * are non-empty strings.
 */
#include "scanner/release_source.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace talvor::scanner {

const std::vector<std::string> RELEASE_SOURCES = {"local", "github_actions", "azure_devops", "gitlab"};

namespace {

// An unset variable gives null, and a set but empty one gives an empty string;
// normalise_release_source drops both before returning.
core::Json env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::Json(v) : core::Json(nullptr);
}

// The first variable that is set and non-empty, else the second.
core::Json env_value_or(const char* first, const char* second) {
  const char* v = std::getenv(first);
  if (v && *v) return v;
  return env_value(second);
}

bool env_is(const char* name, const char* expected) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == expected;
}

}  // namespace

std::string source_label(const std::string& source) {
  if (source == "local") return "Local";
  if (source == "github_actions") return "GitHub Actions";
  if (source == "azure_devops") return "Azure DevOps";
  if (source == "gitlab") return "GitLab";
  return source;
}

std::pair<std::string, core::Json> detect_ci_metadata() {
  core::Json meta = core::Json::object();
  if (env_is("GITHUB_ACTIONS", "true")) {
    meta["provider"] = "GitHub Actions";
    meta["repository"] = env_value("GITHUB_REPOSITORY");
    meta["workflow"] = env_value("GITHUB_WORKFLOW");
    meta["run_id"] = env_value("GITHUB_RUN_ID");
    meta["run_number"] = env_value("GITHUB_RUN_NUMBER");
    meta["sha"] = env_value("GITHUB_SHA");
    meta["ref"] = env_value_or("GITHUB_REF_NAME", "GITHUB_REF");
    meta["actor"] = env_value("GITHUB_ACTOR");
    return {"github_actions", meta};
  }
  // The value must be exactly "True"; any other spelling, such as "true", does not select Azure
  // DevOps.
  if (env_is("TF_BUILD", "True")) {
    meta["provider"] = "Azure DevOps";
    meta["project"] = env_value("SYSTEM_TEAMPROJECT");
    meta["definition"] = env_value("BUILD_DEFINITIONNAME");
    meta["build_id"] = env_value("BUILD_BUILDID");
    meta["build_number"] = env_value("BUILD_BUILDNUMBER");
    meta["repository"] = env_value("BUILD_REPOSITORY_NAME");
    meta["sha"] = env_value("BUILD_SOURCEVERSION");
    meta["branch"] = env_value_or("BUILD_SOURCEBRANCHNAME", "BUILD_SOURCEBRANCH");
    meta["requested_for"] = env_value("BUILD_REQUESTEDFOR");
    return {"azure_devops", meta};
  }
  if (env_is("GITLAB_CI", "true")) {
    meta["provider"] = "GitLab CI";
    meta["project"] = env_value("CI_PROJECT_PATH");
    meta["pipeline_id"] = env_value("CI_PIPELINE_ID");
    meta["job_id"] = env_value("CI_JOB_ID");
    meta["sha"] = env_value("CI_COMMIT_SHA");
    meta["ref"] = env_value("CI_COMMIT_REF_NAME");
    return {"gitlab", meta};
  }
  return {"local", meta};
}

void check_release_source(const std::optional<std::string>& source) {
  // An absent or empty source is no choice at all, so detection decides.
  if (!source || source->empty()) return;
  if (std::find(RELEASE_SOURCES.begin(), RELEASE_SOURCES.end(), *source) != RELEASE_SOURCES.end()) return;
  // Sorted on a copy, so the message names azure_devops, github_actions, gitlab, local in that
  // order, while RELEASE_SOURCES keeps the order used by help texts.
  std::vector<std::string> names = RELEASE_SOURCES;
  std::sort(names.begin(), names.end());
  throw core::ValueError("Unsupported release source '" + *source + "'. Use one of: " + core::join(names, ", ") + ".");
}

std::pair<std::string, core::Json> normalise_release_source(const std::optional<std::string>& source, bool ci) {
  std::string detected = "local";
  core::Json meta = core::Json::object();
  // Without ci the environment is not read at all: the detected source stays "local" and the
  // metadata stays empty, even inside a CI run.
  if (ci) std::tie(detected, meta) = detect_ci_metadata();
  check_release_source(source);
  std::string selected = source && !source->empty() ? *source : detected;
  // An explicit "local" under --ci in a detected CI run gives way to that run, so --source local
  // --ci on GitHub Actions yields "github_actions" with its metadata.
  if (selected == "local" && ci && detected != "local") selected = detected;
  // A chosen source that differs from the detected one keeps only its display label, e.g. --source
  // gitlab outside CI gives {"provider": "GitLab"}.
  if (selected != detected && selected != "local") meta = core::Json{{"provider", source_label(selected)}};
  core::Json cleaned = core::Json::object();
  // Drops the nulls left by unset variables, and any empty strings.
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    if (it.value().is_string() && !it.value().get_ref<const std::string&>().empty()) cleaned[it.key()] = it.value();
  }
  return {selected, cleaned};
}

}  // namespace talvor::scanner
