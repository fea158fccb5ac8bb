#pragma once
// The scan's large lists (environment variables, ports, endpoints) as plain
// records: their texts are views into the list's arena, and the documents
// are written straight from them. A Json form serves readers of a few.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/text_arena.hpp"

namespace talvor::scanner {

// Which members an environment record has follows from where it was found.
enum class EnvSource : std::uint8_t {
  compose_environment,  // file, service, has_default
  variable_pattern,     // file, line
  env_file,             // file, line, has_default
};

struct EnvVar {
  std::string_view name, file;
  std::string_view service;  // compose_environment records only
  std::size_t line = 0;      // variable_pattern and env_file records only
  EnvSource source = EnvSource::variable_pattern;
  bool has_default = false;  // not in variable_pattern records
};

struct Port {
  std::string_view service, source, mapping;
};

struct Endpoint {
  std::string_view term, file, context;
  std::size_t line = 0;
};

// Records of one file, or of the whole scan once joined in walk order.
struct Records {
  std::vector<EnvVar> env_vars;
  std::vector<Port> ports;
  std::vector<Endpoint> endpoints;
  core::TextArena text;  // what the views point into (static texts aside)

  bool empty() const { return env_vars.empty() && ports.empty() && endpoints.empty(); }
};

// The scan's records as the files gave them, in walk order. Joining them
// into single lists would copy every record once more for nothing: the
// documents are written from the parts in order.
struct RecordSet {
  std::vector<Records> parts;

  void add(Records&& part) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  template <typename Record>
  std::size_t count(std::vector<Record> Records::*list) const {
    std::size_t n = 0;
    for (const auto& part : parts) n += (part.*list).size();
    return n;
  }
  // Up to `limit` records of one list, in order.
  template <typename Record>
  std::vector<const Record*> first(std::vector<Record> Records::*list, std::size_t limit) const {
    std::vector<const Record*> out;
    for (const auto& part : parts) {
      for (const auto& record : part.*list) {
        if (out.size() == limit) return out;
        out.push_back(&record);
      }
    }
    return out;
  }
};

std::string_view env_source_name(EnvSource source);

// Drops records whose keys repeat an earlier record's: environment records
// by name, source, file, service and line; ports by service, source and
// mapping. (An endpoint record is one line of one file: never repeated.)
void dedupe_env_vars(std::vector<EnvVar>& records);
void dedupe_ports(std::vector<Port>& records);

// The records as the documents hold them, members in the documents' order.
core::Json to_json(const EnvVar& record);
core::Json to_json(const Port& record);
core::Json to_json(const Endpoint& record);
template <typename Record>
core::Json to_json(const std::vector<Record>& records) {
  core::Json out = core::Json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

// The three documents, written straight from the records; each is byte for
// byte core::write_json of {list_key: [to_json(record)...]} over the parts'
// records in order. Returns the digest of what was written.
core::FileDigest write_env_document(const std::filesystem::path& path, const RecordSet& records);
core::FileDigest write_ports_document(const std::filesystem::path& path, const RecordSet& records);
core::FileDigest write_endpoints_document(const std::filesystem::path& path, const RecordSet& records);

}  // namespace talvor::scanner
