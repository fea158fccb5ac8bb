// File collection: the wildcard rule, walk order, file classes and slugs.
#include "scanner/collect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "support/support.hpp"

namespace collect_test {

using namespace talvor;
using namespace talvor::test;

// Each case gives the expected answer for the whole text, not a substring. The cases fix these
// rules: `?` and bracket classes can match `/`. A `]` right after `[` or `[!` is a member of the
// class. An unclosed `[` matches itself. `^` is an ordinary member, so only `!` negates. A
// backslash is literal. A reversed range such as `z-a` matches nothing.
TEST(Wildcard, MatchesLikeShellPatternsWhereStarCrossesSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.pem", "certs/server.pem", true},
      {"*.pem", "a.pem.bak", false},
      {"?", "/", true},
      {"a?b", "a/b", true},
      {"[!a]x", "/x", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-c]", "b", true},
      {"[z-a]", "z", false},
      {"[", "[", true},
      {"a[b", "a[b", true},
      {"[^a]", "^", true},
      {"[^a]", "b", false},
      {"a\\*b", "a\\xb", true},
      {"[!]", "[!]", true},
      {"*", "", true},
      {"é?", "éé", true},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcd", false},
      // the fixed text before the first and after the last star
      {"a*b", "ab", true},
      {"a*b", "a", false},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"?*?", "x", false},
      {"?*?", "xy", true},
      {"a**b*", "ab", true},
      {"abc", "ab", false},
      {"abc", "abcd", false},
      {"*[!a]", "aaab", true},
      {"*[!a]", "aaaa", false},
      // `?` at the ends of a piece between stars only counts characters
      {"*??b??*", "ab", false},
      {"*??b??*", "aabaa", true},
      {"*?b?*c", "bxbc", false},
      {"*?b?*c", "xbxc", true},
      {"*???*", "ab", false},
      {"*a?a*", "aaa", true},
      {"*aab*", "aaab", true},
      {"*a[bc]a*", "xacab", true},
  };
  for (const auto& c : cases) {
    // The pattern comes first and the text second; the stream adds both to a failure message so
    // the failing case can be told apart.
    EXPECT_EQ(scanner::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// A pattern matches a path or anything below it, so `.env` catches `.env/inner.txt`. It is
// anchored at the root, so `config/.env` does not match. Slashes at either end are trimmed. A
// pattern of only slashes matches nothing. Spaces and ` # ` text stay part of the pattern.
TEST(ExclusionPatterns, TrimmedSlashesAndDirectoryForm) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {".env", ".env", true},
      {".env", "config/.env", false},
      {".env", ".env/inner.txt", true},
      {"secrets/**", "secrets/db/password.txt", true},
      {"secrets/**", "app/secrets/token.txt", false},
      {"**/fixtures", "a/fixtures/x.json", true},
      {"**/fixtures", "fixtures/x.json", false},
      {"docs", "docs/api/index.md", true},
      {"/generated/", "generated/a/b.ts", true},
      {"///", "anything", false},
      {" logs", "logs/app.txt", false},
      {"*.log # old", "x.log", false},
      {"*.log # old", "a/x.log # old", true},
  };
  for (const auto& c : cases) {
    auto hit = scanner::matched_ignore_pattern(c.path, {c.pattern});
    EXPECT_EQ(hit.has_value(), c.match) << c.pattern << " vs " << c.path;
    if (hit) {
      // The hit is the pattern as written, not trimmed: `/generated/` comes back with its slashes.
      EXPECT_EQ(*hit, c.pattern);
    }
  }
  // All three patterns could apply to `a.key`, but `*.txt` fails and `*.key` comes before `a.*`,
  // so `*.key` wins.
  EXPECT_EQ(scanner::matched_ignore_pattern("a.key", {"*.txt", "*.key", "a.*"}), "*.key");
}

