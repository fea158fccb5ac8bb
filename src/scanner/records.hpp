#pragma once
// The scan's large lists (environment variables, ports, endpoints) as plain
// records: their texts are views into the list's arena, and the documents
// are written straight from them. A Json form serves readers of a few.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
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
  // Empties the lists and the arena, keeping their memory for reuse.
  void clear() {
    env_vars.clear();
    ports.clear();
    endpoints.clear();
    text.clear();
  }
};

// Records of each list that a finished set keeps (the pack README lists
// this many); ports are all kept.
constexpr std::size_t kRecordsKept = 100;

struct RecordCounts {
  std::size_t env_vars = 0, ports = 0, endpoints = 0;
};

// Records in walk order, part by part. A set made by RecordDocuments keeps
// every port and only the first records of the other lists; its `counts`
// count every record written.
struct RecordSet {
  std::vector<Records> parts;
  RecordCounts counts;

  void add(Records&& part) {
    counts.env_vars += part.env_vars.size();
    counts.ports += part.ports.size();
    counts.endpoints += part.endpoints.size();
    if (!part.empty()) parts.push_back(std::move(part));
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

// The three record documents, written as the parts come: each part's
// records go out at once and the part is dropped unless the set keeps it,
// so a scan never holds all its records. Each document is byte for byte
// core::write_json of {list_key: [to_json(record)...]} over the records in
// the order added. The documents sit under temporary names until finish();
// destroyed before that, they leave nothing.
class RecordDocuments {
 public:
  explicit RecordDocuments(const std::filesystem::path& out_dir);
  ~RecordDocuments();
  RecordDocuments(const RecordDocuments&) = delete;
  RecordDocuments& operator=(const RecordDocuments&) = delete;

  // Writes the part's records, copying what the finished set keeps. Not to
  // be called from two threads at once.
  void add(const Records& part);

  struct Finished {
    RecordSet records;                            // the records kept, with the counts of all
    core::FileDigest env_vars, ports, endpoints;  // of what was written
    core::BackgroundRemoval replaced;             // an earlier scan's documents, being removed
  };
  // Ends the documents and renames them into place.
  Finished finish();
  // Of every record added so far.
  const RecordCounts& counts() const { return counts_; }

 private:
  class Document;
  std::unique_ptr<Document> env_vars_, ports_, endpoints_;
  Records kept_;  // copies: every port, the first records of the other lists
  RecordCounts counts_;
};

}  // namespace talvor::scanner
