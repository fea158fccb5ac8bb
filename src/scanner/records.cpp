#include "scanner/records.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/parallel.hpp"
#include "core/paths.hpp"
#include "pack/layout.hpp"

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

// A record as the documents hold it: members at the records' depth, keys in
// the document convention's order. Each text between two values is one
// constant, so a record is a handful of appends.
#define TALVOR_MEMBER(key) ",\n      \"" key "\": "
constexpr std::string_view kOpenFile = "    {\n      \"file\": ";
constexpr std::string_view kOpenContext = "    {\n      \"context\": ";
constexpr std::string_view kOpenMapping = "    {\n      \"mapping\": ";
constexpr std::string_view kHasDefault = TALVOR_MEMBER("has_default");
constexpr std::string_view kLine = TALVOR_MEMBER("line");
constexpr std::string_view kName = TALVOR_MEMBER("name");
constexpr std::string_view kService = TALVOR_MEMBER("service");
constexpr std::string_view kSource = TALVOR_MEMBER("source");
constexpr std::string_view kFile = TALVOR_MEMBER("file");
constexpr std::string_view kTerm = TALVOR_MEMBER("term");
constexpr std::string_view kEndpointClose = TALVOR_MEMBER("type") "\"potential endpoint\"\n    }";
constexpr std::string_view kValueCapturedClose = TALVOR_MEMBER("value_captured") "false\n    }";
#undef TALVOR_MEMBER

// A text that repeats from record to record (a part's file, a service's
// name), escaped once and copied after. Views into a part's arena never
// change, so within a part the same pointer and length mean the same text;
// a later part may reuse the memory of a dropped one, so each part starts
// afresh.
class RepeatedText {
 public:
  void forget() {
    data_ = nullptr;
    size_ = static_cast<std::size_t>(-1);
  }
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
  void forget() {
    file.forget();
    service.forget();
  }
};

void append_number(std::string& out, std::size_t number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

void append_record(std::string& out, const EnvVar& r, Repeated& repeated) {
  out += kOpenFile;
  out += repeated.file.escaped(r.file);
  if (has_default(r)) {
    out += kHasDefault;
    out += bool_text(r.has_default);
  }
  if (has_line(r)) {
    out += kLine;
    append_number(out, r.line);
  }
  out += kName;
  core::append_json_string(out, r.name);
  if (has_service(r)) {
    out += kService;
    out += repeated.service.escaped(r.service);
  }
  out += kSource;
  out += '"';
  out += env_source_name(r.source);  // plain words: nothing to escape
  out += '"';
  out += kValueCapturedClose;
}

void append_record(std::string& out, const Port& r, Repeated& repeated) {
  out += kOpenMapping;
  core::append_json_string(out, r.mapping);
  out += kService;
  out += repeated.service.escaped(r.service);
  out += kSource;
  out += repeated.file.escaped(r.source);
  out += "\n    }";
}

void append_record(std::string& out, const Endpoint& r, Repeated& repeated) {
  out += kOpenContext;
  core::append_json_string(out, r.context);
  out += kFile;
  out += repeated.file.escaped(r.file);
  out += kLine;
  append_number(out, r.line);
  out += kTerm;
  core::append_json_string(out, r.term);
  out += kEndpointClose;
}

// The documents leave their buffers in pieces of about this size.
constexpr std::size_t kPiece = std::size_t{256} << 10;

}  // namespace

class RecordDocuments::Document {
 public:
  Document(const fs::path& path, std::string_view key) : file_(path) {
    out_.reserve(kPiece + kPiece / 4);
    out_ += "{\n  \"";
    out_ += key;
    out_ += "\": ";
  }

  template <typename Record>
  void append(const std::vector<Record>& records) {
    repeated_.forget();
    for (const auto& record : records) {
      out_ += empty_ ? "[\n" : ",\n";
      empty_ = false;
      append_record(out_, record, repeated_);
      if (out_.size() >= kPiece) flush();
    }
  }

