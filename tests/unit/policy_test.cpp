// Policy evaluation: the five rules, their caps, clamping and the renderings.
#include "policy/policy.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pack/pack.hpp"
#include "support/support.hpp"

namespace policy_test {

using namespace talvor;
using namespace talvor::test;
using core::Json;

namespace {

// The pack as policy-check opens it.
pack::Pack opened(const std::string& path) { return pack::open_pack(path, pack::Purpose::score); }

// A pack holding a manifest, the summary of a finished scan (with the
// counts when given) and the diff when given.
void make_pack(const fs::path& dir, const Json& vulnerability_counts, const Json& diff) {
  // An empty manifest object is enough for open_pack to accept the directory; in BadInput the
  // empty directory, which lacks it, is refused as not a release pack.
  write_file(dir / "release-manifest.json", "{}\n");
  Json summary = {{"status", "ok"}};
  // With null counts the summary still says "ok" but has no vulnerability_counts, which the
  // "nothing" and endpoint cases read as zero findings.
  if (!vulnerability_counts.is_null()) summary["vulnerability_counts"] = vulnerability_counts;
  write_file(dir / "security/vulnerability-summary.json", core::json_document(summary));
  // With a null diff no release-diff.json is written at all, rather than an empty one.
  if (!diff.is_null()) write_file(dir / "release-diff.json", core::json_document(diff));
}

// Each entry counts as one change whichever list it is in, so changes(1, 1) is two endpoint
// changes and changes(3, 3) is six port changes.
Json changes(int added, int removed) {
  Json a = Json::array(), r = Json::array();
  for (int i = 0; i < added; ++i) a.push_back("a" + std::to_string(i));
  for (int i = 0; i < removed; ++i) r.push_back("r" + std::to_string(i));
  return {{"added", a}, {"removed", r}};
}

}  // namespace

// The expected scores show the weights: one critical costs 20 (100 to 80), and two cost 40, as in
// the markdown case; each high costs 8 (two give 84); each endpoint change costs 4 (two give 92);
// five port changes cost only 12 (88), so that rule is capped.
TEST(Policy, ScoresAndMessages) {
  struct Case {
    const char* name;
    Json counts, diff;
    int score;
    const char* summary;
    std::vector<std::string> blockers, warnings;
  };
  // In "every rule at its maximum" the deductions pass 100 and the score is clamped to 0.
  // changed_services adds no warning there, and "three critical four high" lands at 30 with one
  // blocker and one warning.
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, 100, "Ready for approval.", {}, {}},
      {"one critical",
       {{"critical", 1}},
       nullptr,
       80,
       "Blocked by policy.",
       {"1 critical vulnerability finding(s) require remediation or explicit release rejection."},
       {}},
      {"three critical four high",
       {{"critical", 3}, {"high", 4}},
       nullptr,
       30,
       "Blocked by policy.",
       {"3 critical vulnerability finding(s) require remediation or explicit release rejection."},
       {"4 high severity vulnerability finding(s) should be reviewed before approval."}},
      {"two high",
       {{"critical", 0}, {"high", 2}, {"medium", 9}},
       nullptr,
       84,
       "Review recommended.",
       {},
       {"2 high severity vulnerability finding(s) should be reviewed before approval."}},
      {"medium and low only",
       {{"medium", 5}, {"low", 7}, {"critical", nullptr}},
       nullptr,
       100,
       "Ready for approval.",
       {},
       {}},
      {"endpoints one each way",
       nullptr,
       {{"changed_endpoints", changes(1, 1)}},
       92,
       "Review recommended.",
       {},
       {"External endpoints changed and require review. (2 change(s))."}},
      {"five port changes capped",
       nullptr,
       {{"changed_ports", changes(5, 0)}},
       88,
       "Review recommended.",
       {},
       {"Exposed ports changed and require approval. (5 change(s))."}},
      {"every rule at its maximum",
       {{"critical", 3}, {"high", 4}},
       {{"changed_endpoints", changes(2, 1)},
        {"changed_env_vars", changes(0, 3)},
        {"changed_ports", changes(3, 3)},
        {"changed_services", changes(9, 9)}},
       0,
       "Blocked by policy.",
       {"3 critical vulnerability finding(s) require remediation or explicit release rejection."},
       {"4 high severity vulnerability finding(s) should be reviewed before approval.",
        "External endpoints changed and require review. (3 change(s)).",
        "Environment variables changed and require approval. (3 change(s)).",
        "Exposed ports changed and require approval. (6 change(s))."}},
      {"malformed sections count nothing",
       {{"high", 0}},
       {{"changed_endpoints", "x"}, {"changed_env_vars", {{"added", nullptr}}}, {"changed_ports", Json::array()}},
       100,
       "Ready for approval.",
       {},
       {}},
  };
  // Each case gets its own directory, so files from one case never leak into the next.
  for (const auto& c : cases) {
    TempDir dir;
    make_pack(dir.path(), c.counts, c.diff);
    Json r = policy::evaluate_pack_policy(opened(dir.path().string()));
    EXPECT_EQ(r["score"], c.score) << c.name;
    EXPECT_EQ(r["summary"], c.summary) << c.name;
    // Json(c.blockers) turns the vector into a JSON array, so order and exact wording of every
    // message are compared.
    EXPECT_EQ(r["blockers"], Json(c.blockers)) << c.name;
    EXPECT_EQ(r["warnings"], Json(c.warnings)) << c.name;
    // All five rules report a component even when they pass or find nothing to count.
    EXPECT_EQ(r["components"].size(), 5u) << c.name;
    // Without an overlay argument the result echoes the default policy unchanged.
    EXPECT_EQ(r["policy"], policy::DEFAULT_POLICY) << c.name;
  }
}

