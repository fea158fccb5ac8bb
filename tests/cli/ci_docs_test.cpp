// The CI examples of docs/ci run as documented: the lines between their
// "# >>> talvor steps" and "# <<< talvor steps" markers are run by bash
// against a fixture project with the stand-in tools, a signed previous pack
// and a loopback dashboard, so the documented sequence cannot rot. A step
// whose command or format the binary does not offer yet is skipped by name,
// and the test reports the skip: it tightens when the command lands.
#ifdef TALVOR_HAVE_HTTPLIB
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "support/support.hpp"

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

const char* const kToken = "tv_ci-SECRET-token-4711";

// The dashboard endpoints that upload uses, recording what reached them.
class Dashboard {
 public:
  Dashboard() {
    server_.Get("/cli/token/verify", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"organisation_id": "org_1", "token_prefix": "tv_ci", "scopes": []})", "application/json");
    });
    server_.Post("/cli/releases", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Json payload = Json::parse(req.body);
      Json answer = {{"release", {{"id", 7}, {"version", payload["version"]}}},
                     {"product", {{"name", payload["product_name"]}}}};
      res.set_content(answer.dump(), "application/json");
    });
    server_.Post("/cli/releases/7/artifacts", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Json body = Json::parse(req.body);
      res.set_content(Json({{"filename", body["filename"]}, {"size_bytes", body["size_bytes"]}}).dump(),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Dashboard() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The marked lines of a docs file, without their common indentation.
std::string marked_steps(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  std::size_t indent = std::string::npos;
  bool inside = false;
  while (std::getline(in, line)) {
    std::size_t first = line.find_first_not_of(' ');
    std::string body = first == std::string::npos ? "" : line.substr(first);
    if (body.starts_with("# >>> talvor steps")) {
      inside = true;
      indent = first;
    } else if (body.starts_with("# <<< talvor steps")) {
      return out;
    } else if (inside) {
      out += (line.size() >= indent ? line.substr(indent) : body) + "\n";
    }
  }
  return inside ? "" : out;  // an unclosed block is no block
}

// bash run ahead of the steps: `talvor` runs the built binary unless the
// step names a command, option or format value that its help does not
// list; such a step is written to $SKIPPED and passes.
constexpr const char* kPrelude = R"sh(set -euo pipefail
talvor() {
  local help
  if ! help=$("$TALVOR_BIN" "$1" --help 2>&1); then
    echo "talvor $1 (no such command)" >> "$SKIPPED"; return 0
  fi
  local prev=""
  for word in "$@"; do
    if [[ "$word" == --* && "$word" != *=* ]] && ! grep -q -- "$word" <<<"$help"; then
      echo "talvor $1 $word (no such option)" >> "$SKIPPED"; return 0
    fi
    if [[ "$prev" == -f || "$prev" == --format ]] && ! grep -qw -- "$word" <<<"$help"; then
      echo "talvor $1 $prev $word (no such format)" >> "$SKIPPED"; return 0
    fi
    prev=$word
  done
  "$TALVOR_BIN" "$@"
}
)sh";

void make_project(const fs::path& root, const std::string& version) {
  write_file(root / "docker-compose.yml",
             "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n  api:\n    build: ./api\n");
  write_file(root / "api/Dockerfile", "FROM python:3.12\n");
  write_file(root / "app.py", "import os\nos.environ['DATABASE_URL']\nVERSION = '" + version + "'\n");
  write_file(root / "requirements.txt", "flask==3.0\n");
}

}  // namespace

class CiDocs : public ::testing::TestWithParam<const char*> {};

