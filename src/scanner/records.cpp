#include "scanner/records.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>

#include "core/paths.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::Json;

std::string_view env_source_name(EnvSource source) {
  switch (source) {
    case EnvSource::compose_environment:
      return "docker_compose_environment";
    case EnvSource::variable_pattern:
      return "variable_pattern";
    case EnvSource::env_file:
      return "env_file";
  }
  return "";
}

namespace {

bool has_service(const EnvVar& r) { return r.source == EnvSource::compose_environment; }
bool has_line(const EnvVar& r) { return r.source != EnvSource::compose_environment; }
bool has_default(const EnvVar& r) { return r.source != EnvSource::variable_pattern; }

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Keeps the first of the records with equal keys, in order: an open
// addressing table of kept positions (compaction never moves a kept record
// again), one per thread and reused, so no allocation per record.
template <typename Record, typename Hash, typename Equal>
void dedupe_in_place(std::vector<Record>& records, Hash hash, Equal equal) {
  if (records.size() < 2) return;
  thread_local std::vector<std::uint32_t> table;  // kept position + 1; 0 is empty
  std::size_t size = 16;
  while (size < 2 * records.size()) size *= 2;
  table.assign(size, 0);
  const std::size_t mask = size - 1;
  std::size_t end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::size_t slot = hash(records[i]) & mask;
    bool repeated = false;
    for (; table[slot] != 0; slot = (slot + 1) & mask) {
      if (equal(records[table[slot] - 1], records[i])) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    if (i != end) records[end] = records[i];
    table[slot] = static_cast<std::uint32_t>(end + 1);
    ++end;
  }
  records.resize(end);
  if (table.capacity() > (std::size_t{1} << 20)) std::vector<std::uint32_t>().swap(table);
}

}  // namespace

void dedupe_env_vars(std::vector<EnvVar>& records) {
  const std::hash<std::string_view> h;
  dedupe_in_place(
      records,
      [&](const EnvVar& r) {
        std::size_t seed = mix(h(r.name), h(r.file));
        seed = mix(seed, static_cast<std::size_t>(r.source));
        return has_service(r) ? mix(seed, h(r.service)) : mix(seed, r.line);
      },
      [](const EnvVar& a, const EnvVar& b) {
        return a.source == b.source && a.name == b.name && a.file == b.file &&
               (has_service(a) ? a.service == b.service : a.line == b.line);
      });
}

void dedupe_ports(std::vector<Port>& records) {
  const std::hash<std::string_view> h;
  dedupe_in_place(
      records, [&](const Port& r) { return mix(mix(h(r.service), h(r.source)), h(r.mapping)); },
      [](const Port& a, const Port& b) {
        return a.service == b.service && a.source == b.source && a.mapping == b.mapping;
      });
}

Json to_json(const EnvVar& r) {
  Json out = {{"name", r.name}, {"source", env_source_name(r.source)}, {"file", r.file}};
  if (has_service(r)) out["service"] = r.service;
  if (has_line(r)) out["line"] = r.line;
  if (has_default(r)) out["has_default"] = r.has_default;
  out["value_captured"] = false;
  return out;
}

Json to_json(const Port& r) { return {{"service", r.service}, {"source", r.source}, {"mapping", r.mapping}}; }

Json to_json(const Endpoint& r) {
  return {{"type", "potential endpoint"}, {"term", r.term}, {"file", r.file}, {"line", r.line}, {"context", r.context}};
}

