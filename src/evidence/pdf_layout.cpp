/*
 * Lays out a list of pdf::Block values on pages of PAGE_WIDTH by PAGE_HEIGHT and renders them with
 * libharu, which is loaded at run time on first use. render_pdf creates a document whose error
 * handler records the first libharu error. It then passes each block to Writer together with the
 * block after it, so a keep-with-next heading can measure what follows, saves the document to an
 * in-memory stream and copies the bytes out. Writer keeps a cursor y_ that moves down from the top
 * margin, a flag that suppresses gaps at the head of a page, and the space still owed after the
 * last block. All text goes through to_cp1252, because both Helvetica fonts use WinAnsi encoding
 * and widths are looked up per byte.
 */
#include "evidence/pdf_layout.hpp"

#include <hpdf.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/icu.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace talvor::evidence::pdf {
namespace {

// clang-format off
#define TALVOR_HPDF_FUNCTIONS(X) \
  X(HPDF_AddPage)              \
  X(HPDF_Font_TextWidth)       \
  X(HPDF_Free)                 \
  X(HPDF_GetFont)              \
  X(HPDF_GetStreamSize)        \
  X(HPDF_New)                  \
  X(HPDF_Page_BeginText)       \
  X(HPDF_Page_Circle)          \
  X(HPDF_Page_Clip)            \
  X(HPDF_Page_EndPath)         \
  X(HPDF_Page_EndText)         \
  X(HPDF_Page_Fill)            \
  X(HPDF_Page_GRestore)        \
  X(HPDF_Page_GSave)           \
  X(HPDF_Page_LineTo)          \
  X(HPDF_Page_MoveTo)          \
  X(HPDF_Page_Rectangle)       \
  X(HPDF_Page_SetFontAndSize)  \
  X(HPDF_Page_SetHeight)       \
  X(HPDF_Page_SetLineWidth)    \
  X(HPDF_Page_SetRGBFill)      \
  X(HPDF_Page_SetRGBStroke)    \
  X(HPDF_Page_SetWidth)        \
  X(HPDF_Page_Stroke)          \
  X(HPDF_Page_TextOut)         \
  X(HPDF_ReadFromStream)       \
  X(HPDF_SaveToStream)         \
  X(HPDF_SetCompressionMode)
// clang-format on

struct HpdfApi {
  // One member per name in TALVOR_HPDF_FUNCTIONS. The same list drives the binding in libharu(),
  // so a name added to the list is both declared and loaded.
  TALVOR_HPDF_FUNCTIONS(TALVOR_DYNLIB_MEMBER)
};

// libharu, loaded by the first PDF of the process.
const HpdfApi& libharu() {
  // Loaded once per process. A load error is kept too, so every later call throws the same message
  // again.
  static const auto loaded = core::load_library<HpdfApi>(
      TALVOR_HPDF_SONAME, [](core::DynamicLibrary& lib, HpdfApi& api) { TALVOR_HPDF_FUNCTIONS(TALVOR_DYNLIB_BIND) });
  // Callers never receive a partly bound API; they get an exception instead.
  if (!loaded.error.empty()) throw core::ValueError(loaded.error);
  return loaded.api;
}

// The 27 characters that CP1252 places in 0x80..0x9F.
constexpr std::array<std::pair<char32_t, unsigned char>, 27> CP1252_EXTRAS{{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
    {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
    {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
    {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
}};

// Produces one byte per code point, or none for an invisible format character. Controls, C1 codes
// and anything core::is_white_space accepts become a plain blank, so wrap can break there. That
// check comes first, so bytes 0x80 to 0x9F come only from the CP1252_EXTRAS table, never from C1
// code points.
void append_cp1252(std::string& out, char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || core::is_white_space(cp)) {
    out += ' ';
    return;
  }
  if (cp < 0x100) {
    out += static_cast<char>(cp);
    return;
  }
  // A linear search; the table has only 27 entries.
  for (const auto& [from, to] : CP1252_EXTRAS) {
    if (from == cp) {
      out += static_cast<char>(to);
      return;
    }
  }
  // Invisible format characters (joiners, direction marks, variation
  // selectors) would otherwise each leave a stray "?" behind.
  if (core::icu().u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR || (cp >= 0xFE00 && cp <= 0xFE0F) ||
      (cp >= 0xE0100 && cp <= 0xE01EF)) {
    return;
  }
  // Any other character has no WinAnsi byte and is shown as "?".
  out += '?';
}

// Frees the document through the loaded API whenever the unique_ptr lets go of it, including when
// an exception leaves render_pdf.
struct DocCloser {
  void operator()(HPDF_Doc doc) const { libharu().HPDF_Free(doc); }
};

// The first libharu error of a document; the handler only records it.
struct ErrorRecord {
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = HPDF_OK;
};

void record_error(HPDF_STATUS error, HPDF_STATUS detail, void* user_data) {
  auto* record = static_cast<ErrorRecord*>(user_data);
  // Later errors are ignored, so the message reports the first failure, not one of its
  // consequences.
  if (record->error == HPDF_OK) {
    record->error = error;
    record->detail = detail;
  }
}

// Places blocks one after another from the top of the page down. page_ stays null until the first
// block that draws, and finish adds a page if nothing ever did.
class Writer {
 public:
  Writer(const HpdfApi& hpdf, HPDF_Doc doc) : hpdf_(hpdf), doc_(doc) {
    // Compresses everything libharu can compress.
    hpdf_.HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    fonts_[0] = hpdf_.HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    fonts_[1] = hpdf_.HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    for (int f = 0; f < 2; ++f) {
      // Widths are cached per byte for both fonts, in thousandths of the font size. If a font
      // failed to load, 500 is used and the recorded libharu error fails the render.
      for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<HPDF_BYTE>(b);
        widths_[f][b] = fonts_[f] ? hpdf_.HPDF_Font_TextWidth(fonts_[f], &byte, 1).width : 500;
      }
    }
  }

  // Any block that is not a paragraph, table or space starts a new page, but only when the current
  // page already holds something. A break therefore never leaves a blank page.
  void add(const Block& block, const Block* next) {
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      paragraph(*p, next);
    } else if (const auto* t = std::get_if<Table>(&block)) {
      table(*t);
    } else if (const auto* s = std::get_if<Space>(&block)) {
      space(s->height);
    } else if (page_ && !at_top_) {
      new_page();
    }
  }

  void finish() {
    // Guarantees at least one page, so even an empty block list saves as a valid document.
    if (!page_) new_page();
  }

 private:
  static constexpr double TOP = PAGE_HEIGHT - MARGIN;
  static constexpr double BOTTOM = MARGIN;
  static constexpr double EPSILON = 1e-6;
  static constexpr double BULLET_INDENT = 10;  // points from the frame's edge to a list item's text

  double text_width(std::string_view text, bool bold, double size) const {
    long units = 0;
    // Example: bytes of widths 500 and 278 at size 10 give (500 + 278) × 10 / 1000 = 7.78 points.
    for (unsigned char c : text) units += widths_[bold ? 1 : 0][c];
    return static_cast<double>(units) * size / 1000.0;
  }

  // Resets the cursor to the top margin and clears the gap still owed, so a block starting a page
  // gets no space before it.
  void new_page() {
    page_ = hpdf_.HPDF_AddPage(doc_);
    hpdf_.HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(PAGE_WIDTH));
    hpdf_.HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(PAGE_HEIGHT));
    y_ = TOP;
    at_top_ = true;
    pending_after_ = 0;
  }

  void ensure_page() {
    if (!page_) new_page();
  }

  // Gap above a block: the larger of the previous block's space after and
  // this block's space before, none at the top of a page.
  double gap(double space_before) const { return at_top_ ? 0 : std::max(pending_after_, space_before); }

  // baseline is a PDF coordinate, measured upward from the foot of the page.
  void draw_text(double x, double baseline, const std::string& text, bool bold, double size, Rgb colour) {
    hpdf_.HPDF_Page_BeginText(page_);
    hpdf_.HPDF_Page_SetFontAndSize(page_, fonts_[bold ? 1 : 0], static_cast<HPDF_REAL>(size));
    hpdf_.HPDF_Page_SetRGBFill(page_, colour.r, colour.g, colour.b);
    hpdf_.HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(baseline), text.c_str());
    hpdf_.HPDF_Page_EndText(page_);
  }

  // Greedy wrapping at blanks into lines of at most `width` points; a word
  // wider than a whole line is broken between characters.
  std::vector<std::string> wrap(const std::string& text, bool bold, double size, double width) const {
    std::vector<std::string> lines;
    std::string line;
    double line_width = 0;
    const double space = text_width(" ", bold, size);
    std::size_t i = 0;
    while (i < text.size()) {
      // Runs of blanks are skipped. Repeated blanks collapse to one, and leading or trailing
      // blanks disappear.
      if (text[i] == ' ') {
        ++i;
        continue;
      }
      std::size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      std::string_view word(text.data() + i, end - i);
      i = end;
      double word_width = text_width(word, bold, size);
      // Joins the word to the current line when the word and one blank still fit. EPSILON absorbs
      // rounding in the width sums.
      if (!line.empty() && line_width + space + word_width <= width + EPSILON) {
        line += ' ';
        line += word;
        line_width += space + word_width;
        continue;
      }
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      line_width = 0;
      // A word wider than a whole line is broken into line-wide pieces. The first character of
      // each piece is always taken (n > 0), so the loop moves forward even if one character is
      // wider than the line.
      while (word_width > width + EPSILON) {
        std::size_t n = 0;
        double w = 0;
        while (n < word.size()) {
          double c = text_width(word.substr(n, 1), bold, size);
          if (n > 0 && w + c > width + EPSILON) break;
          w += c;
          ++n;
        }
        lines.emplace_back(word.substr(0, n));
        word.remove_prefix(n);
        word_width -= w;
      }
      // Whatever is left of the word starts the next line.
      line.assign(word);
      line_width = word_width;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
  }

  // One cell laid out: its lines and the font size they are set in.
  struct CellLayout {
    std::vector<std::string> lines;
    double size = 0;
  };

  // A row laid out: its cells, its height, and its place among the body rows
  // (SIZE_MAX for the header).
  struct RowLayout {
    std::vector<CellLayout> cells;
    double height = 0;
    std::size_t body_index = SIZE_MAX;
  };

  // Text (WinAnsi bytes) that fits its column stays one line at the table's
  // size; text that fits once set smaller, down to min_font_size, shrinks;
  // anything wider wraps at the table's size.
  CellLayout layout_cell(const std::string& text, bool bold, double width, const TableStyle& s) const {
    const double room = width - s.pad_left - s.pad_right;
    const double natural = text_width(text, bold, s.font_size);
    // Text that fits stays one line at full size. When padding leaves no room at all, the text is
    // kept whole and left for cell_text to clip.
    if (natural <= room + EPSILON || room <= 0) return {{text}, s.font_size};
    // Example: text 120 points wide in 100 points of room at size 7.2 gives 6.0. It stays on one
    // line if min_font_size is at most 6; otherwise it wraps at 7.2.
    const double fitting = s.font_size * room / natural;
    if (fitting >= std::min(s.min_font_size, s.font_size) - EPSILON) return {{text}, fitting};
    return {wrap(text, bold, s.font_size, room), s.font_size};
  }

  static double column_total(const std::vector<double>& widths) {
    double total = 0;
    for (double w : widths) total += w;
    return total;
  }

  static std::vector<double> column_widths(const Table& t) {
    std::vector<double> widths = t.widths;
    // With no widths and no header the result is empty, and table() then draws nothing.
    if (widths.empty() && !t.header.empty()) {
      widths.assign(t.header.size(), FRAME_WIDTH / static_cast<double>(t.header.size()));
    }
    return widths;
  }

  RowLayout layout_row(const Table& t, const std::vector<double>& widths, const std::vector<std::string>& cells,
                       std::size_t body_index) const {
    const TableStyle& s = t.style;
    const bool header = body_index == SIZE_MAX;
    // No row is taller than half a page, so a header and a row always share one.
    const auto max_lines = static_cast<std::size_t>(
        std::max(1.0, std::floor(((TOP - BOTTOM) / 2 - s.pad_top - s.pad_bottom) / s.leading)));
    RowLayout row;
    row.body_index = body_index;
    std::size_t lines = 1;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      CellLayout cell{{}, s.font_size};
      // A missing or empty cell has no lines, but the row is still at least one line tall because
      // lines starts at 1.
      if (c < cells.size() && !cells[c].empty()) {
        std::string_view text = cells[c];
        // Only body cells are cut, by code points and before conversion to WinAnsi bytes. Header
        // text is laid out in bold.
        if (!header && s.max_cell_chars) text = core::cut_code_points(text, s.max_cell_chars);
        cell = layout_cell(to_cp1252(text), header, widths[c], s);
        if (cell.lines.size() > max_lines) cell.lines.resize(max_lines);
      }
      lines = std::max(lines, cell.lines.size());
      row.cells.push_back(std::move(cell));
    }
    // Example: a tallest cell of 3 lines at leading 8.6 gives 25.8 points plus the top and bottom
    // padding.
    row.height = static_cast<double>(lines) * s.leading + s.pad_top + s.pad_bottom;
    return row;
  }

  // Height a heading must see below itself on the same page: the next
  // block's first line or its header and first row.
  double first_piece_height(const Block* next, double space_after) const {
    if (!next) return 0;
    if (const auto* p = std::get_if<Paragraph>(next)) {
      // A blank paragraph needs no room.
      if (p->text.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
      return std::max(space_after, p->style.space_before) + p->style.leading;
    }
    if (const auto* t = std::get_if<Table>(next)) {
      const std::vector<double> widths = column_widths(*t);
      double height = layout_row(*t, widths, t->header, SIZE_MAX).height;
      if (!t->rows.empty()) height += layout_row(*t, widths, t->rows.front(), 0).height;
      // Uses space_after as the gap, the same value table() gets from gap(0) after a heading.
      return space_after + height;
    }
    return 0;
  }

  void paragraph(const Paragraph& p, const Block* next) {
    ensure_page();
    const ParagraphStyle& s = p.style;
    const double indent = p.bullet ? BULLET_INDENT : 0;
    const std::vector<std::string> lines = wrap(to_cp1252(p.text), s.bold, s.size, FRAME_WIDTH - indent);
    double g = gap(s.space_before);
    // The check is skipped at the top of a page, because moving the heading to a new page would
    // not give it more room.
    if (s.keep_with_next && !at_top_) {
      // Counts all of the heading's lines plus the first piece of the next block.
      double need = g + s.leading * static_cast<double>(lines.size()) + first_piece_height(next, s.space_after);
      if (y_ - need < BOTTOM - EPSILON) {
        new_page();
        g = 0;
      }
    }
    y_ -= g;
    bool first = true;
    for (const std::string& line : lines) {
      // Paragraphs can split across pages line by line. The !at_top_ test places at least one line
      // on each page, so a paragraph taller than the page still moves forward.
      if (y_ - s.leading < BOTTOM - EPSILON && !at_top_) new_page();
      double x = MARGIN + indent;
      // Centring uses the width of the line itself, so each wrapped line is centred on its own.
      if (s.align == Align::centre) x += (FRAME_WIDTH - indent - text_width(line, s.bold, s.size)) / 2;
      // The bullet sits halfway into the indent, 5 points from the margin, level with the first
      // line only.
      if (p.bullet && first) bullet(MARGIN + indent / 2, y_ - s.size, s.size, s.colour);
      first = false;
      draw_text(x, y_ - s.size, line, s.bold, s.size, s.colour);
      y_ -= s.leading;
      at_top_ = false;
    }
    // Stored, not applied, so the next block can merge it with its own space before.
    pending_after_ = s.space_after;
  }

  // A round bullet centred at x, at the height of a lower-case letter above
  // the baseline of text of the given size.
  void bullet(double x, double baseline, double size, Rgb colour) {
    hpdf_.HPDF_Page_SetRGBFill(page_, colour.r, colour.g, colour.b);
    // Example: at size 8.6 the centre sits 2.58 points above the baseline, with a radius of about
    // 1.46.
    hpdf_.HPDF_Page_Circle(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(baseline + size * 0.3),
                           static_cast<HPDF_REAL>(size * 0.17));
    hpdf_.HPDF_Page_Fill(page_);
  }

  void space(double height) {
    ensure_page();
    // A space that runs past the foot of the page starts a new page. Whatever height is left over
    // is dropped rather than carried onto the new page.
    y_ -= gap(0) + height;
    pending_after_ = 0;
    if (y_ < BOTTOM - EPSILON) {
      new_page();
    } else {
      at_top_ = false;
    }
  }

  // Draws rows top-down from y_: backgrounds, then text, then the grid.
  void draw_rows(const Table& t, const std::vector<double>& widths, double x0, const std::vector<RowLayout>& rows) {
    const TableStyle& s = t.style;
    const double table_width = column_total(widths);
    const double top = y_;

    double y = top;
    for (const RowLayout& row : rows) {
      const bool header = row.body_index == SIZE_MAX;
      // body_index counts from the table's first row, so the banding continues unchanged across
      // page breaks.
      Rgb bg = header ? s.header_background
                      : (s.row_backgrounds.empty() ? Rgb{1, 1, 1}
                                                   : s.row_backgrounds[row.body_index % s.row_backgrounds.size()]);
      // White fills are skipped, since the page is already white.
      if (!(bg.r == 1 && bg.g == 1 && bg.b == 1)) {
        hpdf_.HPDF_Page_SetRGBFill(page_, bg.r, bg.g, bg.b);
        hpdf_.HPDF_Page_Rectangle(page_, static_cast<HPDF_REAL>(x0), static_cast<HPDF_REAL>(y - row.height),
                                  static_cast<HPDF_REAL>(table_width), static_cast<HPDF_REAL>(row.height));
        hpdf_.HPDF_Page_Fill(page_);
      }
      y -= row.height;
    }

    y = top;
    // Text is drawn after every background and before the grid, so no fill covers text or lines.
    for (const RowLayout& row : rows) {
      const bool header = row.body_index == SIZE_MAX;
      double x = x0;
      for (std::size_t c = 0; c < widths.size(); ++c) {
        if (!row.cells[c].lines.empty()) cell_text(x, y, widths[c], row.height, row.cells[c], header, s);
        x += widths[c];
      }
      y -= row.height;
    }

    hpdf_.HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(s.grid_width));
    hpdf_.HPDF_Page_SetRGBStroke(page_, s.grid_colour.r, s.grid_colour.g, s.grid_colour.b);
    y = top;
    // One horizontal line per row boundary, rows.size() + 1 in all. The loop below draws
    // widths.size() + 1 verticals.
    for (std::size_t r = 0; r <= rows.size(); ++r) {
      hpdf_.HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x0), static_cast<HPDF_REAL>(y));
      hpdf_.HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x0 + table_width), static_cast<HPDF_REAL>(y));
      if (r < rows.size()) y -= rows[r].height;
    }
    const double bottom = y;
    double x = x0;
    for (std::size_t c = 0; c <= widths.size(); ++c) {
      hpdf_.HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(top));
      hpdf_.HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(bottom));
      if (c < widths.size()) x += widths[c];
    }
    // One stroke draws every grid line built up above.
    hpdf_.HPDF_Page_Stroke(page_);
    y_ = bottom;
    at_top_ = false;
  }

  // The lines of one cell from the row's top, each on its own baseline. Only
  // a line still wider than its cell (a single character wider than a
  // narrow column, or a cell over the row's line limit) is clipped, at the
  // right padding and the row's foot.
  void cell_text(double x, double row_top, double width, double row_height, const CellLayout& cell, bool header,
                 const TableStyle& s) {
    const double room = width - s.pad_left - s.pad_right;
    bool clip = false;
    // Clipping is needed only when some line still overflows its room, either after the
    // shrink-to-fit or when a single character is wider than the column.
    for (const std::string& line : cell.lines) clip = clip || text_width(line, header, cell.size) > room + EPSILON;
    if (clip) {
      hpdf_.HPDF_Page_GSave(page_);
      hpdf_.HPDF_Page_Rectangle(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(row_top - row_height),
                                static_cast<HPDF_REAL>(std::max(0.0, width - s.pad_right)),
                                static_cast<HPDF_REAL>(row_height));
      hpdf_.HPDF_Page_Clip(page_);
      hpdf_.HPDF_Page_EndPath(page_);
    }
    // The first baseline is one table font size below the top padding, even for a shrunk cell. The
    // lines then step down by the table's leading.
    double baseline = row_top - s.pad_top - s.font_size;
    for (const std::string& line : cell.lines) {
      draw_text(x + s.pad_left, baseline, line, header, cell.size, header ? s.header_text : s.body_text);
      baseline -= s.leading;
    }
    // Restoring the graphics state removes the clip before the next cell is drawn.
    if (clip) hpdf_.HPDF_Page_GRestore(page_);
  }

  void table(const Table& t) {
    ensure_page();
    const std::vector<double> widths = column_widths(t);
    if (widths.empty()) return;
    // Centres the table in the frame. Widths adding up to more than FRAME_WIDTH push it out past
    // the left margin.
    const double x0 = MARGIN + (FRAME_WIDTH - column_total(widths)) / 2;
    const RowLayout header = layout_row(t, widths, t.header, SIZE_MAX);

    // The header and the first body row always go on a page together.
    std::vector<RowLayout> body;
    body.reserve(t.rows.size());
    for (std::size_t i = 0; i < t.rows.size(); ++i) body.push_back(layout_row(t, widths, t.rows[i], i));
    double g = gap(0);
    const double first_piece = header.height + (body.empty() ? 0 : body.front().height);
    // Moves to a new page when the header and first body row do not fit. At the top of a page they
    // are placed anyway.
    if (!at_top_ && y_ - g - first_piece < BOTTOM - EPSILON) {
      new_page();
      g = 0;
    }
    y_ -= g;

    std::vector<RowLayout> rows{header};
    double room = y_ - header.height;
    for (RowLayout& row : body) {
      // The rows.size() > 1 test puts at least one body row under each header, so a row taller
      // than the room left still goes on the page. Each new page repeats the header.
      if (room - row.height < BOTTOM - EPSILON && rows.size() > 1) {
        draw_rows(t, widths, x0, rows);
        new_page();
        rows.assign(1, header);
        room = y_ - header.height;
      }
      room -= row.height;
      rows.push_back(std::move(row));
    }
    draw_rows(t, widths, x0, rows);
    // Tables owe no space after; the next block's space before sets the gap.
    pending_after_ = 0;
  }

  const HpdfApi& hpdf_;
  HPDF_Doc doc_;
  std::array<HPDF_Font, 2> fonts_{};
  // Per-byte glyph widths for the regular font (0) and the bold font (1).
  int widths_[2][256] = {};
  HPDF_Page page_ = nullptr;
  double y_ = 0;
  // True on a new page until something is drawn. It suppresses gaps and prevents pointless page
  // breaks.
  bool at_top_ = true;
  double pending_after_ = 0;
};

