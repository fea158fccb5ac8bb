/*
 * Reads OpenVEX documents into VexStatement records, matches them against grype matches, and
 * builds the one OpenVEX document of the statements that applied. load_vex collects the project's
 * files and the given files, and passes each text to read_document. read_document checks the
 * document-level rules, then calls read_statement for each statement; read_statement in turn uses
 * check_component and add_purl. Inner checks throw a Fault that holds only the reason.
 * read_document catches it and throws a core::ValueError that names the file and the statement, so
 * the first invalid statement stops the whole load. vex_for_match is then asked once per match,
 * and openvex_document receives the statements it returned.
 */
#include "scanner/vex.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "pack/reader.hpp"

namespace talvor::scanner {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The accepted values of a statement's status; anything else is rejected in read_statement.
constexpr std::array<std::string_view, 4> STATUSES = {"not_affected", "affected", "fixed", "under_investigation"};
// The accepted justification values; a justification, when present, must be one of these strings.
constexpr std::array<std::string_view, 5> JUSTIFICATIONS = {
    "component_not_present", "vulnerable_code_not_present", "vulnerable_code_not_in_execute_path",
    "vulnerable_code_cannot_be_controlled_by_adversary", "inline_mitigations_already_exist"};
// The key lists below are closed: expect_keys rejects any key they do not name, so a typo in a
// document fails the load instead of being ignored.
constexpr std::array<std::string_view, 9> DOCUMENT_KEYS = {
    "@context", "@id", "author", "role", "timestamp", "last_updated", "version", "tooling", "statements"};
constexpr std::array<std::string_view, 13> STATEMENT_KEYS = {"@id",
                                                             "version",
                                                             "vulnerability",
                                                             "timestamp",
                                                             "last_updated",
                                                             "products",
                                                             "status",
                                                             "supplier",
                                                             "status_notes",
                                                             "justification",
                                                             "impact_statement",
                                                             "action_statement",
                                                             "action_statement_timestamp"};
// Hash algorithm names a component's hashes map may use; each value must also be a string.
constexpr std::array<std::string_view, 12> HASH_KEYS = {"md5",      "sha1",        "sha-256",     "sha-384",
                                                        "sha-512",  "sha3-224",    "sha3-256",    "sha3-384",
                                                        "sha3-512", "blake2s-256", "blake2b-256", "blake2b-512"};
constexpr std::array<std::string_view, 4> VULNERABILITY_KEYS = {"@id", "name", "description", "aliases"};
constexpr std::array<std::string_view, 4> COMPONENT_KEYS = {"@id", "identifiers", "hashes", "subcomponents"};

// A linear search, which is enough for the short fixed lists above.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A problem of one document, worded by the caller with the file's name.
struct Fault {
  // Only the reason, worded to follow a subject, for example "has an unknown justification".
  // read_document prefixes the file name and the statement label.
  std::string why;
};

// An empty string counts as missing, wherever this is the test.
bool is_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// With an empty `where`, the message starts with "has" so that the caller's statement label fits
// in front of it. For example, where "its vulnerability" and key "cvss" give "its vulnerability
// has an unknown key "cvss"".
void expect_keys(const Json& object, const auto& allowed, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (!one_of(allowed, key)) throw Fault{(where.empty() ? "" : where + " ") + "has an unknown key \"" + key + "\""};
  }
}

// The package URL of a product or subcomponent, when it names one.
void add_purl(const Json& component, std::vector<std::string>& purls) {
  // A pkg: @id and identifiers.purl are both collected, so one component can add two entries.
  // Qualifiers are cut here so that they play no part in matching.
  const Json& id = core::field(component, "@id");
  if (id.is_string() && id.get_ref<const std::string&>().starts_with("pkg:")) {
    purls.push_back(purl_without_qualifiers(id.get_ref<const std::string&>()));
  }
  const Json& purl = core::field(core::map_field(component, "identifiers"), "purl");
  if (is_text(purl)) purls.push_back(purl_without_qualifiers(purl.get_ref<const std::string&>()));
}

