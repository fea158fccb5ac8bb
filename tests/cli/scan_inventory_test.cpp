// `talvor scan` end to end: the inventory of services, ports, variables and
// endpoints from compose files, Dockerfiles, example env files and source.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/support.hpp"

namespace scan_inventory_test {

using Json = talvor::core::Json;  // ordered: list order matters here
using namespace talvor::test;

namespace {

Json load(const fs::path& p) { return Json::parse(read_file(p)); }

// Every scan here uses product Shop, version 1.0 and the given output directory; the tests then
// read the JSON documents talvor leaves there.
RunResult scan(const fs::path& project, const fs::path& out) {
  RunOptions options;
  options.fakebin = false;
  options.env["PATH"] = "/nonexistent";  // no SBOM or vulnerability tools
  return run_talvor({"scan", project.string(), "-p", "Shop", "-v", "1.0", "-o", out.string()}, options);
}

// One line per record: the values of the given keys joined by "|" (absent "-").
std::vector<std::string> rows(const Json& records, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string row;
    for (const auto& k : keys) {
      if (!row.empty()) row += "|";
      auto it = r.find(k);
      // A string value is written bare and any other value as compact JSON, so a null reads "null"
      // and an array keeps its brackets and quotes: env_files [".env.shared"] becomes
      // [".env.shared"] with escaped quotes in the expected row. A key the record lacks gives "-".
      row += it == r.end() ? "-" : it->is_string() ? it->get<std::string>() : it->dump();
    }
    out.push_back(row);
  }
  return out;
}

using Rows = std::vector<std::string>;

}  // namespace

