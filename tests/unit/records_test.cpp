// The record lists: de-duplication keys and the documents written straight
// from the records, which must equal the general writer's output.
#include "scanner/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "pack/checksums.hpp"
#include "pack/pack.hpp"
#include "support/support.hpp"

namespace records_test {

using namespace talvor;
using namespace talvor::scanner;
using namespace talvor::test;
using core::Json;
namespace fs = std::filesystem;

namespace {

Json document(std::string_view key, const Json& list) {
  Json doc = Json::object();
  doc[std::string(key)] = list;
  return doc;
}

// Every list of the set, joined in part order.
template <typename Record>
Json joined(const RecordSet& set, std::vector<Record> Records::*list) {
  Json out = Json::array();
  for (const auto& part : set.parts) {
    for (const auto& r : part.*list) out.push_back(to_json(r));
  }
  return out;
}

// The documents of a set's parts, added one by one.
RecordDocuments::Finished written(const TempDir& dir, const RecordSet& set) {
  RecordDocuments documents(dir.path());
  for (const auto& part : set.parts) {
    Records copy;
    copy.env_vars = part.env_vars;
    copy.ports = part.ports;
    copy.endpoints = part.endpoints;
    documents.add(std::move(copy));  // views into `set`, which outlives the documents
  }
  return documents.finish();
}

}  // namespace

TEST(Records, DocumentsMatchTheGeneralWriter) {
  // Texts that need escaping, non-ASCII and invalid UTF-8 (a file name
  // may hold any byte), empty texts, three kinds of environment record.
  const std::string odd = "q\"b\\s/\x01\x1f\t\n\r\x7f caf\xc3\xa9 \xf0\x9f\x99\x82 \xff\xfe end";
  RecordSet set;
  Records a;
  const std::string_view file = a.text.store("dir/" + odd + ".yml");
  a.env_vars.push_back({.name = "A", .file = file, .service = "", .source = EnvSource::compose_environment});
  a.env_vars.push_back({.name = "B_2",
                        .file = file,
                        .service = a.text.store(odd),
                        .source = EnvSource::compose_environment,
                        .has_default = true});
  a.env_vars.push_back({.name = "C", .file = file, .line = 7, .source = EnvSource::variable_pattern});
  a.ports.push_back({.service = a.text.store(odd), .source = file, .mapping = "{'target': 80}"});
  a.endpoints.push_back({.term = "https://", .file = file, .context = a.text.store(odd), .line = 12345678901});
  set.add(std::move(a));
  set.add(Records());  // an empty part is not kept
  Records b;
  b.env_vars.push_back({.name = "D", .file = "x/.env.example", .line = 1, .source = EnvSource::env_file});
  b.endpoints.push_back({.term = "auth", .file = "", .context = "", .line = 1});
  set.add(std::move(b));
  ASSERT_EQ(set.parts.size(), 2u);
  EXPECT_EQ(set.counts.env_vars, 4u);

  TempDir dir;
  written(dir, set);
  EXPECT_EQ(read_file(dir / "environment-variables.json"),
            core::json_document(document("environment_variables", joined(set, &Records::env_vars))));
  EXPECT_EQ(read_file(dir / "ports.json"), core::json_document(document("ports", joined(set, &Records::ports))));
  EXPECT_EQ(read_file(dir / "external-endpoints.json"),
            core::json_document(document("external_endpoints", joined(set, &Records::endpoints))));

  // Members as each kind of record has them.
  const Json first = to_json(set.parts[0].env_vars[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "file", "service", "has_default", "value_captured"}));
  EXPECT_EQ(to_json(set.parts[1].env_vars[0]).dump(),
            R"({"name":"D","source":"env_file","file":"x/.env.example","line":1,"has_default":false,)"
            R"("value_captured":false})");
  EXPECT_FALSE(to_json(set.parts[0].env_vars[2]).contains("has_default"));

  // No records: empty lists, written as the general writer writes them.
  TempDir none;
  written(none, RecordSet());
  EXPECT_EQ(read_file(none / "environment-variables.json"), "{\n  \"environment_variables\": []\n}\n");
  EXPECT_EQ(read_file(none / "environment-variables.json"),
            core::json_document(document("environment_variables", Json::array())));
}

TEST(Records, DedupeKeys) {
  std::vector<EnvVar> env = {
      {.name = "A", .file = "f", .line = 1, .source = EnvSource::variable_pattern},
      {.name = "A", .file = "f", .line = 1, .source = EnvSource::variable_pattern},  // dropped
      {.name = "A", .file = "f", .line = 2, .source = EnvSource::variable_pattern},
      {.name = "A", .file = "g", .line = 1, .source = EnvSource::variable_pattern},
      {.name = "A", .file = "f", .line = 1, .source = EnvSource::env_file, .has_default = true},
      {.name = "A", .file = "f", .line = 1, .source = EnvSource::env_file},  // dropped: the default is no key
      {.name = "A", .file = "f", .service = "web", .source = EnvSource::compose_environment},
      {.name = "A", .file = "f", .service = "api", .source = EnvSource::compose_environment},
      {.name = "A",
       .file = "f",
       .service = "web",
       .source = EnvSource::compose_environment,
       .has_default = true},  // dropped
      {.name = "B", .file = "f", .line = 1, .source = EnvSource::variable_pattern},
  };
  dedupe_env_vars(env);
  std::vector<std::string> kept;
  for (const auto& r : env) kept.push_back(to_json(r).dump());
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept[3],
            R"({"name":"A","source":"env_file","file":"f","line":1,"has_default":true,"value_captured":false})");
  EXPECT_EQ(env[4].service, "web");
  EXPECT_EQ(env[5].service, "api");
  EXPECT_EQ(env[6].name, "B");

  std::vector<Port> ports = {{"web", "c.yml", "80:80"}, {"web", "c.yml", "80:80"}, {"api", "c.yml", "80:80"},
                             {"web", "d.yml", "80:80"}, {"web", "c.yml", "81:81"}, {"web", "c.yml", "80:80"}};
  dedupe_ports(ports);
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[3].mapping, "81:81");
}

