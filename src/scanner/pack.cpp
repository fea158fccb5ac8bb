/*
 * Defines create_pack, which throws core::ValueError whatever its arguments, so no pack directory
 * is made.
 */
#include "scanner/pack.hpp"

#include "core/errors.hpp"

namespace talvor::scanner {

// Not implemented yet.
std::filesystem::path create_pack(const std::string&, const std::string&, const std::string&,
                                  const std::optional<std::string>&, const ScanOptions&) {
  throw core::ValueError("pack is not available yet.");
}

}  // namespace talvor::scanner
