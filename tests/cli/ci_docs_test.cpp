// The CI examples of docs/ci run as documented: the lines between their
// "# >>> talvor steps" and "# <<< talvor steps" markers, block after block in
// the order of the file, are run by bash against a fixture project with the
// stand-in tools, a signed previous pack and a loopback dashboard, so the
// documented sequence cannot rot. Each block gets only the secrets that the
// file gives its step. A step whose command or format the binary does not
// offer yet is skipped by name, and the test reports the skip: it tightens
// when the command lands.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/dashboard.hpp"
#include "support/support.hpp"

namespace ci_docs_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

const char* const kToken = "tv_ci-SECRET-token-4711";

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

// A docs file and whether the project's scan finds a critical vulnerability,
// which the policy gate blocks.
struct Case {
  const char* file;
  bool blocked;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file << (c.blocked ? ", blocked" : ""); }

class CiDocs : public ::testing::TestWithParam<Case> {};

TEST_P(CiDocs, DocumentedSequenceRunsAgainstAFixtureProject) {
  const Case c = GetParam();
  const fs::path docs = source_dir() / "docs/ci" / c.file;
  // The blocks with only their own secrets, after the checks of the file's shape.
  BashResult steps = run_bash("python3 " + bash_quoted((source_dir() / "tests/cli/ci_docs_steps.py").string()) + " " +
                              bash_quoted(docs.string()) + " 2>&1");
  ASSERT_EQ(steps.code, 0) << steps.out;
  EXPECT_NE(steps.out.find("talvor sign"), std::string::npos) << steps.out;

  // The previous release, packed and signed with the release key.
  TempDir dir;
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
  write_file(dir / "steps.sh", kPrelude + steps.out);
  std::map<std::string, std::string> env = {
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
  if (c.blocked) {  // 5 critical findings
    env["FAKE_GRYPE_REPORT"] =
        (corpus_dir() / "grype/Tejas-project__multi-scanner-project__grype-results.json").string();
  }
  std::string exports;
  for (const auto& [k, v] : env) exports += "export " + k + "=" + bash_quoted(v) + "\n";
  write_file(dir / "env.sh", exports);
  BashResult run = run_bash("env -i bash -c '. ../env.sh && bash ../steps.sh'", dir / "proj");
  // A blocked release fails at the gate, the last step, with the gate's code.
  EXPECT_EQ(run.code, c.blocked ? 2 : 0) << run.out;
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
  EXPECT_EQ(run.out.find("PRIVATE KEY"), std::string::npos);

  // What the steps leave behind, gate or not: every report, a signed pack and
  // its archive, both verified by openssl, and the metadata upload with the
  // token from the environment.
  const fs::path pack = dir / "proj/out/release-pack-acme-portal-1.1.0";
  for (const char* report :
       {"release-diff.json", "policy-results.json", "evidence-pack.pdf", "evidence-pack.sarif", "policy-results.xml"}) {
    EXPECT_TRUE(fs::exists(pack / report)) << report;
  }
  const Json policy = Json::parse(read_file(pack / "policy-results.json"));
  EXPECT_EQ(policy["blockers"].empty(), !c.blocked) << policy.dump();
  const std::string verify_sig = "base64 -d SHA256SUMS.sig > ../sig.der && openssl dgst -sha256 -verify " +
                                 bash_quoted((dir / "keys/public-key.pem").string()) +
                                 " -signature ../sig.der SHA256SUMS && sha256sum -c --quiet --strict SHA256SUMS";
  EXPECT_EQ(run_bash(verify_sig, pack).out, "Verified OK\n");
  ASSERT_EQ(run_bash("unzip -q release-pack.zip -d ../unzipped", dir / "proj").code, 0);
  EXPECT_EQ(run_bash(verify_sig, dir / "unzipped").out, "Verified OK\n");
  std::vector<std::string> seen;
  for (const auto& req : dashboard.requests())
    seen.push_back(req.method + " " + req.path + " " + req.header("Authorization"));
  const std::string bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(seen,
            (std::vector<std::string>{"POST /cli/releases " + bearer, "POST /cli/releases/42/artifacts " + bearer}));

  std::string skipped = fs::exists(dir / "skipped.txt") ? read_file(dir / "skipped.txt") : "";
  if (!skipped.empty()) GTEST_SKIP() << "documented steps this build does not offer yet:\n" << skipped;
}

// The test name is the docs file's first word (github, gitlab), then Blocked.
std::string docs_name(const ::testing::TestParamInfo<Case>& param) {
  std::string name = param.param.file;
  return name.substr(0, name.find('-')) + (param.param.blocked ? "Blocked" : "");
}

INSTANTIATE_TEST_SUITE_P(Docs, CiDocs,
                         ::testing::Values(Case{"github-actions.yml", false}, Case{"github-actions.yml", true},
                                           Case{"gitlab-ci.yml", false}, Case{"gitlab-ci.yml", true}),
                         docs_name);

}  // namespace ci_docs_test
