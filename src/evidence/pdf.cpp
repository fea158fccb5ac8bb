#include "evidence/pdf.hpp"

#include "core/errors.hpp"

namespace talvor::evidence {

// Not implemented yet.
void generate_pdf(const std::filesystem::path&, const core::Json&, const std::filesystem::path&) {
  throw core::ValueError("PDF export is not available yet.");
}
void generate_update_diff_pdf(const std::filesystem::path&, const std::filesystem::path&) {
  throw core::ValueError("PDF export is not available yet.");
}

}  // namespace talvor::evidence
