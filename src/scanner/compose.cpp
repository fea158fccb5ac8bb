/*
 * Reads one compose YAML document and turns each object-valued service under `services` into a
 * summary entry plus port and environment-variable records. Every view a record holds points into
 * `records.text`, so names and the relative path are stored there first. Per service, `env_file`,
 * `ports`, `image` and `volumes` are moved out of the parsed document rather than copied.
 * `environment` and `build` are read in place. Env file references gathered from all services are
 * sorted and deduplicated at the end.
 */
#include "scanner/compose.hpp"

#include <algorithm>

#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "scanner/patterns.hpp"
#include "scanner/yaml.hpp"

namespace talvor::scanner {
namespace {

using core::Json;

Json build_context(const Json& service) {
  auto build = service.find("build");
  // No `build` member gives a null context.
  if (build == service.end()) return nullptr;
  if (build->is_string()) return *build;
  // A string `build` is the context itself; an object gives its `context` member; any other type
  // gives null.
  if (build->is_object()) return core::field(*build, "context");
  return nullptr;
}

// A member moved out of the service (the document is dropped after it is
// read); null when absent, and an empty list unless a list when `list`.
Json take(Json& service, const char* key, bool list = false) {
  auto it = service.find(key);
  // With `list` set, an absent or non-array member gives an empty array, so callers can iterate
  // without checks.
  if (it == service.end() || (list && !it->is_array())) return list ? Json::array() : Json();
  return std::move(*it);
}

}  // namespace

bool is_variable_name(std::string_view s) {
  return !s.empty() && is_name_start(s[0]) && std::all_of(s.begin() + 1, s.end(), is_name_char);
}

void env_from_compose_environment(const Json& environment, std::string_view file, std::string_view service,
                                  Records& out) {
  auto add = [&](std::string_view name, bool has_value) {
    if (!is_variable_name(name)) return;
    out.env_vars.push_back({.name = out.text.store(name),
                            .file = file,
                            .service = service,
                            .source = EnvSource::compose_environment,
                            .has_default = has_value});
  };
  if (environment.is_object()) {
    // Keys are already in text form (the loader writes non-string keys so).
    for (auto it = environment.begin(); it != environment.end(); ++it) {
      const Json& v = it.value();
      // A value counts as a default unless it is null or an empty string, e.g. `FOO: ""` gives
      // has_default false.
      add(it.key(), !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())));
    }
  } else if (environment.is_array()) {
    for (const auto& element : environment) {
      if (!element.is_string()) continue;
      const auto& s = element.get_ref<const std::string&>();
      auto eq = s.find('=');
      if (eq == std::string::npos) {
        // A bare "KEY" entry has no value.
        add(s, false);
      } else {
        // "A=" has eq 1 and size 2, so 2 < 2 fails and there is no default; "A=b" has one.
        add(std::string_view(s).substr(0, eq), eq + 1 < s.size());
      }
    }
  }
}

ComposeResult parse_compose(const std::filesystem::path& path, const std::filesystem::path& root) {
  ComposeResult result;
  Json doc = load_yaml(path);
  auto services = doc.find("services");
  if (services == doc.end() || !services->is_object()) return result;
  const std::string rel = core::relative(path, root);
  Records& records = result.records;
  // The relative path is stored once and shared by every record of this file.
  const std::string_view file = records.text.store(rel);
  for (auto it = services->begin(); it != services->end(); ++it) {
    Json& service = it.value();
    if (!service.is_object()) continue;
    const std::string& name = it.key();
    const std::string_view stored_name = records.text.store(name);

    Json env_files = service.contains("env_file") ? take(service, "env_file") : Json::array();
    // A single string `env_file` is wrapped into a one-element list.
    if (env_files.is_string()) env_files = Json::array({env_files});
    if (env_files.is_array()) {
      for (const auto& entry : env_files) {
        if (entry.is_string()) result.env_file_refs.push_back(entry.get<std::string>());
      }
    }

    Json ports = take(service, "ports", true);
    for (const auto& entry : ports) {
      records.ports.push_back(
          {.service = stored_name, .source = file, .mapping = records.text.store(core::text_form(entry))});
    }
    env_from_compose_environment(core::field(service, "environment"), file, stored_name, records);
    // `ports` is moved in only after the port records above have read it.
    result.services.push_back({{"name", name},
                               {"source", rel},
                               {"image", take(service, "image")},
                               {"build_context", build_context(service)},
                               {"ports", std::move(ports)},
                               {"volumes", take(service, "volumes", true)},
                               {"env_files", std::move(env_files)}});
  }
  auto& refs = result.env_file_refs;
  // Sorting first lets `unique` drop duplicates named by different services.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return result;
}

}  // namespace talvor::scanner