// A group finds literal names, suffixes and prefixes through its tries and
// everything else one pattern at a time; either way the answer is the first
// pattern in list order that matches on its own.
TEST(ExclusionPatterns, GroupAnswersAsEachPatternAlone) {
  // The patterns mix literal names, prefixes, suffixes, several stars, a bracket class, an
  // unclosed `[`, slash-only and slash-wrapped forms, and non-ASCII text.
  const std::vector<std::string> patterns = {
      "src/d1?/f*.py", "docs",  "*.md",       "src/d0*",    "*/fixtures", "a/b",          "*",
      "x[yz]",         "/gen/", "*.tar.gz",   "build-7/**", "é*",         "*é",           "***",
      "a*b*c",         "??",    "*f00042.py", "src/d07",    "[",          "dir/**/*.log", "//",
  };
  // The paths include invalid UTF-8 bytes, and names that only occur below a matching directory
  // such as `a.md/b`.
  const std::vector<std::string> paths = {
      "src/d12/f1.py",
      "src/d07/f2.py",
      "docs/a.md",
      "a/fixtures/x",
      "fixtures/x",
      "a/b",
      "a/bc",
      "xy",
      "gen/x/y.ts",
      "y.tar.gz",
      "build-7/x",
      "ébc",
      "abé",
      "axbxc",
      "ab",
      "q/f00042.py",
      "[",
      "dir/x/y.log",
      "README",
      "src/d0",
      "a.md/b",
      "\xff\xfe.md",
      "zz/f00042.py/x",
      "x/src/d07",
  };
  // Every suffix of the list, so each pattern in turn is the first that matches.
  for (std::size_t from = 0; from < patterns.size(); ++from) {
    // This group starts at pattern `from` and runs to the end of the list.
    const std::vector<std::string> group(patterns.begin() + static_cast<std::ptrdiff_t>(from), patterns.end());
    for (const auto& path : paths) {
      std::optional<std::string> expected;
      for (const auto& p : group) {
        std::string_view trimmed = p;
        while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        if (!trimmed.empty() &&
            (scanner::wildcard_match(trimmed, path) || scanner::wildcard_match(std::string(trimmed) + "/**", path))) {
          expected = p;
          break;
        }
      }
      // Both sides are optionals, so "no pattern matches" must also agree.
      EXPECT_EQ(scanner::matched_ignore_pattern(path, group), expected) << path << " from pattern " << from;
    }
  }
}

// Components are compared one by one, and a shorter component that is a prefix sorts first. So
// `a/b.txt` sorts before `a-b.txt`, although plain string order puts `-` before `/`. Likewise
// `a/b/c` sorts before `a/b.txt`, because component `b` sorts before `b.txt`.
TEST(WalkOrder, ComponentsCompareBeforeCharacters) {
  std::vector<std::string> paths = {"a-b.txt",     "a/b.txt",           "README.md", "environment-variables.json",
                                    "sbom/x.json", "scan-summary.json", "a/b/c",     "a/b"};
  std::sort(paths.begin(), paths.end(), core::walk_less);
  std::vector<std::string> expected = {
      "README.md",        "a/b", "a/b/c", "a/b.txt", "a-b.txt", "environment-variables.json", "sbom/x.json",
      "scan-summary.json"};
  EXPECT_EQ(paths, expected);
}

// A link to a file is listed like a file. Links to directories are not entered. Uppercase `B.txt`
// sorts first by byte value.
TEST(WalkOrder, WalkFilesFollowsItWithoutEnteringLinkedDirectories) {
  TempDir dir;
  for (const char* f : {"a-b.txt", "a/b.txt", "B.txt", "a/z/y.txt"}) write_file(dir / f, "x");
  // `link-dir` would list the files of `a/` a second time if it were entered.
  std::filesystem::create_directory_symlink(dir / "a", dir / "link-dir");
  std::filesystem::create_symlink(dir / "B.txt", dir / "link-file");
  // `loop` points back at the root, so following it would never end.
  std::filesystem::create_directory_symlink(dir.path(), dir / "a" / "loop");
  std::vector<std::string> rels;
  for (const auto& e : core::walk_files(dir.path())) rels.push_back(e.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"B.txt", "a/b.txt", "a/z/y.txt", "a-b.txt", "link-file"}));
}

// A tree wide enough to be split among walkers and deeper than the
// descriptors a walker holds: the walk must still equal a plain recursive
// listing put in walk order.
TEST(WalkOrder, WideAndDeepTreesMatchARecursiveListing) {
  TempDir dir;
  // This builds 6×6×3 leaf directories, each holding one `x.txt`. Every middle one (c == 1) also
  // gets a `node_modules` that the prune must skip.
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      for (int c = 0; c < 3; ++c) {
        std::string d = "d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(c);
        write_file(dir / (d + "/x.txt"), "x");
        if (c == 1) write_file(dir / (d + "/node_modules/hidden.js"), "x");
      }
      // This adds 36 more files, `d<a>/e<b>.txt`, beside the leaf directories.
      write_file(dir / ("d" + std::to_string(a) + "/e" + std::to_string(b) + ".txt"), "x");
    }
  }
  std::string deep = "deep";
  // A 45-level chain goes deeper than the descriptors one walker keeps open.
  for (int level = 0; level < 45; ++level) deep += "/l" + std::to_string(level);
  write_file(dir / (deep + "/bottom.txt"), "x");
  // The link to a file is expected in the listing. The dangling link and the directory link are
  // not.
  std::filesystem::create_symlink(dir / (deep + "/bottom.txt"), dir / (deep + "/link-to-file"));
  std::filesystem::create_symlink(dir / "nowhere", dir / (deep + "/dangling"));
  std::filesystem::create_directory_symlink(dir / "d0", dir / (deep + "/linked-dir"));
  write_file(dir / (deep + "/node_modules/skipped.js"), "x");
  write_file(dir / (deep + "/zz.txt"), "x");

  // The prune skips any directory named `node_modules`; its first argument is ignored here.
  auto prune = [](std::string_view, std::string_view name) { return name == "node_modules"; };
  std::vector<std::string> expected;
  namespace fs = std::filesystem;
  // `is_directory` and `is_regular_file` follow links. So a directory link is caught and not
  // entered, a link to a file counts as a regular file, and a dangling link counts as neither.
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() && it->is_directory()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) expected.push_back(core::relative(it->path(), dir.path()));
  }
  // The iterator's order is unspecified, so the reference list is sorted into walk order before
  // comparing.
  std::sort(expected.begin(), expected.end(), core::walk_less);
  std::vector<std::string> rels;
  for (const auto& e : core::walk_files(dir.path(), prune)) {
    // Each entry's full path must be the root joined with its relative path.
    EXPECT_EQ(e.path, dir.path() / e.rel);
    rels.push_back(e.rel);
  }
  // 6·6·3 leaf files + 36 `e*.txt` + 3 deep entries (`bottom.txt`, `link-to-file`, `zz.txt`) =
  // 147.
  EXPECT_EQ(rels.size(), 6u * 6u * 3u + 36u + 3u);
  EXPECT_EQ(rels, expected);
}

