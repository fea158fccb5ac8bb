#include "scanner/compose.hpp"

#include <algorithm>

#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "scanner/yaml.hpp"

namespace talvor::scanner {
namespace {

using core::Json;

Json build_context(const Json& service) {
  auto build = service.find("build");
  if (build == service.end()) return nullptr;
  if (build->is_string()) return *build;
  if (build->is_object()) return core::field(*build, "context");
  return nullptr;
}

}  // namespace

bool is_variable_name(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Json env_from_compose_environment(const Json& environment, const std::string& compose_rel,
                                  const std::string& service_name) {
  Json out = Json::array();
  auto add = [&](const std::string& name, bool has_value) {
    if (!is_variable_name(name)) return;
    out.push_back({{"name", name},
                   {"source", "docker_compose_environment"},
                   {"file", compose_rel},
                   {"service", service_name},
                   {"has_default", has_value},
                   {"value_captured", false}});
  };
  if (environment.is_object()) {
    // Keys are already in text form (the loader writes non-string keys so).
    for (auto it = environment.begin(); it != environment.end(); ++it) {
      const Json& v = it.value();
      add(it.key(), !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())));
    }
  } else if (environment.is_array()) {
    for (const auto& element : environment) {
      if (!element.is_string()) continue;
      const auto& s = element.get_ref<const std::string&>();
      auto eq = s.find('=');
      if (eq == std::string::npos) {
        add(s, false);
      } else {
        add(s.substr(0, eq), eq + 1 < s.size());
      }
    }
  }
  return out;
}

ComposeResult parse_compose(const std::filesystem::path& path, const std::filesystem::path& root) {
  ComposeResult result;
  Json doc = load_yaml(path);
  auto services = doc.find("services");
  if (services == doc.end() || !services->is_object()) return result;
  const std::string rel = core::relative(path, root);
  for (auto it = services->begin(); it != services->end(); ++it) {
    const Json& service = it.value();
    if (!service.is_object()) continue;
    const std::string& name = it.key();

    auto env_file_it = service.find("env_file");
    Json env_files = env_file_it == service.end() ? Json::array() : *env_file_it;
    if (env_files.is_string()) env_files = Json::array({env_files});
    if (env_files.is_array()) {
      for (const auto& entry : env_files) {
        if (entry.is_string()) result.env_file_refs.push_back(entry.get<std::string>());
      }
    }

    Json ports = core::list_field(service, "ports");
    for (const auto& entry : ports) {
      result.ports.push_back({{"service", name}, {"source", rel}, {"mapping", core::text_form(entry)}});
    }
    for (auto& record : env_from_compose_environment(core::field(service, "environment"), rel, name)) {
      result.env_vars.push_back(std::move(record));
    }
    result.services.push_back({{"name", name},
                               {"source", rel},
                               {"image", core::field(service, "image")},
                               {"build_context", build_context(service)},
                               {"ports", std::move(ports)},
                               {"volumes", core::list_field(service, "volumes")},
                               {"env_files", std::move(env_files)}});
  }
  auto& refs = result.env_file_refs;
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return result;
}

}  // namespace talvor::scanner