  core::FileDigest finish(fs::path* replaced) {
    out_ += empty_ ? "[]" : "\n  ]";
    out_ += "\n}\n";
    flush();
    file_.commit(replaced);
    return digest_.finish();
  }

 private:
  // Each piece is hashed as it goes out: sealing the pack need not read
  // the document back.
  void flush() {
    digest_.update(out_);
    file_.write(out_);
    out_.clear();
  }

  core::AtomicFile file_;
  core::Sha256Stream digest_;
  std::string out_;
  bool empty_ = true;
  Repeated repeated_;
};

RecordDocuments::RecordDocuments(const fs::path& out_dir)
    : env_vars_(std::make_unique<Document>(out_dir / pack::ENVIRONMENT, "environment_variables")),
      ports_(std::make_unique<Document>(out_dir / pack::PORTS, "ports")),
      endpoints_(std::make_unique<Document>(out_dir / pack::ENDPOINTS, "external_endpoints")) {}

RecordDocuments::~RecordDocuments() = default;

namespace {

// Copies of the kept records, their texts in the kept part's arena; a text
// that repeats within a part (its file, a service) is copied once.
class Keeper {
 public:
  explicit Keeper(Records& kept) : kept_(kept) {}

  std::string_view copy(std::string_view text) {
    for (auto& [from, to] : recent_) {
      if (from.data() == text.data() && from.size() == text.size()) return to;
    }
    std::string_view stored = kept_.text.store(text);
    recent_[next_] = {text, stored};
    next_ = (next_ + 1) % recent_.size();
    return stored;
  }
  void keep(const EnvVar& r) {
    EnvVar c = r;
    c.name = copy(r.name);
    c.file = copy(r.file);
    c.service = copy(r.service);
    kept_.env_vars.push_back(c);
  }
  void keep(const Port& r) {
    kept_.ports.push_back({.service = copy(r.service), .source = copy(r.source), .mapping = copy(r.mapping)});
  }
  void keep(const Endpoint& r) {
    kept_.endpoints.push_back({.term = copy(r.term), .file = copy(r.file), .context = copy(r.context), .line = r.line});
  }

 private:
  Records& kept_;
  std::array<std::pair<std::string_view, std::string_view>, 2> recent_{};
  std::size_t next_ = 0;
};

}  // namespace

void RecordDocuments::add(const Records& part) {
  env_vars_->append(part.env_vars);
  ports_->append(part.ports);
  endpoints_->append(part.endpoints);
  Keeper keeper(kept_);
  auto keep_first = [&](const auto& records, std::size_t& counted, std::size_t limit) {
    for (std::size_t i = 0; i < records.size() && counted + i < limit; ++i) keeper.keep(records[i]);
    counted += records.size();
  };
  keep_first(part.env_vars, counts_.env_vars, kRecordsKept);
  keep_first(part.ports, counts_.ports, SIZE_MAX);
  keep_first(part.endpoints, counts_.endpoints, kRecordsKept);
}

RecordDocuments::Finished RecordDocuments::finish() {
  Finished done;
  // Side by side: renaming over an earlier scan's document waits on the
  // file system (releasing the old blocks, flushing the new ones).
  // An earlier scan's documents are let go of afterwards, on a thread of
  // their own.
  std::vector<fs::path> replaced(3);
  core::parallel_for(3, [&](std::size_t i) {
    if (i == 0) done.env_vars = env_vars_->finish(&replaced[0]);
    if (i == 1) done.ports = ports_->finish(&replaced[1]);
    if (i == 2) done.endpoints = endpoints_->finish(&replaced[2]);
  });
  std::erase_if(replaced, [](const fs::path& p) { return p.empty(); });
  done.replaced.remove(std::move(replaced));
  done.records.add(std::move(kept_));
  done.records.counts = counts_;
  return done;
}

}  // namespace talvor::scanner
