/*
 * Turns a policy result object into a JUnit XML report and writes it out for a pack. junit_report
 * walks the components array, building one testcase per component and counting blockers. It then
 * wraps the cases in testsuites and testsuite elements that carry the same counts. write_junit
 * fetches the pack's stored result through policy_results and rethrows any ValueError from
 * junit_report as one that names the pack's policy document.
 */
#include "evidence/junit.hpp"

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/paths.hpp"
#include "core/text_form.hpp"
#include "pack/layout.hpp"
#include "pack/pack.hpp"

namespace talvor::evidence {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kSuite = "talvor.policy";

// Escaping for XML text and attributes, through core::markup_text in its xml mode.
std::string xml_text(std::string_view text) { return core::markup_text(text, core::Markup::xml); }

// A non-object, a missing key or a null gives an empty string; any other value goes through
// text_form, so a numeric score also becomes text.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? std::string() : core::text_form(*it);
}

std::string property(const std::string& name, const std::string& value, const std::string& indent) {
  return indent + "<property name=\"" + xml_text(name) + "\" value=\"" + xml_text(value) + "\"/>\n";
}

}  // namespace

std::string junit_report(const Json& policy_results) {
  // Stays null unless components exists and is an array, so a non-object result or a non-array
  // value both lead to the throw below.
  const Json* components = nullptr;
  if (policy_results.is_object()) {
    auto it = policy_results.find("components");
    if (it != policy_results.end() && it->is_array()) components = &*it;
  }
  if (!components) throw core::ValueError("Policy results hold no score components.");

  std::size_t failures = 0;
  std::string cases;
  for (const auto& c : *components) {
    std::string key = text_of(c, "key"), label = text_of(c, "label"), status = text_of(c, "status");
    std::string message = text_of(c, "message");
    // The label names the case, with the key as fallback; if both are empty, the name attribute is
    // empty.
    cases += "    <testcase classname=\"" + std::string(kSuite) + "\" name=\"" + xml_text(label.empty() ? key : label) +
             "\" time=\"0\">\n";
    cases += "      <properties>\n" + property("key", key, "        ") + property("status", status, "        ") +
             property("impact", text_of(c, "impact"), "        ") + "      </properties>\n";
    // Only the exact status "blocker" fails a case; its message is used for both the attribute and
    // the element body.
    if (status == "blocker") {
      ++failures;
      cases +=
          "      <failure type=\"blocker\" message=\"" + xml_text(message) + "\">" + xml_text(message) + "</failure>\n";
    } else if (status == "warning") {
      cases += "      <system-out>WARNING: " + xml_text(message) + "</system-out>\n";
    } else {
      cases += "      <system-out>" + xml_text(message) + "</system-out>\n";
    }
    cases += "    </testcase>\n";
  }
  // One counts string serves both elements, so they cannot disagree: 3 components with 1 blocker
  // give tests="3" failures="1", while errors and skipped are always 0.
  std::string counts = "tests=\"" + std::to_string(components->size()) + "\" failures=\"" + std::to_string(failures) +
                       "\" errors=\"0\" skipped=\"0\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"talvor policy-check\" " + counts + " time=\"0\">\n";
  out += "  <testsuite name=\"" + std::string(kSuite) + "\" " + counts + " time=\"0\">\n";
  // Score and summary become suite properties, each empty when missing or null.
  out += "    <properties>\n" + property("score", text_of(policy_results, "score"), "      ") +
         property("summary", text_of(policy_results, "summary"), "      ") + "    </properties>\n";
  out += cases;
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

void write_junit(const EvidenceView& view, const fs::path& output) {
  const Json* results = policy_results(view);
  const std::string& pack = view.pack.name;
  if (!results) {
    throw core::ValueError("No policy results in " + pack + "; run 'talvor policy-check " + pack + "' first.");
  }
  std::string xml;
  try {
    xml = junit_report(*results);
  } catch (const core::ValueError&) {
    throw core::ValueError("Invalid policy results in " + pack::document_path(view.pack, pack::POLICY) +
                           ": no score components; run 'talvor policy-check " + pack + "' again.");
  }
  // The XML is complete before writing begins, so a failed conversion writes nothing.
  core::write_file_atomic(output, xml);
}

}  // namespace talvor::evidence
