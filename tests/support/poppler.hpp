#pragma once
// Runs the poppler command-line tools on a produced PDF: text extraction,
// page count, word boxes and rendering to PNG.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace talvor::test {

struct ToolResult {
  int code = -1;
  std::string out, err;
};

inline std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a program with its arguments, capturing both output streams.
inline ToolResult run_tool(const std::vector<std::string>& argv) {
  TempDir io;
  std::string command;
  for (const auto& word : argv) command += shell_quote(word) + " ";
  command += "2>" + shell_quote((io / "err").string());
  ToolResult result;
  result.out = capture(command, &result.code);
  result.err = read_file(io / "err");
  return result;
}

// Text laid out as on the page: one line per table row, blanks collapsed,
// empty lines dropped.
inline std::string squeeze(const std::string& text) {
  std::string out, line;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) out += line + "\n";
    line.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\f') {
      flush();
    } else if (c != ' ' || (!line.empty() && line.back() != ' ')) {
      line += c;
    }
  }
  flush();
  return out;
}

// Text of the whole document or of one page (pages count from 1), in the
// physical layout and squeezed; err holds any complaint of pdftotext.
inline ToolResult pdf_text(const fs::path& pdf, int page = 0) {
  std::vector<std::string> argv{"pdftotext", "-layout", "-enc", "UTF-8"};
  if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
  argv.insert(argv.end(), {pdf.string(), "-"});
  ToolResult result = run_tool(argv);
  result.out = squeeze(result.out);
  return result;
}

// Page count from pdfinfo; -1 when it cannot read the file.
inline int pdf_pages(const fs::path& pdf, std::string* err = nullptr) {
  ToolResult info = run_tool({"pdfinfo", pdf.string()});
  if (err) *err = info.err;
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  if (info.code != 0 || !std::regex_search(info.out, m, pages)) return -1;
  return std::stoi(m[1]);
}

struct WordBox {
  int page;
  double x_min, y_min, x_max, y_max;
  std::string word;
};

// Every word with its box in points, from pdftotext -bbox.
inline std::vector<WordBox> pdf_words(const fs::path& pdf) {
  ToolResult r = run_tool({"pdftotext", "-bbox", pdf.string(), "-"});
  std::vector<WordBox> words;
  int page = 0;
  static const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t line_end = r.out.find('\n', pos);
    if (line_end == std::string::npos) line_end = r.out.size();
    std::string line = r.out.substr(pos, line_end - pos);
    pos = line_end + 1;
    if (line.find("<page ") != std::string::npos) ++page;
    std::smatch m;
    if (std::regex_search(line, m, word)) {
      std::string text = m[5];
      for (auto [entity, c] :
           {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
          text.replace(at, std::string_view(entity).size(), c);
        }
      }
      words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), text});
    }
  }
  return words;
}

// Number of non-overlapping occurrences of needle in text.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace talvor::test
