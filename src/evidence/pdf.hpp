#pragma once
// The PDF evidence document and the update diff PDF, built from the blocks
// of the flow layout in pdf_layout.hpp.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "evidence/model.hpp"
#include "evidence/pdf_layout.hpp"

namespace talvor::evidence {

using PdfStyles = std::map<std::string, pdf::ParagraphStyle>;

// The six paragraph styles under the keys title, subtitle, h2, h3, body, muted.
PdfStyles pdf_styles();

// A table of the evidence look (header repeated on each page, grid, banded
// rows, body cells in text form cut to 170 characters), or the muted
// paragraph "None detected." when there are no rows. Widths in millimetres.
pdf::Block table_flowable(const std::vector<std::string>& headers, const Rows& rows,
                          const std::vector<double>& widths_mm = {});

// One body paragraph per item, printed literally, with a drawn bullet.
std::vector<pdf::Block> bullet_list(const std::vector<std::string>& items, const PdfStyles& styles);

// Lays the evidence view (see model.hpp) of a pack out as an A4 PDF at output.
void generate_pdf(const EvidenceView& view, const std::filesystem::path& output);

// Renders the pack's release-diff.json. Throws core::ValueError when it is absent.
void generate_update_diff_pdf(const pack::Pack& pack, const std::filesystem::path& output);

}  // namespace talvor::evidence