// A component needs a non-empty @id or an identifiers object. The identifiers may use only purl,
// cpe22 and cpe23, each with a string value.
void check_component(const Json& component, const std::string& where) {
  if (!component.is_object()) throw Fault{where + " is not an object"};
  expect_keys(component, COMPONENT_KEYS, where);
  const Json& identifiers = core::field(component, "identifiers");
  if (!is_text(core::field(component, "@id")) && !identifiers.is_object()) {
    throw Fault{where + " has neither @id nor identifiers"};
  }
  if (identifiers.is_object()) {
    for (const auto& [key, value] : identifiers.items()) {
      if (key != "purl" && key != "cpe22" && key != "cpe23") throw Fault{where + " has an unknown identifier " + key};
      if (!value.is_string()) throw Fault{where + " identifier " + key + " is not a string"};
    }
  } else if (!identifiers.is_null()) {
    throw Fault{where + " identifiers is not an object"};
  }
  const Json& hashes = core::field(component, "hashes");
  if (hashes.is_null()) return;
  if (!hashes.is_object()) throw Fault{where + " hashes is not an object"};
  for (const auto& [key, value] : hashes.items()) {
    // A known key with a non-string value gets the same "unknown hash" message as an unknown key.
    if (!one_of(HASH_KEYS, key) || !value.is_string()) throw Fault{where + " has an unknown hash " + key};
  }
}

// Builds `names` in a fixed order: the vulnerability's name, then its @id, then each alias.
// vex_for_match compares all of them.
VexStatement read_statement(const Json& s, const std::string& author, const std::string& doc_timestamp) {
  if (!s.is_object()) throw Fault{"is not an object"};
  expect_keys(s, STATEMENT_KEYS, "");
  const Json& vuln = core::field(s, "vulnerability");
  if (!vuln.is_object()) throw Fault{"has no vulnerability object"};
  expect_keys(vuln, VULNERABILITY_KEYS, "its vulnerability");
  if (!is_text(core::field(vuln, "name"))) throw Fault{"has no vulnerability name"};
  VexStatement out;
  // Plain indexing is fine here because is_text above has just proved the name exists.
  out.names.push_back(vuln["name"].get<std::string>());
  if (is_text(core::field(vuln, "@id"))) out.names.push_back(vuln["@id"].get<std::string>());
  const Json& aliases = core::field(vuln, "aliases");
  if (!aliases.is_null()) {
    if (!aliases.is_array()) throw Fault{"has aliases that are not a list"};
    for (const auto& alias : aliases) {
      if (!alias.is_string()) throw Fault{"has an alias that is not a string"};
      out.names.push_back(alias.get<std::string>());
    }
  }
  const Json& status = core::field(s, "status");
  if (!status.is_string() || !one_of(STATUSES, status.get_ref<const std::string&>())) {
    throw Fault{"has no status of not_affected, affected, fixed or under_investigation"};
  }
  out.status = status.get<std::string>();
  const Json& justification = core::field(s, "justification");
  if (!justification.is_null() &&
      (!justification.is_string() || !one_of(JUSTIFICATIONS, justification.get_ref<const std::string&>()))) {
    throw Fault{"has an unknown justification"};
  }
  // When these keys are present they must be strings. Empty strings pass here, but they do not
  // count as an impact_statement or action_statement in the checks that follow.
  for (const char* key : {"impact_statement", "action_statement", "status_notes", "supplier", "timestamp",
                          "last_updated", "action_statement_timestamp", "@id"}) {
    const Json& v = core::field(s, key);
    if (!v.is_null() && !v.is_string()) throw Fault{std::string("has a ") + key + " that is not a string"};
  }
  // not_affected needs a justification or a non-empty impact_statement, and affected needs a
  // non-empty action_statement. fixed and under_investigation need neither.
  if (out.status == "not_affected" && justification.is_null() && !is_text(core::field(s, "impact_statement"))) {
    throw Fault{"is not_affected without a justification or an impact_statement"};
  }
  if (out.status == "affected" && !is_text(core::field(s, "action_statement"))) {
    throw Fault{"is affected without an action_statement"};
  }
  const Json& version = core::field(s, "version");
  // When present, version must be a JSON integer of 1 or more, so 0, "2" and 1.5 are all rejected.
  if (!version.is_null() && !(version.is_number_integer() && version.get<long long>() >= 1)) {
    throw Fault{"has a version that is not a positive integer"};
  }
  const Json& products = core::field(s, "products");
  if (!products.is_null() && !products.is_array()) throw Fault{"has products that are not a list"};
  // The subcomponents of every product go into one purl list, and the products' own identifiers
  // are not collected. A statement whose products have no subcomponents stays unrestricted and
  // applies to every package of a named vulnerability.
  if (products.is_array()) {
    for (const auto& product : products) {
      check_component(product, "a product");
      const Json& subs = core::field(product, "subcomponents");
      if (subs.is_null()) continue;
      if (!subs.is_array()) throw Fault{"has subcomponents that are not a list"};
      for (const auto& sub : subs) {
        check_component(sub, "a subcomponent");
        // Only one level of nesting is accepted.
        if (sub.contains("subcomponents")) throw Fault{"has a subcomponent with subcomponents"};
        // A subcomponent without a package URL matches nothing, but still
        // restricts the statement to its subcomponents.
        out.restricted = true;
        add_purl(sub, out.purls);
      }
    }
  }
  // The whole statement is kept for openvex_document. expect_keys has already limited it to the
  // OpenVEX statement keys.
  out.statement = s;
  out.author = author;
  const Json& own = core::field(s, "timestamp");
  // The statement's own non-empty timestamp is used if there is one, else the document's.
  // vex_for_match compares this value.
  out.timestamp = is_text(own) ? own.get<std::string>() : doc_timestamp;
  return out;
}

