#pragma once
// A small flow layout on libharu: paragraphs in named styles, bulleted
// paragraphs, tables, vertical spaces and page breaks, poured onto A4 portrait pages with
// 14 mm margins. Text is set in the standard Helvetica fonts (not embedded,
// WinAnsiEncoding); characters those fonts cannot show are drawn as "?".
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvor::evidence::pdf {

constexpr double MM = 72.0 / 25.4;
constexpr double PAGE_WIDTH = 595.2756;
constexpr double PAGE_HEIGHT = 841.8898;
constexpr double MARGIN = 14 * MM;
constexpr double FRAME_WIDTH = PAGE_WIDTH - 2 * MARGIN;

struct Rgb {
  float r = 0, g = 0, b = 0;
};
// "#rrggbb" to a colour; anything else is black.
Rgb rgb(std::string_view hex);

enum class Align { left, centre };

struct ParagraphStyle {
  std::string name;
  bool bold = false;
  double size = 10;
  double leading = 12;
  Rgb colour;
  Align align = Align::left;
  double space_before = 0;
  double space_after = 0;
  // Headings move to the next page rather than end one.
  bool keep_with_next = false;
};

// Plain UTF-8 text: no markup; runs of blanks collapse to one, and the text
// wraps at blanks within the frame (an over-long word is broken). A bulleted
// paragraph is a list item: a round bullet is drawn before its first line,
// and every line is indented past it.
struct Paragraph {
  std::string text;
  ParagraphStyle style;
  bool bullet = false;
};

struct TableStyle {
  double font_size = 10;
  double leading = 12;
  double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
  Rgb header_background{1, 1, 1};
  Rgb header_text;
  Rgb body_text;
  std::vector<Rgb> row_backgrounds{{1, 1, 1}};  // body rows cycle through these
  double grid_width = 0.25;
  Rgb grid_colour;
  std::size_t max_cell_chars = 0;  // body cells cut to this many code points; 0 = no cut
  double min_font_size = 6;        // over-wide cell text shrinks down to this before it wraps
};

// A table whose first row is the header, repeated at the top of each page the
// table runs onto. A cell is one line when its text fits the column, or fits
// once set smaller (down to min_font_size); text that would need a smaller
// size wraps instead onto further lines of its row, at blanks where it can and
// between characters where it must, so nothing is clipped. A row is as tall
// as its tallest cell, up to half a page (lines beyond that are clipped).
// Without widths the columns share the frame width equally. The table is
// centred in the frame.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<double> widths;  // points
  TableStyle style;
};

struct Space {
  double height = 0;  // points
};

struct PageBreak {};

using Block = std::variant<Paragraph, Table, Space, PageBreak>;

// UTF-8 (normalised to NFC) to the bytes of WinAnsiEncoding: Latin-1 and the
// CP1252 extras; any other character becomes "?", control characters a blank.
std::string to_cp1252(std::string_view utf8);

// Lays the blocks out and returns the bytes of the PDF document. Space before
// and after neighbouring blocks collapse to the larger of the two; space
// before is dropped at the top of a page.
std::string render_pdf(const std::vector<Block>& blocks);

// render_pdf written atomically to path, creating missing parent directories.
void write_pdf(const std::vector<Block>& blocks, const std::filesystem::path& path);

}  // namespace talvor::evidence::pdf
