// The PDF evidence document and the update diff PDF, read back with poppler.
#include "evidence/pdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "evidence/model.hpp"
#include "support/poppler.hpp"
#include "support/support.hpp"

namespace pdf_test {

using talvor::core::Json;
using namespace talvor::evidence;
using talvor::evidence::pdf::FRAME_WIDTH;
using talvor::evidence::pdf::MARGIN;
using talvor::evidence::pdf::MM;
using namespace talvor::test;

namespace {

// The pack as evidence and export open it, less their checks.
talvor::pack::Pack opened(const std::filesystem::path& path) {
  return talvor::pack::open_pack(path, talvor::pack::Purpose::verify);
}

std::string numbered(const std::string& prefix, int i) {
  std::string n = std::to_string(i);
  return prefix + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n;
}

void write_json(const fs::path& path, const Json& value) { write_file(path, talvor::core::json_document(value)); }

// A pack whose every table is longer than the document shows, with names
// from several scripts and markup characters in the product name.
void write_full_pack(const fs::path& pack, int files_in_pack = 3) {
  write_json(pack / "release-manifest.json",
             {{"product", "Acme & <Shop> \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
              {"version", "2.0"},
              {"scanner", "talvor-cli"},
              {"scanner_version", "0.1.0"}});
  write_json(
      pack / "scan-summary.json",
      {{"counts", {{"services", 2}, {"ports", 1}, {"environment_variables", 100}, {"external_endpoints", 100}}}});
  write_json(pack / "services.json", {{"services",
                                       {{{"name", "web \xE4\xB8\xAD"}, {"image", "nginx:1.25"}, {"ports", {"8080:80"}}},
                                        {{"name", "api"}, {"build_context", "./api"}, {"ports", Json::array()}}}}});
  write_json(pack / "ports.json",
             {{"ports", {{{"service", "web"}, {"mapping", "8080:80"}, {"source", "docker-compose.yml"}}}}});
  Json env = Json::array(), endpoints = Json::array(), excluded = Json::array(), components = Json::array(),
       checksums = Json::array(), findings = Json::array();
  for (int i = 0; i < 100; ++i) {
    env.push_back({{"name", numbered("ENV_VAR_", i)}, {"source", ".env.example"}, {"file", ".env.example"}});
    endpoints.push_back({{"term", "https"},
                         {"file", numbered("src/ep_", i) + ".py"},
                         {"line", i + 1},
                         {"context", i == 0 ? std::string(170, 'l') + std::string(70, 'i') : "requests.get(url)"}});
  }
  for (int i = 0; i < 70; ++i) {
    excluded.push_back({{"path", numbered("secrets/key_", i) + ".pem"}, {"source", "default"}, {"pattern", "*.pem"}});
  }
  for (int i = 0; i < 50; ++i) {
    components.push_back({{"name", numbered("component-", i)}, {"version", "1.0"}, {"ecosystem", "npm"}});
  }
  for (int i = 0; i < 35; ++i) {
    checksums.push_back({{"path", numbered("covered/file_", i) + ".json"},
                         {"category", "metadata"},
                         {"size_bytes", 10},
                         {"sha256", std::string(64, 'a')}});
  }
  for (int i = 0; i < 20; ++i) {
    findings.push_back({{"severity", "high"},
                        {"package_name", numbered("vulnpkg-", i)},
                        {"version", "1.0"},
                        {"vulnerability_id", numbered("CVE-2024-0", i)}});
    if (i == 0) findings.back()["fixed_version"] = Json::array();  // an empty list is no fix
  }
  write_json(pack / "environment-variables.json", {{"environment_variables", env}});
  write_json(pack / "external-endpoints.json", {{"external_endpoints", endpoints}});
  write_json(pack / "excluded-files.json", {{"excluded_files", excluded}});
  write_json(pack / "sbom/sbom-summary.json",
             {{"status", "generated"}, {"total_components", 50}, {"components", components}});
  write_json(pack / "security/vulnerability-summary.json", {{"status", "ok"},
                                                            {"total_vulnerabilities", 45},
                                                            {"vulnerability_counts", {{"high", 20}}},
                                                            {"top_20_findings", findings}});
  write_json(pack / "release-diff.json",
             {{"new_services", Json::array()},
              {"changed_components", {{"added", {"left-pad | 1.3.0 | npm"}}, {"removed", Json::array()}}}});
  write_json(pack / "checksums.json", {{"algorithm", "SHA-256"}, {"file_count", 35}, {"files", checksums}});
  for (int i = 3; i < files_in_pack; ++i) write_file(pack / (numbered("extra/artefact_", i) + ".txt"), "x");
}

// Writes the document of a pack and checks that poppler reads it cleanly.
std::string render(const fs::path& pack, const fs::path& out) {
  generate_pdf(evidence_view(opened(pack), pack_json(opened(pack))), out);
  std::string err;
  EXPECT_GE(pdf_pages(out, &err), 2);
  EXPECT_EQ(err, "");
  ToolResult text = pdf_text(out);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "");
  return text.out;
}

// How many of prefix000 .. prefix{n-1} appear in the text, checking that
// they form an unbroken run from the first.
int shown_run(const std::string& text, const std::string& prefix, int n) {
  int shown = 0;
  for (int i = 0; i < n; ++i) {
    if (text.find(numbered(prefix, i)) != std::string::npos) {
      EXPECT_EQ(shown, i) << prefix << i << " shown after a gap";
      ++shown;
    }
  }
  return shown;
}

}  // namespace

TEST(EvidencePdf, SectionsInOrderWithTheirRowLimits) {
  TempDir dir;
  write_full_pack(dir.path());
  std::string text = render(dir.path(), dir / "out/evidence-pack.pdf");

  const char* headings[] = {"Talvor Evidence Pack",
                            "Executive Summary",
                            "Risk Cards",
                            "What This Pack Proves",
                            "Approval Considerations",
                            "Services",
                            "Ports",
                            "Environment Variables",
                            "Scanner Exclusions",
                            "External Endpoints",
                            "SBOM Summary",
                            "Top Vulnerabilities",
                            "Changed Components",
                            "Integrity And Checksums",
                            "Install Guide",
                            "Rollback Guide",
                            "Known Limitations",
                            "Recommended Next Actions",
                            "Generated Artefacts Appendix"};
  std::size_t at = 0;
  text = "\n" + text;
  for (const char* h : headings) {
    std::size_t found = text.find("\n" + std::string(h) + "\n", at);
    ASSERT_NE(found, std::string::npos) << h << " missing or out of order";
    at = found + 1;
  }

  EXPECT_EQ(shown_run(text, "ENV_VAR_", 100), 90);
  EXPECT_EQ(shown_run(text, "src/ep_", 100), 90);
  EXPECT_EQ(shown_run(text, "secrets/key_", 70), 60);
  EXPECT_EQ(shown_run(text, "component-", 50), 40);
  EXPECT_EQ(shown_run(text, "covered/file_", 35), 30);
  EXPECT_EQ(shown_run(text, "vulnpkg-", 20), 20);
  // Each table cut at its limit ends with a line that says so and where the
  // rest is; the tables shown whole have none.
  const char* notes[] = {"90 of 100 shown; the full list is in environment-variables.json",
                         "60 of 70 shown; the full list is in excluded-files.json",
                         "90 of 100 shown; the full list is in external-endpoints.json",
                         "40 of 50 shown; the full list is in sbom/sbom-summary.json",
                         "20 of 45 shown; the full list is in security/vulnerability-summary.json",
                         "30 of 35 shown; the full list is in checksums.json"};
  const char* last_rows[] = {"ENV_VAR_089",   "secrets/key_059", "src/ep_089",
                             "component-039", "vulnpkg-019",     "covered/file_029"};
  std::size_t previous = 0;
  for (std::size_t i = 0; i < std::size(notes); ++i) {
    std::size_t note = text.find("\n" + std::string(notes[i]) + "\n");
    ASSERT_NE(note, std::string::npos) << notes[i];
    EXPECT_GT(note, previous);
    // The note follows the table's last row directly (two lines for a wrapped digest).
    std::size_t row_line = text.rfind('\n', text.rfind('\n', note - 1) - 1);
    EXPECT_NE(text.substr(row_line, note - row_line).find(last_rows[i]), std::string::npos) << notes[i];
    previous = note;
  }
  EXPECT_EQ(count_of(text, " shown; the full list is in "), std::size(notes));

  // The 240-character context is cut to its first 170 characters.
  EXPECT_NE(text.find(" " + std::string(170, 'l') + "\n"), std::string::npos);
  // Severities as stored, the posture sentence and the diff's component change.
  EXPECT_NE(text.find("\nhigh vulnpkg-000 1.0 CVE-2024-0000 not specified\n"), std::string::npos);
  EXPECT_NE(text.find("Review required: High severity findings are present"), std::string::npos);
  EXPECT_NE(text.find("\nAdded left-pad | 1.3.0 | npm\n"), std::string::npos);
  EXPECT_NE(text.find("\nTriage critical/high vulnerability findings"), std::string::npos);
  EXPECT_EQ(text.find("\n- "), std::string::npos);  // bullets are drawn, not printed
  // The artefact list is taken before the document is written.
  EXPECT_NE(text.find("release-diff.json"), std::string::npos);
  EXPECT_EQ(text.find("evidence-pack.pdf"), std::string::npos);
}

TEST(EvidencePdf, CoverPageThenExecutiveSummaryOpensPageTwo) {
  TempDir dir;
  write_full_pack(dir.path());
  fs::path out = dir / "evidence-pack.pdf";
  render(dir.path(), out);
  std::string cover = pdf_text(out, 1).out;
  // Markup characters print literally; characters outside the fonts print as "?".
  EXPECT_NE(cover.find("Acme & <Shop> ?? ? ???? 2.0"), std::string::npos) << cover;
  EXPECT_NE(cover.find("Buyer-facing release evidence"), std::string::npos);
  EXPECT_NE(cover.find("Generated locally."), std::string::npos);
  EXPECT_EQ(cover.find("Executive Summary"), std::string::npos);
  std::string second = pdf_text(out, 2).out;
  EXPECT_EQ(second.rfind("Executive Summary", 0), 0u) << second.substr(0, 200);
  EXPECT_NE(second.find("This pack provides release evidence for Acme & <Shop>"), std::string::npos);
}

TEST(EvidencePdf, EmptyPackShowsNoneDetectedForEveryEmptyTable) {
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}");
  std::string text = render(dir.path(), dir / "evidence-pack.pdf");
  // Services, ports, variables, exclusions, endpoints, components, findings,
  // changed components and checksums; the appendix lists the manifest.
  EXPECT_EQ(count_of(text, "None detected."), 9u);
  EXPECT_NE(text.find("Unknown product Unknown version"), std::string::npos);
  EXPECT_NE(text.find("Not assessed: No vulnerability scan result is available (status: missing)"), std::string::npos);
  EXPECT_NE(text.find("\nNo update diff was attached to this pack.\n"), std::string::npos);
  EXPECT_EQ(text.find("shown; the full list"), std::string::npos);
  EXPECT_NE(text.find("release-manifest.json"), std::string::npos);
}