// Without a finished vulnerability scan the critical rule blocks at its full
// weight whatever the counts say; the counts are reported as read.
TEST(Policy, UnscannedVulnerabilitiesBlock) {
  // status is the word the blocker message is expected to name, which is not always the raw field:
  // a non-string status ([]) is reported as "missing".
  struct Case {
    const char* summary;  // nullptr: no summary file
    std::string status;   // as the message names it; "ok": the rule runs on the counts
  } cases[] = {
      {nullptr, "missing"},
      {R"({"status": "missing", "vulnerability_counts": {"critical": 2}})", "missing"},
      {R"({"status": "failed", "vulnerability_counts": {"critical": 2}})", "failed"},
      {R"({"status": "manifest_only", "vulnerability_counts": {"critical": 2}})", "manifest_only"},
      {R"({"status": [], "vulnerability_counts": {"critical": 2}})", "missing"},
      {R"({"status": "Ok", "vulnerability_counts": {"critical": 2}})", "Ok"},
      {R"({"status": "ok", "vulnerability_counts": {"critical": 2}})", "ok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "release-manifest.json", "{}\n");
    if (c.summary) write_file(dir / "security/vulnerability-summary.json", c.summary);
    Json r = policy::evaluate_pack_policy(opened(dir.path().string()));
    const std::string label = c.summary ? c.summary : "(no summary)";
    // Only the exact string "ok" lets the rule run on the counts; two criticals at 20 each give
    // -40, while "Ok" in another case is treated as unscanned.
    if (c.status == "ok") {
      EXPECT_EQ(r["components"][0]["impact"], -40) << label;
      continue;
    }
    // The message repeats the status as read, so "manifest_only" or "Ok" appear verbatim.
    const std::string message = "Vulnerability scan " + c.status + ": critical findings are unknown.";
    // Unscanned criticals take the full weight of 45, more than the 40 that counted findings can
    // reach: 100 - 45 = 55.
    EXPECT_EQ(r["score"], 55) << label;
    EXPECT_EQ(r["summary"], "Blocked by policy.") << label;
    EXPECT_EQ(r["blockers"], Json::array({message})) << label;
    EXPECT_EQ(r["components"][0], Json({{"key", "critical_vulnerabilities"},
                                        {"label", "Critical vulnerabilities"},
                                        {"status", "blocker"},
                                        {"impact", -45},
                                        {"message", message}}))
        << label;
    // Counts are still reported from the file even though the rule ignored them; with no summary
    // file the count is 0.
    EXPECT_EQ(r["counts"]["critical"], c.summary ? 2 : 0) << label;
  }
  // With the flag off the rule passes, scan or no scan.
  TempDir dir;
  write_file(dir / "release-manifest.json", "{}\n");
  // The overlay switches the critical rule off, and a pack with only a manifest then scores 100.
  Json off =
      policy::evaluate_pack_policy(opened(dir.path().string()), Json{{"fail_on_critical_vulnerabilities", false}});
  EXPECT_EQ(off["score"], 100);
  EXPECT_EQ(off["components"][0]["status"], "pass");
}

TEST(Policy, ComponentsCountsAndFlagOverlay) {
  TempDir dir;
  make_pack(dir.path(), {{"critical", 2}, {"high", 1}}, {{"changed_env_vars", changes(1, 0)}});
  // The overlay is merged onto the default policy: only fail_on_critical_vulnerabilities changes,
  // and warn_on_high_vulnerabilities stays true.
  Json r = policy::evaluate_pack_policy(opened(dir.path().string()), Json{{"fail_on_critical_vulnerabilities", false}});
  // The two criticals cost nothing with the flag off; one high at 8 and one environment variable
  // change at 4 leave 100 - 12 = 88.
  EXPECT_EQ(r["score"], 88);
  EXPECT_EQ(r["policy"]["fail_on_critical_vulnerabilities"], false);
  EXPECT_EQ(r["policy"]["warn_on_high_vulnerabilities"], true);
  EXPECT_EQ(r["counts"], Json({{"critical", 2},
                               {"high", 1},
                               {"endpoint_changes", 0},
                               {"environment_variable_changes", 1},
                               {"port_changes", 0}}));
  // A passing rule keeps its key and label, reports impact 0 and a fixed message naming the
  // current policy.
  EXPECT_EQ(r["components"][0], Json({{"key", "critical_vulnerabilities"},
                                      {"label", "Critical vulnerabilities"},
                                      {"status", "pass"},
                                      {"impact", 0},
                                      {"message", "No critical blocker under current policy."}}));
  EXPECT_EQ(r["components"][1]["impact"], -8);
  EXPECT_EQ(r["components"][1]["status"], "warning");
  // Components come in a fixed order, so index 3 is the environment variable rule.
  EXPECT_EQ(r["components"][3]["key"], "environment_variable_changes");
  EXPECT_EQ(r["components"][3]["impact"], -4);
  EXPECT_EQ(r["components"][4]["message"], "No review-triggering change detected.");
  EXPECT_TRUE(r["blockers"].empty());
}

TEST(Policy, MarkdownAndFiles) {
  TempDir dir;
  make_pack(dir.path(), {{"critical", 2}}, nullptr);
  std::string pack = dir.path().string();
  Json r = policy::evaluate_pack_policy(opened(pack));
  // write_policy_results writes both files into the pack directory and returns their paths as a
  // pair.
  auto [json_path, md_path] = policy::write_policy_results(opened(pack), r);
  EXPECT_EQ(json_path, dir.path() / "policy-results.json");
  EXPECT_EQ(md_path, dir.path() / "policy-results.md");
  // The JSON file is exactly the canonical document of the evaluated result.
  EXPECT_EQ(read_file(json_path), core::json_document(r));
  // Two criticals at 20 each give 60; empty sections print "- None.", and each component line
  // shows label, status, impact in brackets and message.
  EXPECT_EQ(read_file(md_path),
            "# Talvor Policy Check\n"
            "\n"
            "- Readiness score: 60%\n"
            "- Summary: Blocked by policy.\n"
            "\n"
            "## Blockers\n"
            "\n"
            "- 2 critical vulnerability finding(s) require remediation or explicit release rejection.\n"
            "\n"
            "## Warnings\n"
            "\n"
            "- None.\n"
            "\n"
            "## Score Components\n"
            "\n"
            "- Critical vulnerabilities: blocker (-40) - 2 critical vulnerability finding(s) require remediation or "
            "explicit release rejection.\n"
            "- High vulnerabilities: pass (0) - No high severity warning under current policy.\n"
            "- External endpoint changes: pass (0) - No review-triggering change detected.\n"
            "- Environment variable changes: pass (0) - No review-triggering change detected.\n"
            "- Exposed port changes: pass (0) - No review-triggering change detected.\n");
}

TEST(Policy, BadInput) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  // Returns the ValueError text, or "no error" if evaluation succeeds, so a missing throw shows up
  // as a mismatch rather than a crash.
  auto message = [](const std::string& path) {
    try {
      policy::evaluate_pack_policy(opened(path));
    } catch (const core::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message((dir / "nope").string()), "Release pack not found: " + (dir / "nope").string());
  // A regular file is reported the same way as a missing path.
  EXPECT_EQ(message((dir / "file.txt").string()), "Release pack not found: " + (dir / "file.txt").string());
  fs::create_directories(dir / "empty");
  EXPECT_EQ(message((dir / "empty").string()), "Not a Talvor release pack: " + (dir / "empty").string());

  make_pack(dir / "bad-json", nullptr, nullptr);
  // The diff is cut off after its first key, so parsing fails part way.
  write_file(dir / "bad-json/release-diff.json", "{\"changed_ports\": ");
  // Only the prefix is fixed; the parser's own detail follows the colon.
  EXPECT_EQ(message((dir / "bad-json").string())
                .rfind("Invalid JSON in " + (dir / "bad-json/release-diff.json").string() + ": ", 0),
            0u);

  make_pack(dir / "latin1", nullptr, nullptr);
  // A lone byte above 0x7F that does not start a valid UTF-8 sequence is refused before any JSON
  // is parsed.
  write_file(dir / "latin1/security/vulnerability-summary.json", "{\"note\": \"caf\xe9\"}");
  EXPECT_EQ(message((dir / "latin1").string()),
            "Invalid UTF-8 in " + (dir / "latin1/security/vulnerability-summary.json").string());

  make_pack(dir / "word-count", {{"critical", "many"}}, nullptr);
  // A word where a number is expected raises an error whose text names the offending key.
  EXPECT_NE(message((dir / "word-count").string()).find("critical"), std::string::npos);
}

}  // namespace policy_test
