// The flow layout, checked through what poppler reads back from the PDF.
#include "evidence/pdf_layout.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "support/poppler.hpp"
#include "support/support.hpp"

namespace pdf_layout_test {

using namespace talvor::evidence::pdf;
using namespace talvor::test;

namespace {

ParagraphStyle body_style() { return {"Body", false, 8.6, 12, rgb("#1f2937"), Align::left, 6, 0, false}; }

Table numbered_table(std::size_t rows) {
  Table t;
  t.header = {"Number", "Name"};
  for (std::size_t i = 0; i < rows; ++i) t.rows.push_back({"row-" + std::to_string(i), "name " + std::to_string(i)});
  t.widths = {40 * MM, 100 * MM};
  t.style.font_size = 7.2;
  t.style.leading = 8.6;
  t.style.row_backgrounds = {rgb("#ffffff"), rgb("#f8fafc")};
  return t;
}

bool has_token(const std::string& text, const std::string& token) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    std::size_t end = at + token.size();
    if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

// Writes the blocks and checks that poppler reads the file without a word of complaint.
fs::path write_checked(const TempDir& dir, const std::vector<Block>& blocks) {
  fs::path out = dir / "nested/dir/out.pdf";
  write_pdf(blocks, out);
  std::string err;
  EXPECT_GE(pdf_pages(out, &err), 1);
  EXPECT_EQ(err, "");
  ToolResult text = pdf_text(out);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "");
  return out;
}

}  // namespace

TEST(PdfText, ConvertsToWinAnsiWithQuestionMarksForTheRest) {
  struct Case {
    const char* utf8;
    const char* cp1252;
  } cases[] = {
      {"plain & <ascii>", "plain & <ascii>"},
      {"caf\xC3\xA9 \xC3\x9F", "caf\xE9 \xDF"},
      {"cafe\xCC\x81", "caf\xE9"},  // decomposed e + acute is composed first
      {"\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94", "\x80 \x93q\x94 \x97"},  // euro, curly quotes, em dash
      {"\xE4\xB8\xAD\xE6\x96\x87", "??"},                                              // CJK
      {"\xF0\x9F\x98\x80", "?"},                                                       // emoji outside the BMP
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "?"},                                               // heart + variation selector
      {"\xD7\xA9\xD7\x9C\xE2\x80\x8F", "??"},                                          // Hebrew + right-to-left mark
      {"tab\there\nline\x7F", "tab here line "},  // control characters become blanks
      {"nbsp\xC2\xA0"
       "ideo\xE3\x80\x80",
       "nbsp ideo "},                  // white space becomes a blank
      {"bad\xFF\xFEutf8", "badutf8"},  // invalid bytes dropped
  };
  for (const auto& c : cases) EXPECT_EQ(to_cp1252(c.utf8), c.cp1252) << c.utf8;
}

TEST(PdfLayout, ParagraphsWrapInsideTheFrameAndKeepEveryWord) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i) + " ";
  std::string long_word(600, 'W');
  TempDir dir;
  fs::path out = write_checked(dir, {Paragraph{text, body_style()}, Paragraph{long_word, body_style()},
                                     Paragraph{"Centred & <literal>", {"T", true, 27, 32, {}, Align::centre, 0, 12}}});
  auto words = pdf_words(out);
  std::string joined;
  for (const auto& w : words) {
    EXPECT_GE(w.x_min, MARGIN - 0.5) << w.word;
    EXPECT_LE(w.x_max, PAGE_WIDTH - MARGIN + 0.5) << w.word;
    EXPECT_GE(w.y_min, MARGIN - 0.5) << w.word;
    joined += w.word + " ";
  }
  for (int i : {0, 1, 199, 399}) EXPECT_NE(joined.find("word" + std::to_string(i) + " "), std::string::npos);
  // 400 words wrap onto many lines; the over-long word is broken, not dropped.
  double first_top = words.front().y_min, last_top = words[399].y_min;
  EXPECT_GT(last_top - first_top, 12 * 10);
  std::string ws;
  for (const auto& w : words) {
    if (w.word.find_first_not_of('W') == std::string::npos) ws += w.word;
  }
  EXPECT_EQ(ws, long_word);
  // A centred line sits in the middle of the page.
  const WordBox& centred = words.back();
  EXPECT_EQ(centred.word, "<literal>");
  EXPECT_NEAR((words[words.size() - 3].x_min + centred.x_max) / 2, PAGE_WIDTH / 2, 1.0);
}