namespace {

// Members at the records' depth, in the document convention's key order.
constexpr std::string_view kOpen = "    {\n";
constexpr std::string_view kClose = "\n    }";

void member(std::string& out, std::string_view key, std::string_view text) {
  out += "      \"";
  out += key;
  out += "\": ";
  core::append_json_string(out, text);
}

// A text that repeats from record to record (a part's file, a service's
// name), escaped once and copied after. Views into the arenas never change,
// so the same pointer and length mean the same text.
class RepeatedText {
 public:
  std::string_view escaped(std::string_view text) {
    if (text.data() != data_ || text.size() != size_) {
      json_.clear();
      core::append_json_string(json_, text);
      data_ = text.data();
      size_ = text.size();
    }
    return json_;
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = static_cast<std::size_t>(-1);
  std::string json_;
};

struct Repeated {
  RepeatedText file, service;
};

void escaped_member(std::string& out, std::string_view key, std::string_view json) {
  out += "      \"";
  out += key;
  out += "\": ";
  out += json;
}

void member(std::string& out, std::string_view key, std::size_t number) {
  out += "      \"";
  out += key;
  out += "\": ";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

void member(std::string& out, std::string_view key, bool value) {
  out += "      \"";
  out += key;
  out += value ? "\": true" : "\": false";
}

void append_record(std::string& out, const EnvVar& r, Repeated& repeated) {
  out += kOpen;
  escaped_member(out, "file", repeated.file.escaped(r.file));
  if (has_default(r)) {
    out += ",\n";
    member(out, "has_default", r.has_default);
  }
  if (has_line(r)) {
    out += ",\n";
    member(out, "line", r.line);
  }
  out += ",\n";
  member(out, "name", r.name);
  if (has_service(r)) {
    out += ",\n";
    escaped_member(out, "service", repeated.service.escaped(r.service));
  }
  out += ",\n";
  member(out, "source", env_source_name(r.source));
  out += ",\n";
  member(out, "value_captured", false);
  out += kClose;
}

void append_record(std::string& out, const Port& r, Repeated& repeated) {
  out += kOpen;
  member(out, "mapping", r.mapping);
  out += ",\n";
  escaped_member(out, "service", repeated.service.escaped(r.service));
  out += ",\n";
  escaped_member(out, "source", repeated.file.escaped(r.source));
  out += kClose;
}

void append_record(std::string& out, const Endpoint& r, Repeated& repeated) {
  out += kOpen;
  member(out, "context", r.context);
  out += ",\n";
  escaped_member(out, "file", repeated.file.escaped(r.file));
  out += ",\n";
  member(out, "line", r.line);
  out += ",\n";
  member(out, "term", r.term);
  out += ",\n";
  member(out, "type", std::string_view("potential endpoint"));
  out += kClose;
}

// The document leaves the buffer in pieces of about this size, so a large
// one never sits in memory whole.
constexpr std::size_t kPiece = std::size_t{1} << 20;

template <typename Record>
core::FileDigest write_list_document(const fs::path& path, std::string_view key, const RecordSet& set,
                                     std::vector<Record> Records::*list) {
  core::Sha256Stream digest;
  core::write_file_atomic_streamed(path, [&](const std::function<void(std::string_view)>& write_file) {
    // Each piece is hashed as it goes out: sealing the pack need not read
    // the document back.
    auto write = [&](std::string_view piece) {
      digest.update(piece);
      write_file(piece);
    };
    std::string out;
    out.reserve(kPiece + kPiece / 4);
    out += "{\n  \"";
    out += key;
    out += "\": ";
    if (set.count(list) == 0) {
      out += "[]";
    } else {
      out += "[\n";
      bool first = true;
      Repeated repeated;
      for (const auto& part : set.parts) {
        for (const auto& record : part.*list) {
          if (!first) out += ",\n";
          first = false;
          append_record(out, record, repeated);
          if (out.size() >= kPiece) {
            write(out);
            out.clear();
          }
        }
      }
      out += "\n  ]";
    }
    out += "\n}\n";
    write(out);
  });
  return digest.finish();
}

}  // namespace

core::FileDigest write_env_document(const fs::path& path, const RecordSet& records) {
  return write_list_document(path, "environment_variables", records, &Records::env_vars);
}

core::FileDigest write_ports_document(const fs::path& path, const RecordSet& records) {
  return write_list_document(path, "ports", records, &Records::ports);
}

core::FileDigest write_endpoints_document(const fs::path& path, const RecordSet& records) {
  return write_list_document(path, "external_endpoints", records, &Records::endpoints);
}

}  // namespace talvor::scanner