TEST_P(CiDocs, DocumentedSequenceRunsAgainstAFixtureProject) {
  const std::string docs = read_file(source_dir() / "docs/ci" / GetParam());
  const std::string steps = marked_steps(docs);
  ASSERT_FALSE(steps.empty()) << "no closed '# >>> talvor steps' block in " << GetParam();
  // The block lies inside a script of the YAML file, not in a comment.
  TempDir dir;
  write_file(dir / "docs.yml", docs);
  BashResult yaml =
      run_bash("python3 -c \"import sys, yaml; print(yaml.safe_dump(yaml.safe_load(open(sys.argv[1]))))\" " +
               bash_quoted((dir / "docs.yml").string()));
  ASSERT_EQ(yaml.code, 0) << yaml.out;
  EXPECT_NE(yaml.out.find("talvor sign"), std::string::npos) << yaml.out;

  // The previous release, packed and signed with the release key.
  make_project(dir / "proj", "1.0.0");
  auto r = run_talvor({"sign", "--generate-key", (dir / "keys").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run_talvor({"pack", (dir / "proj").string(), "-p", "Acme Portal", "-v", "1.0.0", "-o", (dir / "prev").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path previous = dir / "prev/release-pack-acme-portal-1.0.0";
  ASSERT_EQ(run_talvor({"sign", previous.string(), "--key", (dir / "keys/private-key.pem").string()}).code, 0);
  make_project(dir / "proj", "1.1.0");
  write_file(dir / "proj/worker/Dockerfile", "FROM alpine\n");

  Dashboard dashboard;
  write_file(dir / "steps.sh", kPrelude + steps);
  const std::map<std::string, std::string> env = {
      {"TALVOR_BIN", TALVOR_BINARY},
      {"SKIPPED", (dir / "skipped.txt").string()},
      {"PATH", fakebin_dir().string() + ":/usr/bin:/bin"},
      {"PRODUCT", "Acme Portal"},
      {"VERSION", "1.1.0"},
      {"PREVIOUS_PACK", previous.string()},
      {"TALVOR_PUBLIC_KEY", (dir / "keys/public-key.pem").string()},
      {"TALVOR_SIGNING_KEY", read_file(dir / "keys/private-key.pem")},
      {"TALVOR_TOKEN", kToken},
      {"TALVOR_API_URL", dashboard.url()},
      {"SOURCE_DATE_EPOCH", "1700000000"},
      {"GITHUB_ACTIONS", "true"},
      {"GITHUB_RUN_ID", "99"},
      {"GITLAB_CI", "true"},
      {"CI_PIPELINE_ID", "99"},
  };
  std::string exports;
  for (const auto& [k, v] : env) exports += "export " + k + "=" + bash_quoted(v) + "\n";
  write_file(dir / "env.sh", exports);
  BashResult run = run_bash("env -i bash -c '. ../env.sh && bash ../steps.sh'", dir / "proj");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
  EXPECT_EQ(run.out.find("PRIVATE KEY"), std::string::npos);

  // What the steps leave behind: a signed pack and its archive, both
  // verified by openssl, and the metadata upload with the token from the
  // environment.
  const fs::path pack = dir / "proj/out/release-pack-acme-portal-1.1.0";
  EXPECT_TRUE(fs::exists(pack / "release-diff.json"));
  EXPECT_TRUE(fs::exists(pack / "policy-results.json"));
  EXPECT_TRUE(fs::exists(pack / "evidence-pack.pdf"));
  const std::string verify_sig = "base64 -d SHA256SUMS.sig > ../sig.der && openssl dgst -sha256 -verify " +
                                 bash_quoted((dir / "keys/public-key.pem").string()) +
                                 " -signature ../sig.der SHA256SUMS && sha256sum -c --quiet --strict SHA256SUMS";
  EXPECT_EQ(run_bash(verify_sig, pack).out, "Verified OK\n");
  ASSERT_EQ(run_bash("unzip -q ../release-pack.zip -d ../unzipped", dir / "proj/out").code, 0);
  EXPECT_EQ(run_bash(verify_sig, dir / "proj/unzipped").out, "Verified OK\n");
  auto seen = dashboard.seen();
  const std::string bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(seen,
            (std::vector<std::string>{"POST /cli/releases " + bearer, "POST /cli/releases/7/artifacts " + bearer}));

  std::string skipped = fs::exists(dir / "skipped.txt") ? read_file(dir / "skipped.txt") : "";
  if (!skipped.empty()) GTEST_SKIP() << "documented steps this build does not offer yet:\n" << skipped;
}

// The test name is the docs file's first word: github, gitlab.
std::string docs_name(const ::testing::TestParamInfo<const char*>& param) {
  std::string name = param.param;
  return name.substr(0, name.find('-'));
}

INSTANTIATE_TEST_SUITE_P(Docs, CiDocs, ::testing::Values("github-actions.yml", "gitlab-ci.yml"), docs_name);

#endif  // TALVOR_HAVE_HTTPLIB