TEST(EvidencePdf, HostileTextStillGivesAValidDocument) {
  TempDir dir;
  std::string long_word(5000, 'L');
  std::string mixed =
      "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"
      " \x01\x1B[31m\t\r\n\\(\\) %PDF ) ( ";
  write_json(dir / "release-manifest.json", {{"product", long_word + mixed}, {"version", mixed + long_word}});
  write_json(dir / "services.json", {{"services", {{{"name", long_word}, {"image", mixed}, {"ports", {mixed}}}}}});
  write_json(dir / "external-endpoints.json",
             {{"external_endpoints", {{{"term", mixed}, {"file", mixed}, {"line", nullptr}, {"context", long_word}}}}});
  fs::path out = dir / "evidence-pack.pdf";
  std::string text = render(dir.path(), out);
  EXPECT_NE(text.find("Executive Summary"), std::string::npos);
  // The over-long product name is broken across lines, never drawn off the page.
  for (const auto& w : pdf_words(out)) {
    if (w.word.find("LLL") == std::string::npos || w.y_min < 0) continue;
    bool in_table = w.x_max - w.x_min < 200 * 72 / 25.4 && w.word.size() <= 170;
    if (!in_table) {
      EXPECT_LE(w.x_max, 595.3 - 14 * 72 / 25.4 + 0.5) << w.word.substr(0, 40);
    }
  }
}

