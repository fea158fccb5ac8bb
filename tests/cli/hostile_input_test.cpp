// Project and pack text that tries to become something else in what others
// read: Markdown read by a CommonMark parser (cmark), and pack documents too
// large to read that must be refused before anything hashes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/bounded_run.hpp"
#include "support/support.hpp"

namespace hostile_input_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

// A Markdown document as cmark parses it: how many links, images and raw
// HTML nodes it holds, and the literal text of every code span.
struct MarkdownTree {
  int links = 0, images = 0, html = 0;
  std::vector<std::string> code;
};

MarkdownTree commonmark_tree(const fs::path& md) {
  const std::string script =
      "import json, sys, xml.etree.ElementTree as ET\n"
      "ns = '{http://commonmark.org/xml/1.0}'\n"
      "root = ET.fromstring(sys.stdin.read())\n"
      "count = lambda tag: len(root.findall('.//' + ns + tag))\n"
      "print(json.dumps({'links': count('link'), 'images': count('image'),\n"
      "  'html': count('html_inline') + count('html_block'),\n"
      "  'code': [c.text or '' for c in root.iter(ns + 'code')]}))\n";
  auto r = run_bash("cmark --to xml " + bash_quoted(md.string()) + " | python3 -c " + bash_quoted(script));
  EXPECT_EQ(r.code, 0) << r.out;
  MarkdownTree tree;
  if (r.code != 0) return tree;
  Json j = Json::parse(r.out);
  tree.links = j["links"];
  tree.images = j["images"];
  tree.html = j["html"];
  tree.code = j["code"].get<std::vector<std::string>>();
  return tree;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Backticks in names cannot close their code span early, and an endpoint's
// context shows as code: no link or image of the project becomes live, in
// the pack README, the release diff or the evidence document.
TEST(HostileMarkdown, CodeSpansHoldBackticksAndEndpointContextsStayInert) {
  ASSERT_EQ(::access("/usr/bin/cmark", X_OK), 0) << "cmark is not installed (scripts/install-deps.sh)";
  TempDir dir;
  write_file(dir / "proj/docker-compose.yml",
             "services:\n  \"we`b\":\n    image: nginx:1.25\n  \"``edge\":\n    image: redis:7\n");
  write_file(dir / "proj/app.js", "const a = 1;\n");
  auto pack_of = [&](const char* version) {
    Bounded r =
        run_bounded({"pack", (dir / "proj").string(), "-p", "Shop", "-v", version, "-o", (dir / "out").string()},
                    {.deadline_seconds = 60});
    EXPECT_EQ(r.code, 0) << r.describe();
    return dir / "out" / (std::string("release-pack-shop-") + version);
  };
  const fs::path a = pack_of("1");
  const std::string context =
      "CALLBACK = \"https://hooks.example.com/x\"; // [docs](https://evil.example/d) ![t](https://evil.example/t.png) "
      "``tick``";
  write_file(dir / "proj/app.js", "const a = 1;\n" + context + "\n");
  const fs::path b = pack_of("2");
  Json endpoints = Json::parse(read_file(b / "external-endpoints.json"))["external_endpoints"];
  ASSERT_FALSE(endpoints.empty());
  const std::string stored = endpoints[0]["context"];
  ASSERT_NE(stored.find("[docs](https://evil.example/d)"), std::string::npos) << stored;

  MarkdownTree readme = commonmark_tree(b / "README.md");
  EXPECT_EQ(readme.links, 0);
  EXPECT_EQ(readme.images, 0);
  EXPECT_EQ(readme.html, 0);
  for (const std::string& literal : {std::string("we`b"), std::string("``edge"), stored, std::string("app.js:2")}) {
    EXPECT_TRUE(holds(readme.code, literal)) << literal;
  }
  const std::string text = read_file(b / "README.md");
  EXPECT_NE(text.find("- ``we`b`` image=`nginx:1.25` build=`None`\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- ``` ``edge ``` image=`redis:7`"), std::string::npos) << text;

  Bounded diff = run_bounded({"diff", a.string(), b.string()}, {.deadline_seconds = 60});
  ASSERT_EQ(diff.code, 0) << diff.describe();
  MarkdownTree changes = commonmark_tree(b / "release-diff.md");
  EXPECT_EQ(changes.links, 0);
  EXPECT_EQ(changes.images, 0);
  EXPECT_EQ(changes.code.size(), 4u);  // the packs, the stamp and the one added endpoint

  ASSERT_EQ(run_bounded({"evidence", b.string()}, {.deadline_seconds = 60}).code, 0);
  for (const char* doc : {"evidence-pack.md", "excluded-files.md", "checksums.md"}) {
    MarkdownTree tree = commonmark_tree(b / doc);
    EXPECT_EQ(tree.links + tree.images + tree.html, 0) << doc;
  }
}

// A pack document far past the reader's limit, as a sparse file: refused
// by its size before the refresh check would hash it whole.
TEST(HostileMarkdown, GiantPackDocumentsAreRefusedBeforeHashing) {
  TempDir dir;
  write_file(dir / "proj/app.js", "const a = 1;\n");
  const fs::path out = dir / "out";
  for (const char* version : {"1", "2"}) {
    ASSERT_EQ(run_bounded({"pack", (dir / "proj").string(), "-p", "Shop", "-v", version, "-o", out.string()},
                          {.deadline_seconds = 60})
                  .code,
              0);
  }
  const fs::path a = out / "release-pack-shop-1", b = out / "release-pack-shop-2";
  const fs::path giant = b / "security/vulnerability-report.json";
  fs::remove(giant);
  {
    int fd = ::open(giant.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64ll << 30), 0);  // 64 GiB of holes: hashing it would take minutes
    ::close(fd);
  }
  const std::string message = "Error: Cannot read " + giant.string() + ": larger than 512 MiB\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"evidence", b.string()}, {"diff", a.string(), b.string()}}) {
    SCOPED_TRACE(args[0]);
    Bounded r = run_bounded(args, {.deadline_seconds = 30, .memory_limit = 1ull << 30});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_EQ(r.err, message);
  }
  EXPECT_FALSE(fs::exists(b / "evidence-pack.html"));
  EXPECT_FALSE(fs::exists(b / "release-diff.md"));
}

}  // namespace hostile_input_test
