// `talvor evidence`, `export` and `zip` end to end: packs made by `talvor
// pack` from a fixture project, and hand-made packs for the edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/json.hpp"
#include "pack/precompress.hpp"
#include "support/packs.hpp"
#include "support/poppler.hpp"
#include "support/support.hpp"

namespace evidence_test {

using Json = nlohmann::json;
using namespace talvor::test;

namespace {

std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Members of an archive as python's zipfile reads them: one JSON object per
// member with name, compression method, unix mode and date_time, plus the
// result of testzip (null when every CRC matches).
Json zip_members(const fs::path& archive) {
  static const fs::path script = source_dir() / "tests" / "support" / "zip_members.py";
  std::string out = capture("python3 " + shell_quoted(script) + " " + shell_quoted(archive));
  return out.empty() ? Json() : Json::parse(out);
}

std::vector<std::string> member_names(const Json& listing) {
  std::vector<std::string> names;
  for (const auto& m : listing["members"]) names.push_back(m["name"]);
  return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `talvor pack` on a small compose project, with grype reporting real
// findings from the corpus. Returns the pack directory.
fs::path make_pack(const TempDir& dir, const std::string& product = "Shop & <Co>") {
  write_file(dir / "proj/docker-compose.yml",
             "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n    environment:\n"
             "      API_TOKEN: x\n  api:\n    build: ./api\n");
  write_file(dir / "proj/.env.example", "DATABASE_URL=\nSECRET_KEY=\n");
  write_file(dir / "proj/app.py", "import os\nURL = 'https://api.stripe.com/v1'\nos.environ['SECRET_KEY']\n");
  RunOptions options;
  options.env["FAKE_GRYPE_REPORT"] =
      (corpus_dir() / "grype/anchore__grype__grype__presenter__json__testdata__snapshot__TestJsonDirsPresenter.golden")
          .string();
  return pack_project(dir / "proj", dir / "out", product, "1.0", options);
}

// The artefact names of the HTML appendix table.
std::vector<std::string> html_artefacts(const std::string& html) {
  std::vector<std::string> out;
  auto at = html.find("<h2>Generated Artefacts Appendix</h2>");
  if (at == std::string::npos) return out;
  for (at = html.find("<td>", at); at != std::string::npos; at = html.find("<td>", at)) {
    auto end = html.find("</td>", at);
    out.push_back(html.substr(at + 4, end - at - 4));
    at = end;
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(EvidenceCommand, WritesBothDocumentsFromAToolMadePack) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  auto r = run_talvor({"evidence", pack.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "HTML evidence pack: " + (pack / "evidence-pack.html").string() +
                       "\nMarkdown evidence pack: " + (pack / "evidence-pack.md").string() + "\n");
  EXPECT_EQ(r.err, "");

  std::string html = read_file(pack / "evidence-pack.html");
  std::string md = read_file(pack / "evidence-pack.md");
  EXPECT_TRUE(contains(html, "<h1>Shop &amp; &lt;Co&gt; 1.0</h1>"));
  EXPECT_TRUE(contains(html, "<td>web</td><td>nginx:1.25</td><td></td><td>8080:80</td>"));
  EXPECT_TRUE(contains(html, "<td>api</td><td>local build</td><td>./api</td><td></td>"));
  // The keycloak report holds critical findings.
  EXPECT_TRUE(contains(html, R"(<span class="status critical">High attention</span>)"));
  EXPECT_TRUE(contains(html, R"(<td><span class="badge critical">CRITICAL</span></td>)"));
  // Markdown renderers run tags: the pack's text shows its "<" escaped.
  EXPECT_TRUE(md.starts_with("# Talvor Evidence Pack: Shop & &lt;Co> 1.0\n"));
  EXPECT_TRUE(contains(md, "- Risk posture: High attention."));

  // The HTML lists the pack before this run's documents exist, the Markdown after the HTML.
  auto first = html_artefacts(html);
  EXPECT_TRUE(has(first, "checksums.json") && has(first, "checksums.md") && has(first, "sbom/sbom-summary.json"));
  EXPECT_FALSE(has(first, "evidence-pack.html") || has(first, "evidence-pack.md"));
  EXPECT_TRUE(contains(md, "- `evidence-pack.html`\n"));
  EXPECT_FALSE(contains(md, "- `evidence-pack.md`\n"));

  ASSERT_EQ(run_talvor({"evidence", pack.string()}).code, 0);
  auto second = html_artefacts(read_file(pack / "evidence-pack.html"));
  EXPECT_TRUE(has(second, "evidence-pack.html") && has(second, "evidence-pack.md"));
  EXPECT_TRUE(contains(read_file(pack / "evidence-pack.md"), "- `evidence-pack.md`\n"));
  // Documents are outside the checksum manifest, which the command refreshed.
  auto verify = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(verify.code, 0) << verify.out;
}

TEST(EvidenceCommand, BadPacksFailWithOneLineAndWriteNoDocuments) {
  struct Case {
    const char* file;
    const char* content;
    const char* error;  // start of the message after "Error: "
  };
  const std::vector<Case> cases = {
      {"scan-summary.json", "{\"counts\": {", "parse error"},
      {"services.json", R"({"services": null})", "Unexpected content in services.json: 'services' must be a list"},
      {"ports.json", R"([{"service": "a"}])", "Unexpected content in ports.json: its content must be an object"},
      {"security/vulnerability-summary.json", R"({"vulnerability_counts": []})",
       "Unexpected content in security/vulnerability-summary.json: 'vulnerability_counts' must be an object"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "release-manifest.json", "{}");
    write_file(dir / c.file, c.content);
    auto r = run_talvor({"evidence", dir.path().string()});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("Error: ") + c.error)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(fs::exists(dir / "checksums.json"));  // refreshed before reading
    EXPECT_FALSE(fs::exists(dir / "evidence-pack.html") || fs::exists(dir / "evidence-pack.md"));
  }

  TempDir dir;
  write_file(dir / "services.json", "{}");
  auto r = run_talvor({"evidence", (dir / ".").string() + "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Not a Talvor release pack: " + fs::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "checksums.json"));
}

namespace {

// A hand-made pack whose lists hold `n` entries each (the findings list at
// most 20, of `findings` counted), plus `files` small files beside its six
// documents for the checksum list.
fs::path write_listing_pack(const fs::path& pack, int n, int findings_total, int files) {
  Json env = Json::array(), endpoints = Json::array(), excluded = Json::array(), components = Json::array(),
       findings = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    env.push_back({{"name", "VAR_" + k}, {"source", "env_file"}, {"file", ".env.example"}});
    endpoints.push_back({{"term", "http"}, {"file", "app.py"}, {"line", i + 1}, {"context", "get(" + k + ")"}});
    excluded.push_back({{"path", "secrets/" + k}, {"source", "default_sensitive_exclude"}, {"pattern", "secrets/**"}});
    components.push_back({{"name", "component-" + k}, {"version", "1.0"}});
    if (i < 20) findings.push_back({{"severity", "low"}, {"vulnerability_id", "CVE-" + k}, {"package_name", "p"}});
  }
  auto json = [&](const std::string& rel, const Json& value) { write_file(pack / rel, value.dump()); };
  json("release-manifest.json", {{"product", "Shop"}, {"version", "1.0"}});
  json("environment-variables.json", {{"environment_variables", env}});
  json("external-endpoints.json", {{"external_endpoints", endpoints}});
  json("excluded-files.json", {{"excluded_files", excluded}});
  json("sbom/sbom-summary.json", {{"status", "ok"}, {"components", components}});
  json("security/vulnerability-summary.json",
       {{"status", "ok"}, {"total_vulnerabilities", findings_total}, {"top_20_findings", findings}});
  for (int i = 0; i < files; ++i) write_file(pack / ("files/f" + std::to_string(i)), "x");
  return pack;
}

}  // namespace

// Every table cut at its row limit ends with one line naming how many rows
// it shows and the pack document that holds them all; a table that shows
// every row, even at exactly its limit, has none.
TEST(EvidenceCommand, TablesCutAtTheirLimitSaySoAndNameTheFullList) {
  struct Case {
    int n, findings, files;
    std::vector<std::string> html, markdown;  // the notes, in document order
  };
  const std::vector<Case> cases = {
      {170,
       170,
       45,
       {"160 of 170 shown; the full list is in <code>environment-variables.json</code>",
        "80 of 170 shown; the full list is in <code>excluded-files.json</code>",
        "160 of 170 shown; the full list is in <code>external-endpoints.json</code>",
        "24 of 170 shown; the full list is in <code>sbom/sbom-summary.json</code>",
        "20 of 170 shown; the full list is in <code>security/vulnerability-summary.json</code>",
        "40 of 51 shown; the full list is in <code>checksums.json</code>"},
       {"20 of 170 shown; the full list is in `security/vulnerability-summary.json`",
        "80 of 170 shown; the full list is in `excluded-files.json`",
        "40 of 51 shown; the full list is in `checksums.json`"}},
      // At their limits: 24 components, 20 findings, 6 + 34 = 40 checksummed files.
      {24, 20, 34, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path pack = write_listing_pack(dir / "pack", c.n, c.findings, c.files);
    auto r = run_talvor({"evidence", pack.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string html = read_file(pack / "evidence-pack.html");
    const std::string md = read_file(pack / "evidence-pack.md");
    std::size_t at = 0;
    for (const auto& note : c.html) {
      // Right after the table's box, as a muted paragraph.
      std::size_t found = html.find("</table></div>\n<p class=\"muted\">" + note + "</p>\n", at);
      EXPECT_NE(found, std::string::npos) << note;
      at = found == std::string::npos ? at : found + 1;
    }
    EXPECT_EQ(count_of(html, " shown; the full list is in "), c.html.size());
    at = 0;
    for (const auto& note : c.markdown) {
      // After the list's last item and a blank line, so it is no part of the item.
      std::size_t found = md.find("\n\n" + note + "\n\n## ", at);
      EXPECT_NE(found, std::string::npos) << note;
      if (found != std::string::npos) {
        EXPECT_EQ(md.substr(md.rfind('\n', found - 1) + 1, 2), "- ") << note;
        at = found + 1;
      }
    }
    EXPECT_EQ(count_of(md, " shown; the full list is in "), c.markdown.size());
  }
}

TEST(ExportCommand, FormatsAreCaseInsensitiveAndUnknownOnesFailBeforeWriting) {
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop");
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"MD", "evidence-pack.md"}, {"markdown", "evidence-pack.md"}, {"Html", "evidence-pack.html"}};
  for (const auto& [format, file] : formats) {
    auto r = run_talvor({"export", pack.string(), "-f", format});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Exported evidence pack: " + (pack / file).string() + "\n");
  }

  fs::remove(pack / "evidence-pack.html");
  fs::remove(pack / "evidence-pack.md");
  fs::remove(pack / "checksums.md");
  for (const char* format : {"docx", " pdf", ""}) {
    auto r = run_talvor({"export", pack.string(), "--format", format});
    EXPECT_EQ(r.code, 1) << format;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Supported formats are html, markdown, pdf, sarif and junit.\n");
    EXPECT_FALSE(fs::exists(pack / "evidence-pack.html") || fs::exists(pack / "evidence-pack.md") ||
                 fs::exists(pack / "checksums.md"));
  }
  // The format is the first thing checked, before the pack itself.
  auto r = run_talvor({"export", (dir / "nope").string(), "-f", "docx"});
  EXPECT_EQ(r.err, "Error: Supported formats are html, markdown, pdf, sarif and junit.\n");

  auto pdf = run_talvor({"export", pack.string(), "-f", "PdF"});
  ASSERT_EQ(pdf.code, 0) << pdf.err;
  EXPECT_EQ(pdf.out, "Exported evidence pack: " + (pack / "evidence-pack.pdf").string() + "\n");
  EXPECT_TRUE(read_file(pack / "evidence-pack.pdf").starts_with("%PDF"));
}

TEST(ZipCommand, ArchivesThePackInWalkOrderWithDeflateTimesAndModes) {
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop");
  write_file(pack / "a-b.json", "{}");
  write_file(pack / "a/b.json", std::string(5000, 'x'));
  // Spans several of the reads that feed the archive, and ends inside one.
  std::string big;
  for (unsigned v = 1; big.size() < 700'000; v = v * 1103515245u + 12345u) big.push_back(static_cast<char>(v >> 16));
  write_file(pack / "big.bin", big);
  // Above the size that is deflated ahead: streamed through libzip instead.
  std::string huge;
  while (huge.size() <= talvor::pack::kPrecompressMax) huge += big;
  write_file(pack / "huge.bin", huge);
  write_file(pack / ".hidden/secret.txt", "h");
  write_file(pack / "private.txt", "p");
  fs::permissions(pack / "private.txt", fs::perms(0600));
  // 2001-02-03 04:05:06 UTC; zip times are local, so the test compares against localtime.
  std::time_t stamp = 981173106;
  fs::last_write_time(pack / "a-b.json",
                      fs::file_time_type::clock::now() +
                          std::chrono::duration_cast<fs::file_time_type::duration>(
                              std::chrono::system_clock::from_time_t(stamp) - std::chrono::system_clock::now()));
  // A pack may come from someone else: a linked file is not archived, a
  // linked directory not entered.
  write_file(dir / "outside/linked.txt", "l");
  fs::create_symlink(dir / "outside/linked.txt", pack / "link.txt");
  fs::create_directory_symlink(dir / "outside", pack / "linkdir");
  write_file(pack / "release-pack.zip", "an old archive");

  auto r = run_talvor({"zip", pack.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path archive = pack / "release-pack.zip";
  EXPECT_EQ(r.out, "ZIP created: " + archive.string() + "\n");
  EXPECT_EQ(capture("unzip -tq " + shell_quoted(archive) + " >/dev/null 2>&1 && echo ok"), "ok\n");
  for (const char* member : {"big.bin", "huge.bin", "a/b.json", "private.txt"}) {
    EXPECT_EQ(capture("unzip -p " + shell_quoted(archive) + " " + member + " | cmp - " + shell_quoted(pack / member) +
                      " && echo same"),
              "same\n")
        << member;
  }

  Json listing = zip_members(archive);
  ASSERT_TRUE(listing.is_object());
  EXPECT_TRUE(listing["bad"].is_null());
  auto names = member_names(listing);
  EXPECT_FALSE(has(names, "release-pack.zip"));
  EXPECT_FALSE(has(names, "linkdir/linked.txt"));
  EXPECT_FALSE(has(names, "link.txt"));
  EXPECT_TRUE(has(names, "checksums.json") && has(names, "sbom/sbom-summary.json"));
  EXPECT_EQ(names.front(), ".hidden/secret.txt");
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("a/b.json"), pos("a-b.json"));  // component a sorts before a-b.json
  EXPECT_LT(pos("README.md"), pos("a/b.json"));
  EXPECT_LT(pos("release-manifest.json"), pos("sbom/sbom-summary.json"));
  std::tm local{};
  localtime_r(&stamp, &local);
  for (const auto& m : listing["members"]) {
    EXPECT_EQ(m["method"], 8) << m["name"];  // deflate, also for tiny files
    if (m["name"] == "private.txt") {
      EXPECT_EQ(m["mode"], 0600);
    }
    if (m["name"] == "README.md") {
      EXPECT_EQ(m["mode"], 0644);
    }
    if (m["name"] == "a-b.json") {
      EXPECT_EQ(m["date"], Json::array({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec}));
    }
  }
  // Zipping again: the first archive is deleted first, never archived.
  ASSERT_EQ(run_talvor({"zip", pack.string()}).code, 0);
  EXPECT_EQ(member_names(zip_members(archive)), names);
}

TEST(ZipCommand, OutputInsideThePackIsLeftOutOfItsOwnArchive) {
  TempDir dir;
  write_file(dir / "pack/data.json", "{}");  // no manifest needed
  RunOptions in_dir{.cwd = dir.path()};
  auto r = run_talvor({"zip", "pack", "-o", "pack//other.zip"}, in_dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ZIP created: pack//other.zip\n");
  EXPECT_EQ(member_names(zip_members(dir / "pack/other.zip")),
            (std::vector<std::string>{"checksums.json", "checksums.md", "data.json"}));
  ASSERT_EQ(run_talvor({"zip", "pack"}, in_dir).code, 0);
  EXPECT_EQ(member_names(zip_members(dir / "pack/release-pack.zip")),
            (std::vector<std::string>{"checksums.json", "checksums.md", "data.json", "other.zip"}));
}

TEST(ZipCommand, FailuresLeaveNoArchive) {
  TempDir dir;
  write_file(dir / "pack/data.json", "{}");
  fs::create_directory(dir / "pack/taken.zip");
  struct Case {
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir / "missing/x.zip").string(), "its directory does not exist"},
      {(dir / "pack/taken.zip").string(), "it is a directory"},
      {"/proc/talvor-test.zip", "Cannot write ZIP archive /proc/talvor-test.zip: "},
  };
  for (const auto& c : cases) {
    auto r = run_talvor({"zip", (dir / "pack").string(), "-o", c.output});
    EXPECT_EQ(r.code, 1) << c.output;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ") && contains(r.err, c.error)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_directory(dir / "pack/taken.zip") && fs::is_empty(dir / "pack/taken.zip"));
  for (const auto& entry : fs::directory_iterator(dir / "pack")) {
    EXPECT_FALSE(entry.path().filename().string().find("zip.") != std::string::npos) << entry.path();
  }

  // A member whose bytes do not match its stat (as if written meanwhile):
  // files under /proc claim zero bytes and then have some. A link to one is
  // left out of the archive, so the file is bound in its place, in a
  // private mount namespace that ends with the run.
  fs::create_symlink("/proc/self/stat", dir / "pack/zz-link");
  ASSERT_EQ(run_talvor({"zip", (dir / "pack").string()}).code, 0);
  EXPECT_FALSE(has(member_names(zip_members(dir / "pack/release-pack.zip")), "zz-link"));
  fs::remove(dir / "pack/zz-link");
  fs::remove(dir / "pack/release-pack.zip");
  write_file(dir / "pack/zz-changing", "");
  std::string changing = capture(
      "unshare -m --propagation private sh -c 'mount --bind /proc/1/stat \"$1\" || exit 200; "
      "exec \"$2\" zip \"$3\"' sh " +
      shell_quoted(dir / "pack/zz-changing") + " " + shell_quoted(TALVOR_BINARY) + " " + shell_quoted(dir / "pack") +
      " 2>&1; echo \"rc=$?\"");
  if (contains(changing, "rc=200") || contains(changing, "unshare failed")) {
    GTEST_SKIP() << "no bind mounts here: " << changing;
  }
  EXPECT_EQ(changing, "Error: Cannot write ZIP archive " + (dir / "pack/release-pack.zip").string() +
                          ": zz-changing: it changed while it was being archived\nrc=1\n");
  EXPECT_FALSE(fs::exists(dir / "pack/release-pack.zip"));
  for (const auto& entry : fs::directory_iterator(dir / "pack")) {
    EXPECT_FALSE(entry.path().filename().string().find("zip.") != std::string::npos) << entry.path();
  }

  auto missing = run_talvor({"zip", (dir / "nope").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "Error: Pack path must be an existing directory: " + fs::weakly_canonical(dir / "nope").string() + "\n");
}

// The page in headless Chromium, inside an iframe of the width to check (a
// browser window is never narrower than 500 px): a test-only copy of the
// page with a script that reports whether the page scrolls sideways and
// whether any table scrolls inside its own box.
struct PageLayout {
  int page_width = -1, client_width = -1;  // scrollWidth and clientWidth of the page
  int scrolling_tables = -1;               // tables wider than their box
  std::string dom;
};

std::string chromium(const TempDir& dir, const std::string& args) {
  return capture(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      shell_quoted(dir / "profile") + " " + args + " 2>/dev/null");
}

// A window wide enough for a frame of `width`: narrower ones are drawn at
// 500 px and scaled down.
int window_width(int width) { return std::max(width + 20, 500); }

// An iframe of `width` holding `page`, and the script that measures it.
std::string framed(const std::string& page, int width, int height) {
  std::string escaped;
  for (char c : page) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped += c;
    }
  }
  return "<!doctype html><html><head><style>body{margin:0}iframe{border:0;display:block}</style></head><body>"
         "<iframe id=\"page\" width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" srcdoc=\"" + escaped +
         "\"></iframe><script>document.getElementById('page').addEventListener('load', () => {"
         "const doc = document.getElementById('page').contentDocument;"
         "const root = doc.documentElement;"
         "const boxes = [...doc.querySelectorAll('.table-scroll')].filter(b => b.scrollWidth > b.clientWidth);"
         "const out = document.createElement('pre'); out.id = 'layout';"
         "out.textContent = root.scrollWidth + ' ' + root.clientWidth + ' ' + boxes.length;"
         "document.body.appendChild(out);});</script></body></html>\n";
}

PageLayout measure(const TempDir& dir, const std::string& page, int width, const std::string& name) {
  write_file(dir / (name + ".html"), framed(page, width, 2000));
  PageLayout layout;
  layout.dom = chromium(dir, "--window-size=" + std::to_string(window_width(width)) + ",2000 --dump-dom " +
                                 shell_quoted("file://" + (dir / (name + ".html")).string()));
  auto at = layout.dom.find("<pre id=\"layout\">");
  if (at != std::string::npos) {
    std::sscanf(layout.dom.c_str() + at + 17, "%d %d %d", &layout.page_width, &layout.client_width,
                &layout.scrolling_tables);
  }
  return layout;
}

// Width and height from a PNG header.
std::pair<int, int> png_size(const fs::path& png) {
  std::string bytes = read_file(png);
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return {-1, -1};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

TEST(EvidencePage, RendersInChromium) {
  ASSERT_FALSE(capture("command -v chromium").empty())
      << "chromium is not installed: run scripts/install-deps.sh --test";
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop <&> Co");
  ASSERT_EQ(run_talvor({"evidence", pack.string()}).code, 0);
  std::string dom = chromium(dir, "--dump-dom " + shell_quoted("file://" + (pack / "evidence-pack.html").string()));
  EXPECT_TRUE(contains(dom, "<h1>Shop &lt;&amp;&gt; Co 1.0</h1>")) << dom.substr(0, 2000);
  EXPECT_TRUE(contains(dom, "<h2>Generated Artefacts Appendix</h2>"));
}

// At a phone's width nothing runs off the page: tables too wide for it (the
// digests, the findings) scroll inside their own box, whole. Checked at
// 1280 and 420 px, with screenshots of both (kept in TALVOR_SCREENSHOT_DIR
// when that is set).
TEST(EvidencePage, NothingRunsOffTheSideAt420And1280Pixels) {
  ASSERT_FALSE(capture("command -v chromium").empty())
      << "chromium is not installed: run scripts/install-deps.sh --test";
  TempDir dir;
  fs::path pack = make_pack(dir, "Shop");
  ASSERT_EQ(run_talvor({"evidence", pack.string()}).code, 0);
  const std::string page = read_file(pack / "evidence-pack.html");
  for (int width : {420, 1280}) {
    const std::string name = "page-" + std::to_string(width);
    PageLayout layout = measure(dir, page, width, name);
    ASSERT_GT(layout.client_width, 0) << layout.dom.substr(0, 2000);
    EXPECT_EQ(layout.page_width, layout.client_width) << width << " px: the page scrolls sideways";
    if (width == 420) {
      EXPECT_GE(layout.scrolling_tables, 2);  // the checksums and the findings at least
    }
    // The same frame, tall enough for the whole page, as a picture.
    write_file(dir / (name + "-shot.html"), framed(page, width, 9000));
    chromium(dir, "--window-size=" + std::to_string(window_width(width)) +
                      ",9000 --screenshot=" + shell_quoted((dir / (name + ".png")).string()) + " " +
                      shell_quoted("file://" + (dir / (name + "-shot.html")).string()));
    EXPECT_EQ(png_size(dir / (name + ".png")), std::make_pair(window_width(width), 9000));
    if (const char* keep = std::getenv("TALVOR_SCREENSHOT_DIR")) {
      fs::copy_file(dir / (name + ".png"), fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
    }
  }
  // The measure sees a page that does run off the side.
  std::string wide = page;
  wide.insert(wide.find("</main>"), "<div style=\"width: 900px\">x</div>");
  PageLayout control = measure(dir, wide, 420, "control");
  EXPECT_GT(control.page_width, control.client_width + 400);
}

}  // namespace

}  // namespace evidence_test