TEST(ScanInventory, ServicesPortsVariablesAndEndpoints) {
  TempDir dir;
  fs::path p = dir / "proj";
  // The compose file holds several cases at once: a merge key pulling SHARED from an anchor, a
  // repeated port, an unquoted 22:22, a long-form port, a variable with a default, one with no
  // value, and env_file in both string and mapping form.
  write_file(p / "docker-compose.yml", R"(x-env: &env
  SHARED: "1"
services:
  web:
    image: shop/web:1.0
    build: {context: ./web}
    ports:
      - "8080:80"
      - "8080:80"
      - 22:22
      - target: 443
        published: "8443"
    environment:
      <<: *env
      DB_HOST: ${DB_HOST:-db}
      EMPTY:
    env_file: [.env.web, {path: opt.env, required: false}]
  worker:
    build: ./worker
    environment: [QUEUE=jobs, DEBUG]
    env_file: .env.shared
)");
  // Compose's own !reset tag takes away what it marks (an entry, a whole
  // service) and keeps the rest of the file.
  write_file(p / "ops/compose.yaml",
             "services:\n  cache:\n    image: redis\n    ports: !reset [\"6379:6379\"]\n"
             "    environment: {GONE: !reset x}\n    env_file: !reset .env.old\n"
             "  legacy: !reset {image: old, ports: [\"1:1\"]}\n");
  // Three Dockerfiles, one with a suffix and one at the root, each become a service of their own.
  write_file(p / "web/Dockerfile", "FROM nginx\n");
  write_file(p / "web/Dockerfile.prod", "FROM nginx\n");
  write_file(p / "Dockerfile", "FROM alpine\n");
  // The export prefix is dropped from API_URL, and DEBUG= with nothing after it counts as having
  // no default.
  write_file(p / "web/.env.example", "export API_URL=https://api.shop.example\nDEBUG=\n");
  write_file(p / "src/app.py",
             "db = '${DB_HOST}' + '${DB_HOST}'\n"
             "url = 'https://pay.example.com/v1?token=abc&x=1'\n"
             "print('telemetry off')\n"
             "url = 'https://pay.example.com/v1?token=abc&x=1'\n"
             "host = '${DB_HOST}'\n");
  // Markdown is not searched: neither this URL nor ${NOT_SCANNED} appears in any expected list.
  write_file(p / "README.md", "See https://docs.example.com and ${NOT_SCANNED}\n");
  auto r = scan(p, dir / "out");
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path out = dir / "out";

  // Compose services come first in file order, then the Dockerfiles. After !reset, cache has no
  // build context and no env files and legacy is gone entirely; the root Dockerfile is named
  // dockerfile with context ".", and the two under web/ take their directory's name.
  EXPECT_EQ(rows(load(out / "services.json")["services"], {"name", "source", "image", "build_context", "env_files"}),
            (Rows{"web|docker-compose.yml|shop/web:1.0|./web|[\".env.web\",{\"path\":\"opt.env\",\"required\":false}]",
                  "worker|docker-compose.yml|null|./worker|[\".env.shared\"]", "cache|ops/compose.yaml|redis|null|[]",
                  "dockerfile|Dockerfile|null|.|[]", "web|web/Dockerfile|null|web|[]",
                  "web|web/Dockerfile.prod|null|web|[]"}));
  Json web = load(out / "services.json")["services"][0];
  // services.json keeps each port as written, the repeat included. YAML 1.1 reads an unquoted
  // 22:22 as a base-60 integer, 22*60+22 = 1342. The ordered Json is converted to nlohmann::json
  // for the comparison.
  EXPECT_EQ(nlohmann::json(web["ports"]),
            nlohmann::json::parse(R"(["8080:80", "8080:80", 1342, {"target": 443, "published": "8443"}])"));

  // ports.json drops the repeated 8080:80 and renders the long form in Python-style dict notation;
  // the reset port of cache adds nothing, which leaves three.
  EXPECT_EQ(rows(load(out / "ports.json")["ports"], {"service", "source", "mapping"}),
            (Rows{"web|docker-compose.yml|8080:80", "web|docker-compose.yml|1342",
                  "web|docker-compose.yml|{'target': 443, 'published': '8443'}"}));

  EXPECT_EQ(
      rows(load(out / "environment-variables.json")["environment_variables"],
           {"name", "source", "file", "service", "line", "has_default", "value_captured"}),
      (Rows{"SHARED|docker_compose_environment|docker-compose.yml|web|-|true|false",
            "DB_HOST|docker_compose_environment|docker-compose.yml|web|-|true|false",
            "EMPTY|docker_compose_environment|docker-compose.yml|web|-|false|false",
            "QUEUE|docker_compose_environment|docker-compose.yml|worker|-|true|false",
            "DEBUG|docker_compose_environment|docker-compose.yml|worker|-|false|false",
            "API_URL|env_file|web/.env.example|-|1|true|false", "DEBUG|env_file|web/.env.example|-|2|false|false",
            "DB_HOST|variable_pattern|docker-compose.yml|-|15|-|false",
            "DB_HOST|variable_pattern|src/app.py|-|1|-|false", "DB_HOST|variable_pattern|src/app.py|-|5|-|false"}));

  EXPECT_EQ(
      rows(load(out / "external-endpoints.json")["external_endpoints"], {"type", "term", "file", "line", "context"}),
      (Rows{"potential endpoint|https://|src/app.py|2|url = 'https://pay.example.com/v1?token=[REDACTED]&x=1'",
            "potential endpoint|https://|src/app.py|4|url = 'https://pay.example.com/v1?token=[REDACTED]&x=1'",
            "potential endpoint|https://|web/.env.example|1|export API_URL=https://api.shop.example"}));

  Json summary = load(out / "scan-summary.json");
  // Only the two env files given as plain strings are summarised, sorted; the optional mapping
  // entry and the reset .env.old do not appear.
  EXPECT_EQ(summary["compose_env_files"], Json::parse(R"([".env.shared", ".env.web"])"));
  EXPECT_EQ(summary["counts"]["services"], 6);
  EXPECT_EQ(summary["counts"]["ports"], 3);
  EXPECT_EQ(summary["counts"]["environment_variables"], 10);
  EXPECT_EQ(summary["counts"]["external_endpoints"], 3);
  // Two compose files and three Dockerfiles were found; the totals match the record counts above
  // and the console line below.
  EXPECT_EQ(summary["counts"]["compose_files"], 2);
  EXPECT_EQ(summary["counts"]["dockerfiles"], 3);
  EXPECT_NE(r.out.find("Services=6 ports=3 env_vars=10 endpoints=3"), std::string::npos) << r.out;
}

// Lock files are listed but never searched: their registry URLs are not
// endpoints of the release. The same URL in source still counts, and a name
// that only resembles a lock file is searched.
TEST(ScanInventory, LockFilesAreListedNotSearched) {
  TempDir dir;
  fs::path p = dir / "proj";
  // One registry URL is planted in every file, so any endpoint listed names a file that was
  // searched.
  const std::string url = "https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz";
  const std::string lock_line = "      \"resolved\": \"" + url + "\",\n";
  // If the lock file were searched, ${LOCK_VAR} would become a variable reference; the empty
  // variable list below shows that it was not.
  write_file(p / "package-lock.json", "{\n  \"packages\": {\n    \"node_modules/left-pad\": {\n" + lock_line +
                                          "      \"version\": \"${LOCK_VAR}\"\n    }\n  }\n}\n");
  write_file(p / "web/npm-shrinkwrap.json", "{\n" + lock_line + "}\n");
  write_file(p / "web/pnpm-lock.yaml", "packages:\n  left-pad: {resolution: {tarball: " + url + "}}\n");
  // Same kind of content as a lock file, but the name differs in case: it is searched and its URL
  // is reported.
  write_file(p / "Package-Lock.json", "{\"resolved\": \"" + url + "\"}\n");
  write_file(p / "src/fetch.js", "fetch('" + url + "');\n");
  auto r = scan(p, dir / "out");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(rows(load(dir / "out/external-endpoints.json")["external_endpoints"], {"file", "line"}),
            (Rows{"Package-Lock.json|1", "src/fetch.js|1"}));
  EXPECT_EQ(load(dir / "out/environment-variables.json")["environment_variables"], Json::array());
  Json scanned = load(dir / "out/files-scanned.json");
  // Lock files still appear among the text files scanned, in byte order, upper case first.
  EXPECT_EQ(scanned["text_files_scanned"], Json::parse(R"(["Package-Lock.json", "package-lock.json",
      "src/fetch.js", "web/npm-shrinkwrap.json", "web/pnpm-lock.yaml"])"));
  // package_files holds package-lock.json and pnpm-lock.yaml; npm-shrinkwrap.json and the
  // capitalised copy are not in it.
  EXPECT_EQ(rows(scanned["package_files"], {"path"}), (Rows{"package-lock.json", "web/pnpm-lock.yaml"}));
}

