// Compose files, example environment files and the text form of values.
#include "scanner/compose.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "core/text_form.hpp"
#include "scanner/env_file.hpp"
#include "support/support.hpp"

namespace compose_test {

using talvor::core::Json;
using talvor::core::text_form;
using namespace talvor::scanner;
using namespace talvor::test;

namespace {

// The file is written at `rel` under a fresh root and parsed against that root, so every record's
// `source` or `file` is `rel`. The directory is removed when this returns.
ComposeResult compose_of(const std::string& text, const std::string& rel = "deploy/compose.yml") {
  TempDir dir;
  write_file(dir / rel, text);
  return parse_compose(dir / rel, dir.path());
}

// name -> has_default of environment records, in order, as "NAME=1" / "NAME=0".
std::vector<std::string> defaults(const std::vector<EnvVar>& records) {
  std::vector<std::string> out;
  // `to_json` gives one object per record, and `has_default` is tested only for truth.
  for (const auto& r : to_json(records)) out.push_back(r["name"].get<std::string>() + (r["has_default"] ? "=1" : "=0"));
  return out;
}

}  // namespace

// Strings nested in a container are single-quoted, with quotes and backslashes escaped. A
// top-level string appears bare. Booleans and null appear as `True`, `False` and `None`. A whole
// float keeps its `.0`, and large values switch to exponent form.
TEST(TextForm, ValuesAsTheyAppearInLines) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {"8080:80", "8080:80"},
      {1342, "1342"},
      {-7, "-7"},
      {80.0, "80.0"},
      {1e16, "1e+16"},
      {0.1, "0.1"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "nan"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {Json::array({"a", 1, nullptr, true, 2.5}), "['a', 1, None, True, 2.5]"},
      {Json::parse(R"({"target": 80, "published": "8080", "protocol": "tcp"})"),
       "{'target': 80, 'published': '8080', 'protocol': 'tcp'}"},
      {Json::parse(R"({"a": [{"b": "it's"}], "c": {}})"), R"({'a': [{'b': 'it\'s'}], 'c': {}})"},
      {Json::array({"back\\slash"}), R"(['back\\slash'])"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.text);
}

// Unquoted `22:22` is read as a YAML 1.1 base-60 number, 22·60+22 = 1342. `443:443` and `8080:80`
// stay strings because a base-60 part must be below 60.
TEST(Compose, ServiceAndPortRecords) {
  auto r = compose_of(R"(services:
  web:
    image: nginx:1.25
    build:
      context: ./web
      dockerfile: Dockerfile
    ports:
      - "8080:80"
      - 443:443
      - 22:22
      - 8080:80
      - target: 80
        published: "8080"
        protocol: tcp
    volumes: [./data:/data]
    env_file: .env
  worker:
    build: ./worker
    ports: "9000:9000"
    env_file: [a.env, {path: b.env, required: false}, c.env, a.env]
  mapless:
    build: {dockerfile: X}
    env_file: ~
  notaservice: just-a-string
  80:
    image: 42
)");
  // `notaservice` has a string body and is skipped. The key `80` becomes the name `"80"`, and its
  // image stays the number 42.
  ASSERT_EQ(r.services.size(), 4u);
  const Json& web = r.services[0];
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["source"], "deploy/compose.yml");
  EXPECT_EQ(web["image"], "nginx:1.25");
  EXPECT_EQ(web["build_context"], "./web");
  EXPECT_EQ(web["ports"].size(), 5u);  // kept unchanged, duplicates too
  EXPECT_EQ(web["ports"][2], 1342);
  EXPECT_EQ(web["volumes"], Json::array({"./data:/data"}));
  EXPECT_EQ(web["env_files"], Json::array({".env"}));

  const Json& worker = r.services[1];
  EXPECT_EQ(worker["build_context"], "./worker");
  EXPECT_EQ(worker["image"], nullptr);
  // A port list given as a single string yields no ports and no port records.
  EXPECT_EQ(worker["ports"], Json::array());  // a single string is no list
  // The raw `env_file` list is kept whole, with its duplicate `a.env` and its mapping entry.
  EXPECT_EQ(worker["env_files"].size(), 4u);
  EXPECT_TRUE(worker["env_files"][1].is_object());

  // A `build` mapping without `context` and a null `env_file` both give null.
  EXPECT_EQ(r.services[2]["build_context"], nullptr);
  EXPECT_EQ(r.services[2]["env_files"], nullptr);
  EXPECT_EQ(r.services[3]["name"], "80");
  EXPECT_EQ(r.services[3]["image"], 42);

  std::vector<std::string> mappings;
  // Each port entry gives one record, and its mapping is the entry's text form.
  for (const auto& p : to_json(r.records.ports)) {
    EXPECT_EQ(p["service"], "web");
    EXPECT_EQ(p["source"], "deploy/compose.yml");
    mappings.push_back(p["mapping"]);
  }
  EXPECT_EQ(mappings, (std::vector<std::string>{"8080:80", "443:443", "1342", "8080:80",
                                                "{'target': 80, 'published': '8080', 'protocol': 'tcp'}"}));
  // Only string entries become references, in first-seen order with duplicates removed; the
  // `b.env` mapping does not appear.
  EXPECT_EQ(r.env_file_refs, (std::vector<std::string>{".env", "a.env", "c.env"}));
}