// The digest taken while writing is what sealing lists, without reading the
// document back; a file changed since (another size) is hashed again.
TEST(Records, WrittenDigestsSealThePack) {
  TempDir dir;
  RecordSet set;
  Records part;
  part.env_vars.push_back({.name = "A", .file = "a.py", .line = 3, .source = EnvSource::variable_pattern});
  set.add(std::move(part));
  const core::FileDigest digest = written(dir, set).env_vars;
  EXPECT_EQ(digest.sha256, core::sha256_file(dir / "environment-variables.json").sha256);
  EXPECT_EQ(digest.size, fs::file_size(dir / "environment-variables.json"));

  auto listed = [&](const pack::KnownDigests& known) {
    Json listing = pack::write_pack_checksums(pack::open_pack(dir.path(), pack::Purpose::seal), known);
    for (const auto& f : listing["files"]) {
      if (f["path"] == "environment-variables.json") return f["sha256"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(listed({{"environment-variables.json", digest}}), digest.sha256);
  write_file(dir / "environment-variables.json", read_file(dir / "environment-variables.json") + " ");
  EXPECT_EQ(listed({{"environment-variables.json", digest}}),
            core::sha256_file(dir / "environment-variables.json").sha256);
}

// Parts come and go: a later part's texts may sit where a dropped part's
// were, the finished set keeps every port and only the first records of
// the other lists, and documents never finished leave no file.
TEST(Records, DocumentsWrittenPartByPart) {
  TempDir dir;
  std::string buffer;  // one place for every part's file name, as freed and reused memory would be
  {
    RecordDocuments documents(dir.path());
    for (std::size_t i = 0; i < 150; ++i) {
      buffer = "src/f" + std::to_string(i % 10) + ".py";
      Records part;
      part.env_vars.push_back({.name = "V", .file = buffer, .line = i + 1, .source = EnvSource::variable_pattern});
      part.endpoints.push_back({.term = "auth", .file = buffer, .context = "x", .line = i + 1});
      if (i % 50 == 0) part.ports.push_back({.service = "web", .source = buffer, .mapping = std::to_string(i)});
      documents.add(part);
    }
    RecordDocuments::Finished done = documents.finish();
    EXPECT_EQ(done.records.counts.env_vars, 150u);
    EXPECT_EQ(done.records.counts.endpoints, 150u);
    EXPECT_EQ(done.records.counts.ports, 3u);
    ASSERT_EQ(done.records.first(&Records::env_vars, SIZE_MAX).size(), kRecordsKept);
    EXPECT_EQ(done.records.first(&Records::endpoints, SIZE_MAX).size(), kRecordsKept);
    EXPECT_EQ(done.records.first(&Records::ports, SIZE_MAX).size(), 3u);
    buffer.assign(buffer.size(), '?');  // the kept records hold copies
    EXPECT_EQ(done.records.first(&Records::env_vars, 100)[99]->file, "src/f9.py");
    EXPECT_EQ(done.records.first(&Records::ports, 3)[2]->source, "src/f0.py");
  }
  const Json env = Json::parse(read_file(dir / "environment-variables.json"))["environment_variables"];
  ASSERT_EQ(env.size(), 150u);
  for (std::size_t i = 0; i < env.size(); ++i) EXPECT_EQ(env[i]["file"], "src/f" + std::to_string(i % 10) + ".py");
  const Json ports = Json::parse(read_file(dir / "ports.json"))["ports"];
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1]["source"], "src/f0.py");

  // Written again over the first: the new documents in place, the earlier
  // ones removed once the removal is done with.
  {
    RecordDocuments documents(dir.path());
    Records part;
    part.env_vars.push_back({.name = "W", .file = "b.py", .line = 2, .source = EnvSource::variable_pattern});
    documents.add(part);
    RecordDocuments::Finished done = documents.finish();
  }
  EXPECT_EQ(Json::parse(read_file(dir / "environment-variables.json"))["environment_variables"][0]["name"], "W");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"environment-variables.json", "external-endpoints.json", "ports.json"}));

  TempDir unfinished;
  {
    RecordDocuments documents(unfinished.path());
    Records part;
    part.env_vars.push_back({.name = "V", .file = "a.py", .line = 1, .source = EnvSource::variable_pattern});
    documents.add(part);
  }
  EXPECT_TRUE(fs::is_empty(unfinished.path()));
}

}  // namespace records_test
