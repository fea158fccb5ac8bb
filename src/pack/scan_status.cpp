#include "pack/scan_status.hpp"

#include "core/text_form.hpp"

namespace talvor::pack {

std::string vulnerability_scan_status(const core::Json& summary) {
  if (!summary.is_object()) return "missing";
  auto it = summary.find("status");
  if (it == summary.end() || it->is_null()) return "missing";
  if (it->is_string() ? it->get_ref<const std::string&>().empty() : (it->is_structured() && it->empty())) {
    return "missing";
  }
  return core::text_form(*it);
}

}  // namespace talvor::pack