// The hashing walk lists what the pack walk lists and hashes each wanted
// file where it finds it, also below the depth where walkers let go of
// descriptors; a link and a FIFO are neither listed nor read, only named
// as passed over.
TEST(WalkOrder, HashedWalkListsThePackWalkAndHashesWhatIsWanted) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Each `x.txt` holds its own directory name, so no two digests are alike and a file hashed in
  // the wrong place would be noticed.
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 4; ++b) {
      std::string d = "d" + std::to_string(a) + "/e" + std::to_string(b);
      write_file(dir / (d + "/x.txt"), d);
      write_file(dir / (d + "/y.bin"), "y");
    }
  }
  std::string deep = "deep";
  // At 40 levels deep, `bottom.txt` is hashed below the depth where walkers give up descriptors.
  for (int level = 0; level < 40; ++level) deep += "/l" + std::to_string(level);
  write_file(dir / (deep + "/bottom.txt"), "bottom");
  fs::create_symlink(dir / (deep + "/bottom.txt"), dir / (deep + "/link.txt"));
  // The FIFO ends in `.txt`, so `wanted` accepts it. Opening it for reading would block with no
  // writer, so the test only finishes if it is never read.
  ASSERT_EQ(::mkfifo((dir / "d0/fifo.txt").c_str(), 0600), 0);

  auto wanted = [](std::string_view rel) { return rel.ends_with(".txt"); };
  core::HashedWalk walk = core::walk_and_hash(dir.path(), wanted);
  std::vector<std::string> listed, expected;
  // The reference list is the pack walk with no prune.
  for (const auto& e : core::walk_files(dir.path(), {}, core::WalkKind::pack)) expected.push_back(e.rel);
  for (const auto& e : walk.files) listed.push_back(e.rel);
  EXPECT_EQ(listed, expected);
  // `hashed` runs parallel to `files`: entry i describes file i.
  ASSERT_EQ(walk.hashed.size(), walk.files.size());
  std::size_t hashed = 0;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const core::HashedFile& h = walk.hashed[i];
    EXPECT_EQ(h.present, wanted(walk.files[i].rel)) << walk.files[i].rel;
    if (!h.present) continue;
    ++hashed;
    // Each recorded digest is checked against an independent hash of the same file.
    core::FileDigest digest = core::sha256_file(walk.files[i].path);
    EXPECT_EQ(h.digest.sha256, digest.sha256) << walk.files[i].rel;
    EXPECT_EQ(h.info.size, digest.size);
  }
  // 32 `x.txt` files plus `bottom.txt` gives 33. The link and the FIFO are not listed, so they are
  // not counted.
  EXPECT_EQ(hashed, 8u * 4u + 1u);
  // What it passed over is named, for a signature that must not.
  EXPECT_EQ(walk.passed_over, (std::vector<std::string>{"d0/fifo.txt", deep + "/link.txt"}));
}