std::string libharu_message(const ErrorRecord& record) {
  // 96 bytes hold the message for any value of the two numbers. snprintf would truncate rather
  // than overrun.
  char text[96];
  std::snprintf(text, sizeof text, "PDF rendering failed (libharu error 0x%04lX, detail %lu)",
                static_cast<unsigned long>(record.error), static_cast<unsigned long>(record.detail));
  return text;
}

}  // namespace

Rgb rgb(std::string_view hex) {
  // Accepts only "#rrggbb". Any other length, a missing '#', or a non-hex digit gives a default
  // Rgb{}.
  if (hex.size() != 7 || hex[0] != '#') return {};
  unsigned value = 0;
  for (char c : hex.substr(1)) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return {};
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // Example: "#ff8000" gives 255/255 = 1, 128/255 ≈ 0.502 and 0.
  return {static_cast<float>((value >> 16) & 0xFF) / 255.0f, static_cast<float>((value >> 8) & 0xFF) / 255.0f,
          static_cast<float>(value & 0xFF) / 255.0f};
}

std::string to_cp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool ascii = core::is_ascii(utf8);
  if (ascii) {
    // ASCII fast path: only control characters and DEL change, and they become blanks, as in
    // append_cp1252.
    for (char c : utf8) out += (c < 0x20 || c == 0x7F) ? ' ' : c;
    return out;
  }
  // NFC first, so that decomposed Latin text (as macOS file names are
  // stored) maps to single Latin-1 letters instead of "e?".
  const std::string clean = core::drop_invalid_utf8(utf8);
  const core::IcuApi& icu = core::icu();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Preflight call: with no buffer, ICU reports only the needed length in UTF-16 units.
  icu.u_strFromUTF8(nullptr, 0, &length, clean.data(), static_cast<int32_t>(clean.size()), &status);
  std::u16string source(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  icu.u_strFromUTF8(source.data(), length, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &status);
  std::u16string normal = source;
  // Normalisation runs only if conversion succeeded. On any failure, normal keeps the converted
  // text as it was.
  const UNormalizer2* nfc = U_SUCCESS(status) ? icu.unorm2_getNFCInstance(&status) : nullptr;
  if (nfc && U_SUCCESS(status)) {
    // Another preflight; it reports the length needed and normally ends with
    // U_BUFFER_OVERFLOW_ERROR.
    int32_t n = icu.unorm2_normalize(nfc, source.data(), length, nullptr, 0, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
      status = U_ZERO_ERROR;
      normal.assign(static_cast<std::size_t>(n), u'\0');
      icu.unorm2_normalize(nfc, source.data(), length, normal.data(), n, &status);
      if (U_FAILURE(status)) normal = source;
    }
  }
  const auto* units = reinterpret_cast<const UChar*>(normal.data());
  const auto count = static_cast<int32_t>(normal.size());
  for (int32_t i = 0; i < count;) {
    UChar32 cp;
    // U16_NEXT joins a surrogate pair into one code point, so a character outside the BMP gives
    // one "?", not two.
    U16_NEXT(units, i, count, cp);
    append_cp1252(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string render_pdf(const std::vector<Block>& blocks) {
  const HpdfApi& hpdf = libharu();
  ErrorRecord errors;
  // errors is declared before doc, so it is destroyed after the document and outlives every
  // handler call libharu makes.
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocCloser> doc(hpdf.HPDF_New(record_error, &errors));
  if (!doc) throw core::ValueError("PDF rendering failed: out of memory");
  Writer writer(hpdf, doc.get());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Each block sees the block after it; the last one sees nullptr.
    writer.add(blocks[i], i + 1 < blocks.size() ? &blocks[i + 1] : nullptr);
  }
  writer.finish();
  // Any error means a broken page; report it rather than write a damaged file.
  if (errors.error != HPDF_OK) throw core::ValueError(libharu_message(errors));
  if (hpdf.HPDF_SaveToStream(doc.get()) != HPDF_OK) throw core::ValueError(libharu_message(errors));
  // The stream holds the whole saved document, so one buffer of its size takes it in a single
  // read.
  std::string bytes(hpdf.HPDF_GetStreamSize(doc.get()), '\0');
  auto size = static_cast<HPDF_UINT32>(bytes.size());
  HPDF_STATUS read = hpdf.HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
  // HPDF_STREAM_EOF is accepted as the normal end of a complete read. Any shortfall in size is
  // still treated as a failure.
  if ((read != HPDF_OK && read != HPDF_STREAM_EOF) || size != bytes.size()) {
    throw core::ValueError(libharu_message(errors));
  }
  return bytes;
}

void write_pdf(const std::vector<Block>& blocks, const std::filesystem::path& path) {
  // The document is rendered completely first, so a rendering error throws before the file at path
  // is touched.
  core::write_file_atomic(path, render_pdf(blocks));
}

}  // namespace talvor::evidence::pdf
