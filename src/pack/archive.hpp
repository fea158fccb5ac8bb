#pragma once
// Archiving a release pack as a ZIP file.
#include <filesystem>
#include <optional>

namespace talvor::pack {

struct Pack;

// Archives every regular file of the pack, in walk order, deflated, with the
// files' times and modes. The target is output as given or release-pack.zip
// in the pack; an old archive there is never archived, nor is a
// release-pack.zip at the top of the pack when the target is elsewhere.
// Nothing is left at the target when writing fails. The pack is opened for
// Purpose::archive; its refresh walk is taken as the list of members.
std::filesystem::path zip_pack(Pack& pack, const std::optional<std::filesystem::path>& output);

}  // namespace talvor::pack
