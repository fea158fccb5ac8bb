#pragma once
// The HTML evidence document and its building blocks. A pack is outside
// input: every value from it passes through esc, so none can become markup.
// The page is self-contained: no scripts, nothing loaded from elsewhere.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "evidence/model.hpp"

namespace talvor::evidence {

// Text form of the value (null as ""), with & < > " ' as entities.
std::string esc(const core::Json& value);
std::string esc(std::string_view text);
inline std::string esc(const std::string& text) { return esc(std::string_view(text)); }
inline std::string esc(const char* text) { return esc(std::string_view(text)); }

// CSS class of a severity, compared in lower case; unknown for anything
// outside the scale (info included).
std::string severity_class(std::string_view severity);
// <span class="badge {class}">{SEVERITY}</span>; null or empty reads UNKNOWN.
std::string severity_badge(const core::Json& severity);
// <span class="status {tone}">{value}</span>, both escaped.
std::string status_badge(const core::Json& value, std::string_view tone = "neutral");

// A table of escaped cells (cells whose column index is in raw_columns go in
// unchanged) inside <div class="table-scroll">, the box it scrolls in when it
// is wider than the page; or <p class="muted">{empty_text}</p> when there
// are no rows.
std::string html_table(const std::vector<std::string>& headers, const Rows& rows,
                       std::string_view empty_text = "None detected.", const std::set<std::size_t>& raw_columns = {});

// Findings table rows; the first cell is severity badge markup.
Rows finding_rows(const core::Json& findings);

// The whole page, stamped with generated_at() and listing artifact_list(pack).
std::string html_document(const EvidenceView& view);
// html_document written to output.
void write_html(const EvidenceView& view, const std::filesystem::path& output);

}  // namespace talvor::evidence