TEST(ScanInventory, HostileFilesContributeNothingAndTheScanGoesOn) {
  TempDir dir;
  fs::path p = dir / "proj";
  // A nested-alias bomb: a lists nine items and each of b to j lists nine aliases of the letter
  // before it, so expanding j in full would give 9^10 = 3,486,784,401 leaves.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ",*" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  write_file(p / "bomb/compose.yml", bomb + "services:\n  x:\n    image: y\n");
  // 200000 opening brackets with no closing ones nest flow sequences far too deep to parse.
  write_file(p / "deep/compose.yml", "services: " + std::string(200000, '[') + "\n");
  // Fourteen raw bytes, not text, under a compose file name.
  write_file(p / "binary/docker-compose.yml", std::string("\x7f"
                                                          "ELF\x02\x01\x01\0\0\0\xff\xfe",
                                                          14));
  // Two YAML documents in one file; neither service a nor service b appears among the services.
  write_file(p / "multi/compose.yaml", "services:\n  a: {image: a}\n---\nservices:\n  b: {image: b}\n");
  // One line of about five million characters that holds a URL.
  write_file(p / "long/app.js", "const u = \"https://x.example.com/" + std::string(5'000'000, 'q') + "\";\n");
  write_file(p / "ok/compose.yml", "services:\n  ok:\n    image: fine\n");
  auto r = scan(p, dir / "out");
  ASSERT_EQ(r.code, 0) << r.err;
  // Only ok/compose.yml contributes a service; each hostile compose file is dropped and the scan
  // still exits 0.
  EXPECT_EQ(rows(load(dir / "out/services.json")["services"], {"name", "source"}), (Rows{"ok|ok/compose.yml"}));
  Json endpoints = load(dir / "out/external-endpoints.json")["external_endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  // The long line still gives its one endpoint, with the context cut to 240 characters.
  EXPECT_EQ(endpoints[0]["context"].get<std::string>().size(), 240u);
}

// Every real compose and example env file of the corpus, under its original
// base name, in one project: the scan finishes and records what it found.
TEST(ScanInventory, WholeCorpusScansWithoutACrash) {
  TempDir dir;
  fs::path p = dir / "proj";
  int copied = 0;
  for (const char* folder : {"compose", "env-examples"}) {
    for (const auto& entry : fs::directory_iterator(corpus_dir() / folder)) {
      std::string name = entry.path().filename().string();
      // owner__repo[@commit]__path__with__slashes: the last component is the base name.
      std::string base = name.substr(name.rfind("__") + 2);
      // A name ending in "__" leaves nothing after it, and then the whole name is used.
      if (base.empty()) base = name;
      // A numbered directory per file keeps equal base names from overwriting each other.
      fs::path target = p / folder / std::to_string(copied++) / base;
      fs::create_directories(target.parent_path());
      fs::copy_file(entry.path(), target);
    }
  }
  // Guards against a missing or nearly empty corpus, which would make the checks below pass
  // trivially.
  ASSERT_GT(copied, 100);
  auto r = scan(p, dir / "out");
  ASSERT_EQ(r.code, 0) << r.err;
  Json summary = load(dir / "out/scan-summary.json");
  // Lower bounds only, so the test holds as the corpus grows while still showing that each kind of
  // record is found.
  EXPECT_GT(summary["counts"]["services"].get<int>(), 100);
  EXPECT_GT(summary["counts"]["ports"].get<int>(), 50);
  EXPECT_GT(summary["counts"]["environment_variables"].get<int>(), 500);
  EXPECT_GT(summary["counts"]["external_endpoints"].get<int>(), 20);
  EXPECT_FALSE(summary["compose_env_files"].empty());
}

}  // namespace scan_inventory_test