TEST(PdfLayout, LongTableRepeatsItsHeaderOnEveryPage) {
  TempDir dir;
  fs::path out = write_checked(dir, {Paragraph{"Before the table", body_style()}, numbered_table(300)});
  int pages = pdf_pages(out);
  // 14.6 pt rows in a 762 pt frame: about 52 rows per page.
  EXPECT_EQ(pages, 6);
  std::size_t seen = 0;
  for (int page = 1; page <= pages; ++page) {
    std::string text = pdf_text(out, page).out;
    EXPECT_EQ(count_of(text, "Number"), 1u) << "page " << page;
    EXPECT_LT(text.find("Number"), text.find("row-")) << "page " << page;
    std::size_t on_page = count_of(text, "row-");
    EXPECT_GT(on_page, 40u);
    // Rows continue in order from one page to the next.
    EXPECT_TRUE(has_token(text, "row-" + std::to_string(seen))) << "page " << page;
    seen += on_page;
  }
  EXPECT_EQ(seen, 300u);
  // The table is centred: its 140 mm leave 21 mm on either side of the frame.
  for (const auto& w : pdf_words(out)) {
    if (w.word == "row-0") {
      EXPECT_NEAR(w.x_min, MARGIN + 21 * MM + 6, 0.5);
    }
  }
}