void read_document(std::string_view text, const std::string& file, VexStatements& out) {
  Json doc;
  try {
    doc = core::parse_json(text);
  } catch (const core::ValueError&) {
    throw core::ValueError("Invalid VEX document " + file + ": not valid JSON.");
  }
  // fail always throws, so no check after a call to it runs with a bad document.
  auto fail = [&](const std::string& why) {
    throw core::ValueError("Invalid VEX document " + file + ": " + why + ".");
  };
  if (!doc.is_object()) fail("not a JSON object");
  try {
    expect_keys(doc, DOCUMENT_KEYS, "the document");
  } catch (const Fault& f) {
    fail(f.why);
  }
  const Json& context = core::field(doc, "@context");
  // Any context under the OpenVEX namespace is accepted, whatever version follows the prefix.
  if (!context.is_string() || !context.get_ref<const std::string&>().starts_with("https://openvex.dev/ns")) {
    fail("@context is not an OpenVEX context");
  }
  for (const char* key : {"@id", "author", "timestamp"}) {
    if (!is_text(core::field(doc, key))) fail(std::string(key) + " is missing or not a string");
  }
  const Json& version = core::field(doc, "version");
  if (!(version.is_number_integer() && version.get<long long>() >= 1)) fail("version is not a positive integer");
  const Json& statements = core::field(doc, "statements");
  // A document with an empty statements list is rejected, not read as contributing nothing.
  if (!statements.is_array() || statements.empty()) fail("statements is missing or empty");
  const std::string author = doc["author"].get<std::string>();
  const std::string timestamp = doc["timestamp"].get<std::string>();
  // Statements already pushed from this document stay in `out`, but the exception leaves load_vex,
  // so nothing is returned to the caller.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    try {
      out.push_back(read_statement(statements[i], author, timestamp));
    } catch (const Fault& f) {
      // The label counts from 1 and adds the vulnerability name cut to 80 code points when there
      // is one. The third statement named "ABC-1" reads "statement 3 (ABC-1) has an unknown
      // justification".
      const Json& name = core::field(core::map_field(statements[i], "vulnerability"), "name");
      std::string label = "statement " + std::to_string(i + 1);
      if (is_text(name)) label += " (" + std::string(core::cut_code_points(name.get<std::string>(), 80)) + ")";
      fail(label + " " + f.why);
    }
  }
}

}  // namespace

// The '#' is searched for only after the '?', so a subpath is kept. "pkg:npm/a@1?arch=x#lib/y"
// becomes "pkg:npm/a@1#lib/y", "pkg:npm/a@1?x=1" becomes "pkg:npm/a@1", and a URL without '?' is
// returned unchanged.
std::string purl_without_qualifiers(std::string_view purl) {
  auto question = purl.find('?');
  if (question == std::string_view::npos) return std::string(purl);
  auto hash = purl.find('#', question);
  std::string out(purl.substr(0, question));
  if (hash != std::string_view::npos) out += purl.substr(hash);
  return out;
}