// The time of this case is measured by bench/adversarial.py, not asserted here.
TEST(EvidencePdf, LargestTablesAndManyArtefactsRender) {
  TempDir dir;
  write_full_pack(dir.path(), 1500);
  std::string text = render(dir.path(), dir / "evidence-pack.pdf");
  EXPECT_NE(text.find("Integrity And Checksums"), std::string::npos);
}

namespace {

// The lines of the cell whose first line begins with `first`: the words of
// the same page inside [left, right] from that line down to the next row (a
// gap wider than one line), blanks removed, lines joined.
std::string cell_in_column(const std::vector<WordBox>& words, const WordBox& first, double left, double right) {
  std::string text;
  double last = first.y_min;
  for (const auto& w : words) {
    if (w.page != first.page || w.y_min < first.y_min - 0.5 || w.x_min < left - 0.5 || w.x_min > right) continue;
    if (w.y_min > last + 8.6 + 0.5) break;
    EXPECT_LE(w.x_max, right + 0.5) << w.word << " runs past its column";
    text += w.word;
    last = w.y_min;
  }
  return text;
}

std::string without_blanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// A grey-scale rendering of one page by pdftoppm, 2 pixels a point.
struct Picture {
  int width = 0, height = 0;
  std::string pixels;  // one byte a pixel, 0 black
  // Pixels darker than mid-grey in the box given in points.
  int dark(double x0, double y0, double x1, double y1) const {
    int n = 0;
    for (int y = static_cast<int>(y0 * 2); y < static_cast<int>(y1 * 2) && y < height; ++y) {
      for (int x = static_cast<int>(x0 * 2); x < static_cast<int>(x1 * 2) && x < width; ++x) {
        n += static_cast<unsigned char>(pixels[static_cast<std::size_t>(y * width + x)]) < 128;
      }
    }
    return n;
  }
};

Picture render_page(const fs::path& pdf, int page, const fs::path& prefix) {
  ToolResult r = run_tool({"pdftoppm", "-r", "144", "-gray", "-f", std::to_string(page), "-l", std::to_string(page),
                           "-singlefile", pdf.string(), prefix.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string pgm = read_file(prefix.string() + ".pgm");
  Picture p;
  std::size_t at = 0;
  auto number = [&] {
    while (at < pgm.size() && std::isspace(static_cast<unsigned char>(pgm[at]))) ++at;
    std::size_t end = at;
    while (end < pgm.size() && std::isdigit(static_cast<unsigned char>(pgm[end]))) ++end;
    int n = std::stoi(pgm.substr(at, end - at));
    at = end;
    return n;
  };
  EXPECT_EQ(pgm.substr(0, 2), "P5");
  at = 2;
  p.width = number();
  p.height = number();
  number();  // the maximum grey value
  p.pixels = pgm.substr(at + 1);
  EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
  return p;
}

}  // namespace

// Digests and fix versions too wide for their columns wrap onto further lines
// of their rows: read back word by word, every character is there, inside its
// column, where before they were set in tiny type and clipped.
TEST(EvidencePdf, DigestsAndVersionsWrapInsideTheirColumns) {
  TempDir dir;
  write_json(dir / "release-manifest.json", {{"product", "Shop"}, {"version", "1.0"}});
  const std::vector<std::string> digests = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  Json files = Json::array();
  for (const auto& d : digests) {
    files.push_back({{"path", "sbom/sbom.cyclonedx.json"}, {"category", "sbom"}, {"size_bytes", 1234}, {"sha256", d}});
  }
  write_json(dir / "checksums.json", {{"algorithm", "SHA-256"}, {"file_count", 2}, {"files", files}});
  const std::string fixed = "3.0.13-r0, 3.1.5-r0, 3.2.1-r0, 3.3.0-r2";
  Json finding = {{"severity", "high"},
                  {"package_name", "libssl3"},
                  {"version", "3.0.11-1~deb12u2+really3.0.11-2"},
                  {"vulnerability_id", "CVE-2024-5535"},
                  {"fixed_version", fixed}};
  Json summary = {{"status", "ok"}, {"total_vulnerabilities", 1}, {"vulnerability_counts", {{"high", 1}}}};
  summary["top_20_findings"] = Json::array({finding});
  write_json(dir / "security/vulnerability-summary.json", summary);
  fs::path out = dir / "evidence-pack.pdf";
  std::string text = render(dir.path(), out);
  const std::vector<WordBox> words = pdf_words(out);

  // Integrity table: widths 48, 33, 18, 70 mm, centred; the digest column last.
  const double checksums_x0 = MARGIN + (FRAME_WIDTH - 169 * MM) / 2;
  const double digest_left = checksums_x0 + 99 * MM + 6, digest_right = checksums_x0 + 169 * MM - 6;
  for (const auto& d : digests) {
    auto first = std::find_if(words.begin(), words.end(), [&](const WordBox& w) {
      return w.word.size() >= 16 && d.starts_with(w.word) && std::abs(w.x_min - digest_left) < 0.5;
    });
    ASSERT_NE(first, words.end()) << d;
    EXPECT_LT(first->word.size(), d.size());  // it did wrap
    EXPECT_EQ(cell_in_column(words, *first, digest_left, digest_right), d);
  }
  // Findings table: widths 25, 42, 25, 48, 30 mm; version third, fix last.
  const double findings_x0 = MARGIN + (FRAME_WIDTH - 170 * MM) / 2;
  struct Column {
    std::string value;
    double left, right;
  } columns[] = {
      {"3.0.11-1~deb12u2+really3.0.11-2", findings_x0 + 67 * MM + 6, findings_x0 + 92 * MM - 6},
      {fixed, findings_x0 + 140 * MM + 6, findings_x0 + 170 * MM - 6},
  };
  for (const auto& c : columns) {
    auto first = std::find_if(words.begin(), words.end(), [&](const WordBox& w) {
      return std::abs(w.x_min - c.left) < 0.5 && c.value.starts_with(w.word) && w.word.size() >= 3;
    });
    ASSERT_NE(first, words.end()) << c.value;
    EXPECT_EQ(cell_in_column(words, *first, c.left, c.right), without_blanks(c.value));
  }
  EXPECT_EQ(text.find("shown; the full list"), std::string::npos);
}

// List items carry a drawn bullet before their first line and none before
// the lines they wrap onto; no "- " is printed.
TEST(EvidencePdf, BulletsAreDrawnBeforeTheFirstLineOfEachItem) {
  TempDir dir;
  write_full_pack(dir.path());
  fs::path out = dir / "evidence-pack.pdf";
  render(dir.path(), out);
  const Picture page = render_page(out, 2, dir / "page-2");
  std::vector<WordBox> lines;  // the first word of each line of page 2
  for (const auto& w : pdf_words(out)) {
    if (w.page == 2 && (lines.empty() || w.y_min > lines.back().y_min + 1)) lines.push_back(w);
  }
  // The second executive summary sentence is a list item of two lines.
  auto item = std::find_if(lines.begin(), lines.end(), [](const WordBox& w) { return w.word == "It"; });
  ASSERT_NE(item, lines.end());
  ASSERT_NE(item + 1, lines.end());
  const WordBox& first = *item;
  const WordBox& wrapped = *(item + 1);
  EXPECT_NEAR(first.x_min, MARGIN + 10, 0.5);    // text indented past the bullet
  EXPECT_NEAR(wrapped.x_min, MARGIN + 10, 0.5);  // and its second line with it
  EXPECT_GT(page.dark(MARGIN, first.y_min, MARGIN + 9, first.y_max), 4);
  EXPECT_EQ(page.dark(MARGIN, wrapped.y_min, MARGIN + 9, wrapped.y_max), 0);
  // The heading above the list has no bullet and starts at the margin.
  auto heading = std::find_if(lines.begin(), lines.end(), [](const WordBox& w) { return w.word == "Executive"; });
  ASSERT_NE(heading, lines.end());
  EXPECT_NEAR(heading->x_min, MARGIN, 0.5);
}

TEST(UpdateDiffPdf, MissingOrEmptyDiffIsAnErrorAndWritesNothing) {
  TempDir dir;
  fs::path out = dir / "release-diff.pdf";
  for (const char* content : {static_cast<const char*>(nullptr), "{}"}) {
    if (content) write_file(dir / "release-diff.json", content);
    try {
      generate_update_diff_pdf(opened(dir.path()), out);
      ADD_FAILURE() << "no error";
    } catch (const talvor::core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "No release-diff.json found in " + dir.path().string());
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(UpdateDiffPdf, CountsReviewPointsAndOneTablePerKindOfChange) {
  struct Case {
    Json diff;
    std::vector<std::string> expected;
    std::size_t none_detected;
  } cases[] = {
      {{{"new_services", Json::array()},
        {"removed_services", Json::array()},
        {"changed_ports", {{"added", Json::array()}, {"removed", Json::array()}}},
        {"changed_vulnerabilities", {{"new", Json::array()}, {"resolved", Json::array()}}}},
       {"\n0 0 0 0 0\n", "\n0 new service(s), 0 removed service(s).",
        "\n0 new vulnerability finding(s), 0 resolved finding(s)."},
       12},
      {{{"removed_services", {"cache", "db", "worker"}}},
       {"\n0 0 0 0 0\n", "\n0 new service(s), 3 removed service(s).",
        "Removed services\nChange detail\ncache\ndb\nworker"},
       11},
      {{{"changed_ports", {{"added", {"web | 8080:80"}}, {"removed", {"web | 80:80"}}}},
        {"changed_components", {{"added", {std::string(170, 'l') + "TAIL"}}}}},
       {"0 2 0 0 1", "Added ports\nChange detail\nweb | 8080:80", "\n" + std::string(170, 'l') + "\n"},
       9},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "release-diff.json", talvor::core::json_document(c.diff));
    fs::path out = dir / "sub/release-diff.pdf";
    generate_update_diff_pdf(opened(dir.path()), out);
    std::string err;
    EXPECT_EQ(pdf_pages(out, &err), 2);
    EXPECT_EQ(err, "");
    ToolResult text = pdf_text(out);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out.rfind("Talvor Update Diff Report\n", 0), 0u);
    for (const auto& e : c.expected) EXPECT_NE(text.out.find(e), std::string::npos) << e << "\n" << text.out;
    EXPECT_EQ(count_of(text.out, "None detected."), c.none_detected);
    EXPECT_EQ(text.out.find("TAIL"), std::string::npos);
  }
}

TEST(EvidencePdf, UnwritableOutputIsAnError) {
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}");
  // The parent "directory" is a regular file.
  EXPECT_THROW(generate_pdf(evidence_view(opened(dir.path()), pack_json(opened(dir.path()))),
                            dir / "release-manifest.json/out.pdf"),
               std::runtime_error);
  EXPECT_TRUE(fs::is_regular_file(dir / "release-manifest.json"));
}

TEST(ExportPdf, WritesThePdfAfterTheHtmlAndMarkdownDocuments) {
  TempDir dir;
  write_full_pack(dir.path());
  // Its hand-made checksum list names files that do not exist, which export
  // would refuse to re-seal: without a list, export writes the first one.
  fs::remove(dir / "checksums.json");
  const fs::path pack = fs::canonical(dir.path());
  const fs::path pdf = pack / "evidence-pack.pdf";
  for (int run = 1; run <= 2; ++run) {
    RunResult r = run_talvor({"export", dir.path().string(), "-f", "PDF"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Exported evidence pack: " + pdf.string() + "\n");
    EXPECT_EQ(r.err, "");
    ToolResult text = pdf_text(pdf);
    EXPECT_EQ(text.err, "");
    std::string appendix = text.out.substr(text.out.find("\nGenerated Artefacts Appendix\n"));
    for (const char* name :
         {"\nchecksums.json\n", "\nchecksums.md\n", "\nevidence-pack.html\n", "\nevidence-pack.md\n"}) {
      EXPECT_NE(appendix.find(name), std::string::npos) << name << " run " << run;
    }
    // The PDF names itself only when an earlier run left one behind.
    EXPECT_EQ(appendix.find("\nevidence-pack.pdf\n") != std::string::npos, run == 2);
  }
}

}  // namespace pdf_test