// In list form, `NAME=value` has a default only when something follows `=`, and the value splits
// at the first `=`. Names such as `MY-VAR`, `1ST` and `D ` produce no record, and neither does a
// mapping item. Example: the list service gives A, B, C and F.
TEST(Compose, EnvironmentRecords) {
  auto r = compose_of(R"(x-common: &common
  SHARED: 1
  B: from-merge
services:
  list:
    environment:
      - A=1
      - B
      - C=
      - MY-VAR=1
      - "1ST=x"
      - "D =x"
      - E: 1
      - F=a=b
  map:
    environment:
      <<: *common
      A:
      B: ""
      C: 0
      D: false
      true: 1
  text:
    environment: A=1
)");
  ASSERT_EQ(r.records.env_vars.size(), 10u);
  // In the map, the merged keys come first. `B: ""` and `A:` (null) have no default, but `0` and
  // `false` do. The key `true` is named by its text form `True`. A plain-string `environment`
  // gives nothing.
  EXPECT_EQ(defaults(r.records.env_vars),
            (std::vector<std::string>{"A=1", "B=0", "C=0", "F=1", "SHARED=1", "B=0", "A=0", "C=1", "D=1", "True=1"}));
  const Json rec = to_json(r.records.env_vars[0]);
  EXPECT_EQ(rec["source"], "docker_compose_environment");
  EXPECT_EQ(rec["file"], "deploy/compose.yml");
  EXPECT_EQ(rec["service"], "list");
  EXPECT_EQ(rec["value_captured"], false);
  // Compose records carry no line number.
  EXPECT_FALSE(rec.contains("line"));
  EXPECT_EQ(r.records.env_vars[4].service, "map");
}

TEST(Compose, InvalidFilesContributeNothing) {
  // A second document, an unknown tag, a list of services, an unclosed flow mapping, a top-level
  // list and empty text each yield no services and no records.
  for (const char* text :
       {"services:\n  a:\n    image: x\n---\nservices: {}\n", "services:\n  a:\n    image: x\n    command: !unset\n",
        "services: [a, b]\n", "services:\n  a: {image: x\n", "- services\n", ""}) {
    auto r = compose_of(text);
    EXPECT_TRUE(r.services.empty()) << text;
    EXPECT_TRUE(r.records.ports.empty() && r.records.env_vars.empty() && r.env_file_refs.empty()) << text;
  }
  TempDir dir;
  auto missing = parse_compose(dir / "compose.yml", dir.path());
  EXPECT_TRUE(missing.services.empty());
}