TEST(PdfLayout, CellsStayOnOneLineAndAreCutToTheLimit) {
  Table t = numbered_table(0);
  // Narrow letters, so that a cut that failed would still print inside the column.
  t.rows = {{"short", std::string(170, 'l') + "TAIL"}, {"multi\nline", "second"}};
  t.header = {"H1", "Header " + std::string(180, 'l')};
  t.widths = {30 * MM, 150 * MM};
  t.style.max_cell_chars = 170;
  TempDir dir;
  fs::path out = write_checked(dir, {t});
  std::string text = pdf_text(out).out;
  EXPECT_NE(text.find("\nshort " + std::string(170, 'l') + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Header " + std::string(180, 'l') + "\n"), std::string::npos);  // headers are not cut
  EXPECT_NE(text.find("\nmulti line second\n"), std::string::npos);
}

// A digest is evidence only when it can be read whole: text too wide for its
// column is set smaller, down to 6 pt; text that would need less wraps onto
// further lines of its row at the table's size, and nothing is clipped.
TEST(PdfLayout, WideCellTextShrinksThenWrapsWithinItsColumn) {
  const double x0 = MARGIN + (FRAME_WIDTH - 100 * MM) / 2;
  const double left = x0 + 30 * MM + 6;  // where text of the second column starts
  const double room = 70 * MM - 12;      // the column less its 6 pt paddings
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // as drawn, one per line; none: broken at blanks only
    double size;                     // font size of the lines
  } cases[] = {
      // 5 x 556 units: fits at 7.2 pt.
      {"aaaaa", {"aaaaa"}, 7.2},
      // 52 x 556 units, 208 pt at 7.2 pt: fits at 6.45 pt.
      {std::string(52, 'a'), {std::string(52, 'a')}, 7.2 * room / (52 * 556 * 7.2 / 1000)},
      // A digest, 64 x 556 units, would need 5.24 pt: 46 characters fit on a line at 7.2 pt.
      {std::string(64, 'a'), {std::string(46, 'a'), std::string(18, 'a')}, 7.2},
      // 60 x 944 units: 27 characters a line.
      {std::string(60, 'W'), {std::string(27, 'W'), std::string(27, 'W'), std::string(6, 'W')}, 7.2},
      // Blanks are where lines break when there are any.
      {"['1.2.3-security.4', '2.0.0-rc.1', '3.0.0', '3.1.0-beta.2', '4.0.0', '4.1.0-rc.3', '5.0.0-alpha.1']", {}, 7.2},
  };
  for (const auto& c : cases) {
    Table t = numbered_table(0);
    t.rows = {{"first", c.text}, {"next", "x"}};
    t.widths = {30 * MM, 70 * MM};
    TempDir dir;
    fs::path out = write_checked(dir, {t});
    std::vector<WordBox> column, next;
    for (const auto& w : pdf_words(out)) {
      if (w.x_min >= left - 0.5 && w.y_min > 0 && w.word != "Name" && w.word != "x") column.push_back(w);
      if (w.word == "next") next.push_back(w);
    }
    // Every line starts at the padding and ends inside the column.
    std::vector<std::string> lines;
    double last_top = -1;
    for (const auto& w : column) {
      EXPECT_LE(w.x_max, left + room + 0.5) << w.word;
      if (w.y_min > last_top + 1) {
        EXPECT_NEAR(w.x_min, left, 0.5) << w.word;
        if (last_top >= 0) {
          EXPECT_NEAR(w.y_min - last_top, 8.6, 0.3) << w.word;
        }
        lines.push_back(w.word);
        last_top = w.y_min;
      } else {
        lines.back() += " " + w.word;
      }
    }
    if (c.lines.empty()) {
      EXPECT_GE(lines.size(), 2u) << c.text;
      std::string joined;
      for (const auto& line : lines) joined += (joined.empty() ? "" : " ") + line;
      EXPECT_EQ(joined, c.text);
    } else {
      EXPECT_EQ(lines, c.lines) << c.text;
    }
    // The font size shows in the width of a line of known units.
    if (c.lines.size() == 1 && c.text.find(' ') == std::string::npos) {
      EXPECT_NEAR(column.front().x_max - column.front().x_min, c.text.size() * 556 * c.size / 1000, 0.5) << c.text;
    }
    // The row is as tall as its lines: the next row starts below the last one
    // (the tops of smaller letters sit a little lower).
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NEAR(next[0].y_min - column.front().y_min, 8.6 * static_cast<double>(lines.size()) + 6, 1.0) << c.text;
  }
}

// A wrapped row that does not fit at the foot of a page moves whole to the
// next one, below the repeated header.
TEST(PdfLayout, WrappedRowsBreakBetweenRowsOnly) {
  Table t = numbered_table(0);
  for (int i = 0; i < 60; ++i) t.rows.push_back({"row-" + std::to_string(i), std::string(90, 'W')});
  t.widths = {30 * MM, 70 * MM};
  TempDir dir;
  fs::path out = write_checked(dir, {t});
  const int pages = pdf_pages(out);
  EXPECT_EQ(pages, 4);  // 40.4 pt rows: 18 a page
  std::size_t seen = 0;
  for (int page = 1; page <= pages; ++page) {
    std::string text = pdf_text(out, page).out;
    EXPECT_EQ(text.rfind("Number Name\n", 0), 0u) << "page " << page;
    const std::size_t rows = count_of(text, "row-");
    // Each row's four lines are on its own page: 27 + 27 + 27 + 9 characters.
    EXPECT_EQ(count_of(text, std::string(27, 'W')), 3 * rows) << "page " << page;
    seen += rows;
  }
  EXPECT_EQ(seen, 60u);
  for (const auto& w : pdf_words(out)) EXPECT_LE(w.y_max, PAGE_HEIGHT - MARGIN + 0.5) << w.word;
}

TEST(PdfLayout, SpacesCollapseAndPageBreaksStartFreshPages) {
  ParagraphStyle big = body_style();
  big.space_before = 40;
  big.space_after = 30;
  TempDir dir;
  fs::path out = write_checked(dir, {Paragraph{"First", big}, Paragraph{"Second", big}, PageBreak{}, PageBreak{},
                                     Paragraph{"Third", big}, Space{20}, Paragraph{"Fourth", body_style()}});
  EXPECT_EQ(pdf_pages(out), 2);  // a break on an untouched page adds no blank page
  auto words = pdf_words(out);
  ASSERT_EQ(words.size(), 4u);
  // Space before is dropped at the top of a page on both pages.
  EXPECT_NEAR(words[0].y_min, words[2].y_min, 0.01);
  EXPECT_EQ(words[2].page, 2);
  // Between two paragraphs the larger of space after (30) and before (40) counts.
  EXPECT_NEAR(words[1].y_min - words[0].y_min, 12 + 40, 0.01);
  // A space adds its height after the previous paragraph's space after.
  EXPECT_NEAR(words[3].y_min - words[2].y_min, 12 + 30 + 20 + 6, 0.6);
}

TEST(PdfLayout, EmptyDocumentIsOneValidPage) {
  TempDir dir;
  fs::path out = write_checked(dir, {});
  EXPECT_EQ(pdf_pages(out), 1);
}

}  // namespace pdf_layout_test