VexStatements load_vex(const fs::path& root, const std::vector<std::string>& files) {
  VexStatements out;
  // The project's own statements: the project may come from someone else, so
  // links are never followed and sizes are bounded (the pack reader's rules).
  std::error_code ec;
  // Both .talvor and .talvor/vex are checked with symlink_status, so a link in place of either
  // directory means that no project statements are read.
  const fs::path dir = root / PROJECT_VEX_DIR;
  std::vector<std::string> names;
  if (fs::is_directory(fs::symlink_status(root / ".talvor", ec)) && fs::is_directory(fs::symlink_status(dir, ec))) {
    // A listing error ends the loop quietly, and whatever names were gathered by then are still
    // read.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Only visible files named *.json are read. The length test rules out a file called exactly
      // ".json".
      if (name.size() > 5 && name.ends_with(".json") && name.front() != '.') names.push_back(std::move(name));
    }
  }
  // Sorting makes the reading order independent of the file system. The order matters because, on
  // equal timestamps, the statement read last wins in vex_for_match.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string rel = std::string(PROJECT_VEX_DIR) + "/" + name;
    std::optional<std::string> bytes;
    try {
      // The pack reader's read errors become one core::ValueError naming the path. A document for
      // which the reader returns nothing is skipped.
      bytes = pack::read_document(root, rel);
    } catch (const pack::ReadError& e) {
      throw core::ValueError("Cannot read VEX document " + rel + ": " + e.what());
    }
    if (bytes) read_document(core::decode_text(*bytes), rel, out);
  }
  // The --vex files are given by the user and are read as given. is_regular_file follows links,
  // and only the size limit is checked.
  for (const auto& file : files) {
    const std::string shown = core::display_path(file);
    if (!fs::is_regular_file(file, ec)) throw core::ValueError("Cannot read VEX document " + shown + ": not a file.");
    // ec is set by file_size and tested after the size comparison, so an unreadable size also ends
    // up here.
    if (fs::file_size(file, ec) > pack::MAX_DOCUMENT_BYTES || ec) {
      throw core::ValueError("Cannot read VEX document " + shown + ": too large or unreadable.");
    }
    read_document(core::read_text(file), shown, out);
  }
  return out;
}

bool vex_suppresses(std::string_view status) { return status == "not_affected" || status == "fixed"; }

// Collects the ids the match can be known by: its vulnerability id and the id of every related
// vulnerability. A statement applies when any of its names equals one of these ids.
const VexStatement* vex_for_match(const VexStatements& statements, const Json& match) {
  if (statements.empty()) return nullptr;
  const Json& vuln = core::map_field(match, "vulnerability");
  std::vector<std::string> ids;
  if (is_text(core::field(vuln, "id"))) ids.push_back(vuln["id"].get<std::string>());
  for (const auto& related : core::list_field(match, "relatedVulnerabilities")) {
    if (is_text(core::field(related, "id"))) ids.push_back(related["id"].get<std::string>());
  }
  if (ids.empty()) return nullptr;
  const Json& purl = core::field(core::map_field(match, "artifact"), "purl");
  // Without a package URL on the match, `package` is empty, so no restricted statement can apply
  // to it.
  const std::string package = is_text(purl) ? purl_without_qualifiers(purl.get_ref<const std::string&>()) : "";

  const VexStatement* best = nullptr;
  for (const auto& s : statements) {
    bool named = std::any_of(s.names.begin(), s.names.end(),
                             [&](const std::string& n) { return std::find(ids.begin(), ids.end(), n) != ids.end(); });
    if (!named) continue;
    if (s.restricted && (package.empty() || std::find(s.purls.begin(), s.purls.end(), package) == s.purls.end())) {
      continue;
    }
    // Timestamps are compared as plain strings. With ">=", a statement read later replaces an
    // earlier one with an equal timestamp.
    if (!best || s.timestamp >= best->timestamp) best = &s;
  }
  return best;
}

Json openvex_document(const std::vector<const VexStatement*>& applied, const std::string& timestamp) {
  Json statements = Json::array();
  std::set<std::string> seen, authors_seen;
  std::vector<std::string> authors;
  for (const VexStatement* s : applied) {
    Json statement = s->statement;
    // The timestamp is filled in before the duplicate check, so the output statement stands alone
    // without its source document.
    if (!statement.contains("timestamp")) statement["timestamp"] = s->timestamp;
    // A statement that applied to several matches arrives once per match and is kept once, the
    // first time it is seen. Authors are gathered only from kept statements, in first-seen order
    // and without repeats.
    if (!seen.insert(core::json_compact(statement)).second) continue;
    statements.push_back(std::move(statement));
    if (authors_seen.insert(s->author).second) authors.push_back(s->author);
  }
  // The same statements always give the same document name.
  const std::string id = "urn:talvor:vex:" + core::sha256_hex(core::json_compact(statements)).substr(0, 32);
  return {{"@context", OPENVEX_CONTEXT},
          {"@id", id},
          {"author", core::join(authors, ", ")},
          {"timestamp", timestamp},
          {"version", 1},
          {"tooling", std::string("talvor-cli ") + core::VERSION},
          {"statements", std::move(statements)}};
}

}  // namespace talvor::scanner
