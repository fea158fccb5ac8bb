// The layout table: what checksums.json calls each file of a pack.
#include "pack/layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace layout_test {

using namespace talvor;

TEST(Layout, EveryFileGetsTheCategoryOfItsRowOrOfTheRowThatCoversIt) {
  struct Case {
    const char* path;
    const char* category;
  };
  const Case cases[] = {
      {"release-manifest.json", "metadata"},
      {"files-scanned.json", "metadata"},
      {"excluded-files.json", "generated-artifact"},
      {"sbom/sbom.cyclonedx.json", "sbom"},
      {"sbom/images/web-nginx.cyclonedx.json", "sbom"},  // below the directory's row
      {"sbom/notes.txt", "sbom"},
      {"sbom", "generated-artifact"},  // a file named as a directory is not below it
      {"security/vex.openvex.json", "vulnerability-reporting"},
      {"security/extra.json", "vulnerability-reporting"},
      {"policy-results.xml", "policy"},
      {"policy-results-old.json", "policy"},  // kin of policy-results.json
      {"release-diff.pdf", "buyer-evidence"},
      {"release-diff-2.md", "buyer-evidence"},
      {"evidence-pack.sarif", "buyer-evidence"},
      {"README.md", "buyer-evidence"},
      {"ports.json.bak", "generated-artifact"},  // no kin of a metadata document
      {"release-pack.sigstore.json", "generated-artifact"},
      {"notes/unknown.txt", "generated-artifact"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack::category_name(pack::category_of(c.path)), c.category) << c.path;
  }
}

TEST(Layout, DirectoriesAreNoMembers) {
  EXPECT_EQ(pack::find_member(pack::SBOM_DIR), nullptr);
  EXPECT_EQ(pack::find_member(pack::SECURITY_DIR), nullptr);
  ASSERT_NE(pack::find_member(pack::VULN_SUMMARY), nullptr);
  EXPECT_EQ(pack::find_member(pack::VULN_SUMMARY)->diff_list, "findings");
}

}  // namespace layout_test