// A suffix starts at the last dot. A name whose only dot is at the start, or that ends in a dot,
// has none. `Install.MD` counts as a readme name and `readme.md` does not, though the latter is
// still a text candidate.
TEST(FileClasses, NameTests) {
  EXPECT_EQ(scanner::file_suffix("Api.csproj"), ".csproj");
  EXPECT_EQ(scanner::file_suffix(".env"), "");
  EXPECT_EQ(scanner::file_suffix(".env.example"), ".example");
  EXPECT_EQ(scanner::file_suffix("x."), "");
  EXPECT_TRUE(scanner::is_readme_name("Install.MD"));
  EXPECT_FALSE(scanner::is_readme_name("readme.md"));
  EXPECT_TRUE(scanner::is_text_candidate("readme.md"));
  EXPECT_TRUE(scanner::is_env_example_name("prod.env.example"));
  EXPECT_TRUE(scanner::is_package_file_name("App.csproj"));
  EXPECT_FALSE(scanner::is_package_file_name("Requirements.txt"));
  // These names are scanned as text but are not runtime text.
  for (const char* name : {"README", "go.mod", "yarn.lock", "requirements.txt", ".env.sample", "notes.md"}) {
    EXPECT_TRUE(scanner::is_text_candidate(name)) << name;
    EXPECT_FALSE(scanner::is_runtime_text(name)) << name;
  }
  for (const char* name : {"package.json", "pom.xml", "compose.yml", ".env.example", "main.go"}) {
    EXPECT_TRUE(scanner::is_runtime_text(name)) << name;
  }
  // `.env` itself and `Dockerfile` are not text candidates, unlike `.env.example` and
  // `.env.sample`.
  EXPECT_FALSE(scanner::is_text_candidate(".env"));
  EXPECT_FALSE(scanner::is_text_candidate("Dockerfile"));
}

// Letters are lowered, and digits, dots and underscores are kept. Any run of other characters,
// non-ASCII included, becomes one hyphen, and hyphens at either end are dropped. Example: `Café
// Menu` gives `caf`, then `é ` becomes one hyphen, then `menu`. An empty result becomes `release`.
TEST(Slug, Examples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"My Product", "my-product"},
               {"1.2.0 (beta)", "1.2.0-beta"},
               {"Café Menu", "caf-menu"},
               {"v1.0/rc", "v1.0-rc"},
               {"--x--", "x"},
               {"  ", "release"},
               {"", "release"},
               {"ÀB", "b"},
               {"Ünïcode_Ok", "n-code_ok"}};
  for (const auto& c : cases) EXPECT_EQ(core::slugify(c.in), c.out) << c.in;
}

// The byte order mark is kept, and CRLF and lone CR both become LF. Bytes that are not valid UTF-8
// are dropped, and so is the incomplete sequence at the end. A missing file or a directory reads
// as empty.
TEST(Text, ReadTextDropsInvalidBytesAndUnifiesLineEnds) {
  TempDir dir;
  write_file(dir / "t",
             "\xEF\xBB\xBF"
             "a\r\nb\rc\xff\xfe\n\xC3\xA9\xE2\x82");
  EXPECT_EQ(core::read_text(dir / "t"),
            "\xEF\xBB\xBF"
            "a\nb\nc\n\xC3\xA9");
  EXPECT_EQ(core::read_text(dir / "missing"), "");
  EXPECT_EQ(core::read_text(dir.path()), "");
}

TEST(Text, LineBoundariesAndTrim) {
  using V = std::vector<std::string_view>;
  // Form feed and vertical tab end lines just as newline does.
  EXPECT_EQ(core::split_lines("a\fb\vc"), (V{"a", "b", "c"}));
  // A final terminator adds no empty last line, but a blank line in the middle is kept.
  EXPECT_EQ(core::split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(core::split_lines("a\n\nb\xC2\x85"
                              "c\xE2\x80\xA8"
                              "d\x1c"),
            (V{"a", "", "b", "c", "d"}));
  EXPECT_TRUE(core::split_lines("").empty());
  // Unicode spaces and control characters are trimmed, but a byte order mark is not.
  EXPECT_EQ(core::trim("\xE3\x80\x80 \x1f x \xC2\xA0\t"), "x");
  EXPECT_EQ(core::trim("\xEF\xBB\xBFx "), "\xEF\xBB\xBFx");
  // The count is in code points: two of them here take three bytes.
  EXPECT_EQ(core::cut_code_points("éaé", 2), "éa");
}

TEST(Paths, PrintedNormalForm) {
  // A leading `./` is removed, and repeated and trailing slashes collapse. An inner `.` is
  // dropped, but `..` stays unresolved.
  EXPECT_EQ(core::display_path("./nope//"), "nope");
  EXPECT_EQ(core::display_path("a/./b/../c/"), "a/b/../c");
  EXPECT_EQ(core::display_path("/x//y/"), "/x/y");
  EXPECT_EQ(core::display_path("."), ".");
  EXPECT_EQ(core::relative("/r/a/b.txt", "/r"), "a/b.txt");
  // A trailing slash on the root does not change the result.
  EXPECT_EQ(core::relative("/r/a.txt", "/r/"), "a.txt");
}

}  // namespace collect_test