// Compose's own merge tags keep the file: a !reset elsewhere must not hide
// a published port, and a reset or overridden merged value is read the way
// compose reads it.
TEST(Compose, ResetAndOverrideTagsAreReadAsComposeReadsThem) {
  // The `gone` and `empty` services are reset and not listed. A `!reset` on the key `tagged-key`
  // leaves its name plain.
  auto r = compose_of(R"(x-base: &base
  image: base:1
  ports: ["80:80"]
  environment: {KEEP: "1", DROP: "2"}
services:
  ssh:
    image: sshd
    ports: ["0.0.0.0:22:22"]
    develop: !reset null
  web:
    <<: *base
    ports: !override ["8443:443"]
    environment: !reset {}
  worker:
    <<: *base
    ports: !reset []
    image: !reset
    env_file: !reset .env
  gone: !reset
  empty: !reset {}
  !reset tagged-key:
    ports: ["9000:9000", !reset "9001:9001"]
    environment: {KEPT: 1, DROPPED: !reset x}
)");
  ASSERT_EQ(r.services.size(), 4u);
  EXPECT_EQ(r.services[0]["name"], "ssh");
  // `!override` replaces the merged ports, while the merged image stays.
  EXPECT_EQ(r.services[1]["ports"], Json::array({"8443:443"}));
  EXPECT_EQ(r.services[1]["image"], "base:1");
  // `worker` has its ports, image and env_file reset. Its env_file becomes an empty list and gives
  // no references.
  EXPECT_EQ(r.services[2]["ports"], Json::array());
  EXPECT_EQ(r.services[2]["image"], nullptr);  // taken away from the merge: absent, read as null
  EXPECT_EQ(r.services[2]["env_files"], Json::array());
  EXPECT_TRUE(r.env_file_refs.empty());
  EXPECT_EQ(r.services[3]["name"], "tagged-key");
  // The item tagged `!reset` inside a list is removed, and so is the `DROPPED` entry in a map.
  EXPECT_EQ(r.services[3]["ports"], Json::array({"9000:9000"}));
  std::vector<std::string> mappings;
  for (const auto& p : to_json(r.records.ports))
    mappings.push_back(p["service"].get<std::string>() + " " + p["mapping"].get<std::string>());
  EXPECT_EQ(mappings, (std::vector<std::string>{"ssh 0.0.0.0:22:22", "web 8443:443", "tagged-key 9000:9000"}));
  // web's merged environment was reset away; worker keeps the one it merged.
  ASSERT_EQ(r.records.env_vars.size(), 3u);
  // `web` has no records left. `worker` keeps both merged variables, and `tagged-key` keeps only
  // `KEPT`.
  EXPECT_EQ(r.records.env_vars[0].service, "worker");
  EXPECT_EQ(r.records.env_vars[2].service, "tagged-key");
  EXPECT_EQ(defaults(r.records.env_vars), (std::vector<std::string>{"KEEP=1", "DROP=1", "KEPT=1"}));
}

// Only a lowercase `export` followed by a space is stripped. Lines that are comments, have no `=`,
// or hold names like `MY-VAR` or `EXPORT X` are dropped. Spaces around the name and value are
// trimmed, so `""` and `# …` count as defaults while blanks do not. A final line without a newline
// still counts. Lines are numbered from 1, with every line counted.
TEST(EnvFile, LinesNamesAndDefaults) {
  const std::string text =
      "# comment\n"
      "export API_URL=value\n"
      "EXPORT X=1\n"
      "DEBUG=\n"
      "#COMMENTED=1\n"
      "\n"
      "  FOO = bar  \n"
      "QUOTED=\"\"\n"
      "HASH=# only a comment\n"
      "NOEQUALS\n"
      "MY-VAR=1\n"
      "export\tTAB=1\n"
      "BLANKS=   \r\n"
      "LAST=1";
  Json records = to_json(parse_env_text(text, "app/.env.example").env_vars);
  std::vector<std::string> got;
  for (const auto& r : records)
    got.push_back(r["name"].get<std::string>() + ":" + std::to_string(r["line"].get<int>()) +
                  (r["has_default"] ? "=1" : "=0"));
  EXPECT_EQ(got, (std::vector<std::string>{"API_URL:2=1", "DEBUG:4=0", "FOO:7=1", "QUOTED:8=1", "HASH:9=1",
                                           "BLANKS:13=0", "LAST:14=1"}));
  EXPECT_EQ(records[0]["source"], "env_file");
  EXPECT_EQ(records[0]["file"], "app/.env.example");
  EXPECT_EQ(records[0]["value_captured"], false);
  EXPECT_FALSE(records[0].contains("service"));

  // A byte order mark hides the first line's name; other line boundaries count.
  Json bom = to_json(parse_env_text("\xEF\xBB\xBF"
                                    "FIRST=1\nSECOND=2\x0cTHIRD=3",
                                    "x")
                         .env_vars);
  ASSERT_EQ(bom.size(), 2u);
  EXPECT_EQ(bom[0]["name"], "SECOND");
  EXPECT_EQ(bom[1]["line"], 3);
}

}  // namespace compose_test
