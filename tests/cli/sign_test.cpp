// `talvor sign` and `checksums --verify --key`: a signed pack is checked by
// independent verifiers, each with its own tools: the buyer's routes of
// SIGNATURE.md under plain `sh` (dash) with coreutils and openssl, the
// Sigstore project's @sigstore/verify on the bundle, openssl on the DSSE
// encoding, and talvor itself. Every tampering must fail every verifier
// that reads what was tampered with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "support/bounded_run.hpp"
#include "support/support.hpp"

namespace sign_test {

using namespace talvor::test;

namespace {

// Quotes a path for bash, since every command below is built as one string.
std::string q(const fs::path& p) { return bash_quoted(p.string()); }
BashResult sh(const std::string& command, const fs::path& cwd = {}) { return run_bash(command, cwd); }

// Returns only the permission bits, or 0 when the path cannot be stat'ed, so a missing file never
// matches 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A pack with every rendering: evidence HTML and Markdown, PDF, SARIF,
// JUnit, and the policy documents.
fs::path make_full_pack(const TempDir& dir, const std::string& name = "out") {
  // One environment variable read and one URL, plus a compose service with a port, so the scan
  // documents have content.
  write_file(dir / "proj/app.py", "import os\nos.environ['API_KEY']\nURL = 'https://api.example.com/v1'\n");
  write_file(dir / "proj/docker-compose.yml", "services:\n  web:\n    image: nginx\n    ports: ['8080:80']\n");
  // PATH points nowhere and fakebin is off, so the SBOM is manifest-only and vulnerabilities are
  // missing, as the signed predicate later expects.
  const RunOptions no_tools{.env = {{"PATH", "/nonexistent"}}, .fakebin = false};
  auto r =
      run_talvor({"pack", (dir / "proj").string(), "-p", "Shop", "-v", "1.0", "-o", (dir / name).string()}, no_tools);
  EXPECT_EQ(r.code, 0) << r.err;
  // pack writes into a directory named after product and version, under the output directory.
  const fs::path pack = fs::canonical(dir / name / "release-pack-shop-1.0");
  EXPECT_EQ(run_talvor({"policy-check", pack.string()}).code, 0);
  // PDF, SARIF and JUnit exports are added so that each rendering is among the signed files.
  for (const char* format : {"pdf", "sarif", "junit"}) {
    r = run_talvor({"export", pack.string(), "-f", format});
    EXPECT_EQ(r.code, 0) << format << r.err;
  }
  return pack;
}

struct Keys {
  fs::path priv, pub;
};

// Makes a key pair in dir/name and returns the two paths talvor writes there.
Keys generate(const TempDir& dir, const std::string& name) {
  auto r = run_talvor({"sign", "--generate-key", (dir / name).string()});
  EXPECT_EQ(r.code, 0) << r.err;
  return {dir / name / "private-key.pem", dir / name / "public-key.pem"};
}

// The ```sh blocks of a Markdown text, in order.
std::vector<std::string> shell_blocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    // Only a line that is exactly ```sh opens a block and only one that is exactly ``` closes it;
    // other fences are ignored, and a block still open at the end of the text is dropped.
    if (!inside && line == "```sh") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

// A block of SIGNATURE.md run as the buyer runs it: POSIX sh (dash), in the
// pack, with KEY set and nothing on PATH but the system's tools.
BashResult buyer_route(const fs::path& pack, const fs::path& pub, const std::string& block) {
  // The script is named by a hash of its text, so different blocks get different files; it lives
  // beside the pack so that the pack gains no unsigned file.
  const fs::path script = pack.parent_path() / ("route-" + std::to_string(std::hash<std::string>{}(block)) + ".sh");
  write_file(script, block);
  // env -i empties the environment, so only PATH and KEY reach the script; dash runs it in the
  // pack.
  return sh("env -i PATH=/usr/bin:/bin KEY=" + q(pub) + " dash " + q(script), pack);
}

// Both routes of SIGNATURE.md: the signature of the list, then the files.
BashResult sh_verifier(const fs::path& pack, const fs::path& pub) {
  const auto blocks = shell_blocks(read_file(pack / "SIGNATURE.md"));
  // SIGNATURE.md must hold four sh blocks: the key fingerprint, the list's signature, the file
  // check and the talvor route. This verifier runs the second and the third.
  EXPECT_EQ(blocks.size(), 4u);
  if (blocks.size() != 4) return {1, "no routes"};
  BashResult signature = buyer_route(pack, pub, blocks[1]);
  BashResult files = buyer_route(pack, pub, blocks[2]);
  // The signature check's exit code wins if it is non-zero, else the file check's; the two outputs
  // are joined, so a pass reads "Verified OK" then "Files: OK".
  return {signature.code != 0 ? signature.code : files.code, signature.out + files.out};
}

// The Sigstore project's verifier, installed in npm's global root by
// scripts/install-deps.sh --test; a test that needs it fails without it.
fs::path sigstore_modules() {
  // Looked up once per process; the trailing newlines of npm's output are trimmed.
  static const fs::path root = [] {
    std::string out = capture("npm root --global 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return fs::path(out);
  }();
  // EXPECT rather than ASSERT: a missing module fails the test, but the path is still returned.
  EXPECT_TRUE(fs::exists(root / "@sigstore/verify/package.json"))
      << "@sigstore/verify is not installed: run scripts/install-deps.sh --test";
  return root;
}

BashResult sigstore_verifier(const fs::path& pack, const fs::path& pub) {
  // The Node script gets the module root, the pack and the public key as its arguments.
  return sh("node " + q(source_dir() / "tests/support/sigstore_verify.js") + " " + q(sigstore_modules()) + " " +
            q(pack) + " " + q(pub));
}

// openssl on the DSSE pre-authentication encoding of the bundle, then
// sha256sum on its subjects (python3 only takes the envelope apart).
BashResult dsse_verifier(const fs::path& pack, const fs::path& pub) {
  // The script rebuilds the DSSE pre-authentication encoding (DSSEv1, the payload type's length
  // and bytes, then the payload's length and bytes), writes out the first signature, and lists the
  // statement's subjects in sha256sum's line format.
  const std::string script = R"(
import base64, json, sys
out = sys.argv[1]
env = json.load(open('release-pack.sigstore.json'))['dsseEnvelope']
payload = base64.b64decode(env['payload'])
kind = env['payloadType'].encode()
open(out + '/pae', 'wb').write(b'DSSEv1 %d %s %d %s' % (len(kind), kind, len(payload), payload))
open(out + '/sig', 'wb').write(base64.b64decode(env['signatures'][0]['sig']))
with open(out + '/subjects', 'w') as f:
    for s in json.loads(payload)['subject']:
        f.write(s['digest']['sha256'] + '  ' + s['name'] + '\n')
)";
  write_file(pack.parent_path() / "dsse.py", script);
  // openssl checks the signature over the encoding, then sha256sum checks each subject in the
  // pack. The exit status is kept across the removal of the temporary directory. Only listed
  // subjects are checked, so an added file does not fail this verifier.
  return sh("t=$(mktemp -d) && python3 ../dsse.py \"$t\" && openssl dgst -sha256 -verify " + q(pub) +
                " -signature \"$t/sig\" \"$t/pae\" && sha256sum -c --quiet --strict \"$t/subjects\"; s=$?; rm -rf "
                "\"$t\"; exit $s",
            pack);
}

RunResult talvor_verifier(const fs::path& pack, const fs::path& pub) {
  return run_talvor({"checksums", pack.string(), "--verify", "--key", pub.string()});
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Flips the bits of one byte in the middle of a file.
void flip_byte(const fs::path& file) {
  // XOR with 1 flips the lowest bit, so the byte always changes and the size stays the same.
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(file, bytes);
}

// The first 64 characters of sha256sum's line are the hex digest.
std::string sha256_of(const fs::path& file) { return sh("sha256sum " + q(file)).out.substr(0, 64); }

// Rewrites the bundle's statement with python3, keeping its signature.
void rewrite_payload(const fs::path& pack, const std::string& python_edit) {
  // The statement is decoded, edited by the Python fragment, re-encoded and written back, while
  // the signature stays as it was, so the bundle now carries bytes other than those signed.
  const std::string script =
      "import base64, json\nb = json.load(open('release-pack.sigstore.json'))\n"
      "st = json.loads(base64.b64decode(b['dsseEnvelope']['payload']))\n" +
      python_edit +
      "\nb['dsseEnvelope']['payload'] = base64.b64encode(json.dumps(st).encode()).decode()\n"
      "json.dump(b, open('release-pack.sigstore.json', 'w'))\n";
  write_file(pack.parent_path() / "edit.py", script);
  // Runs in the pack, where the script's relative file name resolves.
  ASSERT_EQ(sh("python3 ../edit.py", pack).code, 0);
}

}  // namespace

TEST(Sign, SignsEveryFileForEveryVerifier) {
  TempDir dir;
  // Without @sigstore/verify the bundle cannot be checked, so the test stops at once.
  ASSERT_TRUE(fs::exists(sigstore_modules() / "@sigstore/verify/package.json")) << "run scripts/install-deps.sh --test";
  fs::path pack = make_full_pack(dir);
  auto r = run_talvor({"sign", "--generate-key", (dir / "keys").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  Keys keys{dir / "keys/private-key.pem", dir / "keys/public-key.pem"};
  // The private key is owner-only, the public key world-readable, and the key directory
  // owner-only.
  EXPECT_EQ(mode_of(keys.priv), 0600u);
  EXPECT_EQ(mode_of(keys.pub), 0644u);
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  // The fingerprint printed is the one openssl computes from the public key.
  BashResult fp = sh("openssl pkey -pubin -in " + q(keys.pub) + " -outform DER | sha256sum");
  ASSERT_EQ(fp.code, 0) << fp.out;
  const std::string fingerprint = fp.out.substr(0, 64);
  EXPECT_EQ(r.out, "Signing key pair created\n  Private key: " + keys.priv.string() +
                       " (keep it secret)\n  Public key: " + keys.pub.string() +
                       " (give it to buyers)\n  Fingerprint: " + fingerprint + "\n");
  // The generated key is ECDSA on the P-256 curve.
  EXPECT_EQ(sh("openssl pkey -in " + q(keys.priv) + " -noout -text | grep -c 'NIST CURVE: P-256'").out, "1\n");

  // Kept to show below that signing leaves checksums.json as it was.
  const std::string checksums = read_file(pack / "checksums.json");
  r = run_talvor({"sign", pack.string(), "--key", keys.priv.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // SHA256SUMS is what sha256sum itself writes for every file but the
  // signature files, in walk order.
  const std::string sums = read_file(pack / "SHA256SUMS");
  // Every file but the four signature files goes to sha256sum. Both listings are sorted before
  // they are compared, so only the set of lines must match here; the order is checked further
  // down.
  BashResult coreutils =
      sh("find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig ! -name release-pack.sigstore.json ! -name "
         "SIGNATURE.md -printf '%P\\0' | sort -z | xargs -0 sha256sum",
         pack);
  ASSERT_EQ(coreutils.code, 0) << coreutils.out;
  auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(sums), sorted(coreutils.out));
  // n, the number of signed files, shows up in the console output, the bundle and the verifiers'
  // messages.
  const std::size_t n = sorted(sums).size();
  for (const char* covered : {"checksums.json", "checksums.md", "README.md", "evidence-pack.html", "evidence-pack.md",
                              "evidence-pack.pdf", "evidence-pack.sarif", "policy-results.xml", "policy-results.json",
                              "sbom/sbom.cyclonedx.json", "services.json"}) {
    EXPECT_NE(sums.find("  " + std::string(covered) + "\n"), std::string::npos) << covered;
  }
  // Walk order: sbom/ before scan-summary.json, README.md first.
  EXPECT_LT(sums.find("  sbom/sbom-summary.json\n"), sums.find("  scan-summary.json\n"));
  // README.md is the first line: 64 hex characters, two spaces, then the name.
  EXPECT_EQ(sums.substr(64, 12), "  README.md\n");
  EXPECT_EQ(r.out, "Release pack signed\n  Pack: " + pack.string() + "\n  Files signed: " + std::to_string(n) +
                       "\n  List: " + pack.string() + "/SHA256SUMS\n  Signature: " + pack.string() +
                       "/SHA256SUMS.sig\n  Sigstore bundle: " + pack.string() +
                       "/release-pack.sigstore.json\n  How to verify: " + pack.string() +
                       "/SIGNATURE.md\n  Key fingerprint: " + fingerprint + "\n");
  // Signing changes no file of the pack and writes no checksums.json.sig.
  EXPECT_EQ(read_file(pack / "checksums.json"), checksums);
  EXPECT_FALSE(fs::exists(pack / "checksums.json.sig"));

  // openssl checks the detached signature as the issue's buyer types it.
  BashResult v = sh("base64 -d SHA256SUMS.sig > ../sig.der && openssl dgst -sha256 -verify " + q(keys.pub) +
                        " -signature ../sig.der SHA256SUMS",
                    pack);
  EXPECT_EQ(v.out, "Verified OK\n");

  // The bundle: media types, the key named by its fingerprint, one subject
  // per line of SHA256SUMS, and talvor's predicate (with how the evidence
  // was made: no tools and no git here).
  BashResult statement =
      sh("python3 -c 'import base64, json; b = json.load(open(\"release-pack.sigstore.json\")); "
         "e = b[\"dsseEnvelope\"]; s = json.loads(base64.b64decode(e[\"payload\"])); "
         "print(b[\"mediaType\"]); print(e[\"payloadType\"]); "
         "print(b[\"verificationMaterial\"][\"publicKey\"][\"hint\"]); "
         "print(s[\"_type\"]); print(s[\"predicateType\"]); print(len(s[\"subject\"])); "
         "print(json.dumps(s[\"predicate\"], sort_keys=True)); "
         "print(\"\".join(x[\"digest\"][\"sha256\"] + \"  \" + x[\"name\"] + \"\\n\" for x in s[\"subject\"]) == "
         "open(\"SHA256SUMS\").read())'",
         pack);
  ASSERT_EQ(statement.code, 0) << statement.out;
  // generated_at ends with print's newline, which is cut off below.
  const std::string generated_at =
      sh("python3 -c 'import json; print(json.load(open(\"release-manifest.json\"))[\"generated_at\"])'", pack).out;
  const std::string score =
      sh("python3 -c 'import json; p = json.load(open(\"policy-results.json\")); print(p[\"score\"], p[\"summary\"])'",
         pack)
          .out;
  // The script prints score and summary as "score summary" and a newline. For "80 pass" and a
  // newline, the space is at 2 and the size 8, so the score is "80" and the decision takes 8-2-2 =
  // 4 characters, "pass".
  const std::string policy_score = score.substr(0, score.find(' '));
  const std::string decision = score.substr(score.find(' ') + 1, score.size() - score.find(' ') - 2);
  // The predicate records no source revision, no syft or grype version, a manifest-only SBOM and
  // missing vulnerabilities, as nothing was on PATH and there is no git repository.
  EXPECT_EQ(statement.out, "application/vnd.dev.sigstore.bundle.v0.3+json\napplication/vnd.in-toto+json\n" +
                               fingerprint + "\nhttps://in-toto.io/Statement/v1\nurn:talvor:release-pack:v1\n" +
                               std::to_string(n) + "\n{\"generated_at\": \"" +
                               generated_at.substr(0, generated_at.size() - 1) + "\", \"policy\": {\"decision\": \"" +
                               decision + "\", \"score\": " + policy_score +
                               "}, \"product\": \"Shop\", \"provenance\": {\"source_revision\": null, \"tools\": "
                               "{\"grype\": null, \"syft\": null}, \"vulnerability_db\": {\"built\": null}}, \"sbom\": "
                               "{\"status\": \"manifest_only\"}, \"version\": "
                               "\"1.0\", \"vulnerabilities\": {\"status\": \"missing\"}}\nTrue\n");

  // Every verifier accepts the pack as signed.
  BashResult route = sh_verifier(pack, keys.pub);
  EXPECT_EQ(route.code, 0) << route.out;
  EXPECT_EQ(route.out, "Verified OK\nFiles: OK\n");
  BashResult sigstore = sigstore_verifier(pack, keys.pub);
  EXPECT_EQ(sigstore.code, 0) << sigstore.out;
  EXPECT_EQ(sigstore.out, "Sigstore bundle: verified (" + std::to_string(n) + " subjects)\n");
  BashResult dsse = dsse_verifier(pack, keys.pub);
  EXPECT_EQ(dsse.code, 0) << dsse.out;
  EXPECT_EQ(dsse.out, "Verified OK\n");
  r = talvor_verifier(pack, keys.pub);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // talvor reports the signature first, then runs the usual checksum check.
  EXPECT_TRUE(r.out.starts_with("Signature: ok (" + std::to_string(n) + " files signed)\nChecksum verification: ok\n"))
      << r.out;
  EXPECT_NE(r.out.find("  Extra: 0\n"), std::string::npos) << r.out;  // no signature file is extra

  // The note: the fingerprint, the key check, and the talvor route, which
  // works as written in a copy of the pack (talvor on PATH).
  const std::string note = read_file(pack / "SIGNATURE.md");
  EXPECT_NE(note.find("`" + fingerprint + "`"), std::string::npos) << note;
  auto blocks = shell_blocks(note);
  ASSERT_EQ(blocks.size(), 4u) << note;
  // The first block prints the key's fingerprint in sha256sum's form for standard input.
  EXPECT_EQ(buyer_route(pack, keys.pub, blocks[0]).out, fingerprint + "  -\n");
  // The fourth block calls talvor, so its build directory goes first on PATH; dash -c runs the
  // block from the pack.
  BashResult own = sh("env -i PATH=" + q(fs::path(TALVOR_BINARY).parent_path()) + ":/usr/bin:/bin KEY=" + q(keys.pub) +
                          " dash -c " + bash_quoted(blocks[3]),
                      pack);
  EXPECT_EQ(own.code, 0) << own.out;
  EXPECT_TRUE(own.out.starts_with("Signature: ok (")) << own.out;
  // No bash-only syntax: process substitution, [[ ]], arrays, pipefail.
  for (const char* bashism : {"<(", "[[", "pipefail", "$'", "function "}) {
    // Each fragment is a form dash would reject or read otherwise.
    EXPECT_EQ(note.find(bashism), std::string::npos) << bashism;
  }
}

TEST(Sign, EveryTamperingFailsEveryVerifierThatReadsIt) {
  TempDir dir;
  ASSERT_TRUE(fs::exists(sigstore_modules() / "@sigstore/verify/package.json")) << "run scripts/install-deps.sh --test";
  const fs::path signed_pack = make_full_pack(dir, "signed");
  Keys keys = generate(dir, "keys"), other = generate(dir, "other");
  ASSERT_EQ(run_talvor({"sign", signed_pack.string(), "--key", keys.priv.string()}).code, 0);

  // Shared beginnings of talvor's first line: file differences, and a bundle whose statement no
  // longer matches.
  const std::string differs = "Signature: failed (the pack differs from what was signed: ";
  const std::string bundle_mismatch =
      "Signature: failed (the signature of release-pack.sigstore.json does not match its statement and this key)";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    std::string talvor_line;  // the first line talvor prints
    // Whether each verifier fails: the buyer's sh routes, @sigstore/verify,
    // openssl on the DSSE encoding. talvor fails every case but the first.
    std::array<bool, 3> fails = {true, true, true};
    // When set, verification uses this key's public half instead of the signing key's.
    const Keys* key = nullptr;
  };
  auto change_services = [](const fs::path& p) { write_file(p / "services.json", "{\"services\": []}\n"); };
  // Which verifiers fail follows from what each reads. The sh routes read SHA256SUMS, its .sig and
  // the files; @sigstore/verify and the DSSE check read the bundle and the files it names, and
  // only @sigstore/verify fails on unlisted files. So an added file passes the DSSE check, a
  // changed SHA256SUMS passes both bundle checks, and a changed bundle passes the sh routes.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, "", {false, false, false}},
      {"evidence-pack.html", [](const fs::path& p) { flip_byte(p / "evidence-pack.html"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"evidence-pack.md", [](const fs::path& p) { flip_byte(p / "evidence-pack.md"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"evidence-pack.pdf", [](const fs::path& p) { flip_byte(p / "evidence-pack.pdf"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"evidence-pack.sarif", [](const fs::path& p) { flip_byte(p / "evidence-pack.sarif"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"policy-results.xml", [](const fs::path& p) { flip_byte(p / "policy-results.xml"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"README.md", [](const fs::path& p) { flip_byte(p / "README.md"); },
       differs + "1 changed, 0 missing, 0 unsigned)"},
      {"subject file", change_services, differs + "1 changed, 0 missing, 0 unsigned)"},
      {"SHA256SUMS rewritten to match a changed file",
       [&](const fs::path& p) {
         const std::string old_digest = sha256_of(p / "services.json");
         change_services(p);
         // The old digest is replaced by the new one inside SHA256SUMS, so the list matches the
         // files but no longer its signature.
         ASSERT_EQ(sh("sed -i 's/" + old_digest + "/" + sha256_of(p / "services.json") + "/' SHA256SUMS", p).code, 0);
       },
       "Signature: failed (the signature does not match SHA256SUMS and this key)"},
      {"bundle payload rewritten to match a changed file",
       [&](const fs::path& p) {
         change_services(p);
         // The bundle's subject is made to match the changed file; the statement then differs from
         // what was signed.
         rewrite_payload(p, "for s in st['subject']:\n    if s['name'] == 'services.json': s['digest']['sha256'] = '" +
                                sha256_of(p / "services.json") + "'");
       },
       bundle_mismatch},
      {"added file",
       [](const fs::path& p) { write_file(p / "notes.txt", "unsigned\n"); },
       differs + "0 changed, 0 missing, 1 unsigned)",
       {true, true, false}},
      {"added link",
       [](const fs::path& p) { fs::create_symlink("/etc/hostname", p / "sbom/extra.json"); },
       differs + "0 changed, 0 missing, 1 unsigned)",
       {true, true, false}},
      {"removed file", [](const fs::path& p) { fs::remove(p / "ports.json"); },
       differs + "0 changed, 1 missing, 0 unsigned)"},
      {"listed file replaced by a link",
       [](const fs::path& p) {
         // A listed file becomes a link to a system file: talvor counts it as missing, not
         // changed, and every verifier fails.
         fs::remove(p / "ports.json");
         fs::create_symlink("/etc/hostname", p / "ports.json");
       },
       differs + "0 changed, 1 missing, 0 unsigned)",
       {true, true, true}},
      // The signature material alone: each verifier that reads it fails.
      {"SHA256SUMS alone",
       [](const fs::path& p) { ASSERT_EQ(sh("sed -i '1s/^./0/' SHA256SUMS", p).code, 0); },
       "Signature: failed (the signature does not match SHA256SUMS and this key)",
       {true, false, false}},
      {"bundle payload alone",
       [](const fs::path& p) { rewrite_payload(p, "st['predicate']['product'] = 'Other'"); },
       bundle_mismatch,
       {false, true, true}},
      {"signature removed",
       [](const fs::path& p) { fs::remove(p / "SHA256SUMS.sig"); },
       "Signature: failed (the pack is not signed)",
       {true, false, false}},
      {"bundle removed",
       [](const fs::path& p) { fs::remove(p / "release-pack.sigstore.json"); },
       "Signature: failed (the pack has no release-pack.sigstore.json)",
       {false, true, true}},
      {"another key",
       [](const fs::path&) {},
       "Signature: failed (the signature does not match SHA256SUMS and this key)",
       {true, true, true},
       &other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path pack = work / "pack";
    // cp -a keeps links and modes, so each case starts from an exact copy of the untouched signed
    // pack.
    ASSERT_EQ(sh("cp -a " + q(signed_pack) + " " + q(pack)).code, 0);
    c.tamper(pack);
    // The key-mismatch case verifies with the other pair's public key.
    const fs::path& pub = c.key ? c.key->pub : keys.pub;
    BashResult route = sh_verifier(pack, pub);
    BashResult sigstore = sigstore_verifier(pack, pub);
    BashResult dsse = dsse_verifier(pack, pub);
    RunResult own = talvor_verifier(pack, pub);
    EXPECT_EQ(route.code != 0, c.fails[0]) << "sh routes: " << route.out;
    EXPECT_EQ(sigstore.code != 0, c.fails[1]) << "@sigstore/verify: " << sigstore.out;
    EXPECT_EQ(dsse.code != 0, c.fails[2]) << "openssl on DSSE: " << dsse.out;
    // An empty expected line marks the untouched case, which must pass.
    if (c.talvor_line.empty()) {
      EXPECT_EQ(own.code, 0) << own.out << own.err;
      EXPECT_TRUE(own.out.starts_with("Signature: ok (")) << own.out;
    } else {
      EXPECT_EQ(own.code, 1) << own.out << own.err;
      EXPECT_EQ(first_line(own.out), c.talvor_line) << own.out;
    }
    // talvor reports every failure on stdout, never on stderr.
    EXPECT_EQ(own.err, "");
  }
}

TEST(Sign, VerificationNamesWhatChangedAndWhatIsUnsigned) {
  TempDir dir;
  const fs::path pack = make_full_pack(dir);
  Keys keys = generate(dir, "keys");
  // Without --key a signed pack says so, in one added line.
  auto before = run_talvor({"checksums", pack.string(), "--verify"});
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  auto unchecked = run_talvor({"checksums", pack.string(), "--verify"});
  EXPECT_EQ(unchecked.code, 0);
  EXPECT_EQ(unchecked.out, "Signature: present, not checked (pass --key with the vendor's public key)\n" + before.out);

  // One change, one removal and three unsigned entries, two files and a link; the zip is not
  // counted.
  flip_byte(pack / "evidence-pack.html");
  fs::remove(pack / "policy-results.xml");
  write_file(pack / "zz-notes.txt", "added\n");
  write_file(pack / "sbom/added.json", "{}\n");
  fs::create_symlink("/etc/hostname", pack / "a-link");
  write_file(pack / "release-pack.zip", "not part of the pack\n");  // a container: never unsigned
  auto r = talvor_verifier(pack, keys.pub);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(
      r.out.starts_with("Signature: failed (the pack differs from what was signed: 1 changed, 1 missing, 3 "
                        "unsigned)\n  Changed: evidence-pack.html\n  Missing: policy-results.xml\n"
                        "  Unsigned: a-link\n  Unsigned: sbom/added.json\n  Unsigned: zz-notes.txt\n"
                        "Checksum verification: failed\n"))
      << r.out;

  // A pack that was never signed.
  TempDir other;
  const fs::path plain = make_full_pack(other);
  r = talvor_verifier(plain, keys.pub);
  EXPECT_EQ(r.code, 1);
  // An unsigned pack fails the signature check, and exits 1, even though its checksums still
  // match.
  EXPECT_TRUE(r.out.starts_with("Signature: failed (the pack is not signed)\nChecksum verification: ok\n")) << r.out;
}

TEST(Sign, TheListIsReadOnceWhateverHappensWhileTheKeyIsRead) {
  // The public key on a FIFO: whoever writes it acts while talvor waits for
  // it. Here the writer swaps SHA256SUMS for a forged list that matches a
  // changed services.json, and only then hands over the key; then the
  // other way round. Read once, the list's signature and the files are
  // checked against the same bytes: both fail, every time.
  TempDir dir;
  const fs::path pack = make_full_pack(dir);
  Keys keys = generate(dir, "keys");
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  // The old digest and then the changed services.json give the forged list: it matches the files,
  // not the signature.
  const std::string old_digest = sha256_of(pack / "services.json");
  write_file(pack / "services.json", "{\"services\": []}\n");
  const std::string genuine = read_file(pack / "SHA256SUMS");
  ASSERT_EQ(
      sh("sed 's/" + old_digest + "/" + sha256_of(pack / "services.json") + "/' SHA256SUMS > " + q(dir / "forged"),
         pack)
          .code,
      0);
  write_file(dir / "genuine", genuine);
  for (const char* swap : {"forged", "genuine"}) {
    SCOPED_TRACE(swap);
    // SHA256SUMS starts as the other list, so the writer's copy changes which list is on disk
    // while talvor waits for the key.
    write_file(pack / "SHA256SUMS", read_file(dir / (std::string(swap) == "forged" ? "genuine" : "forged")));
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The writer opens the FIFO first, which blocks until talvor opens it to read the key; it
      // then copies the swap file over SHA256SUMS and only after that writes the key. kill %1 ends
      // a writer still blocked if talvor never opened the FIFO, and wait reaps it before exiting
      // with talvor's status.
      BashResult r =
          sh("rm -f key.fifo && mkfifo key.fifo || exit 1; "
             "{ exec 3>key.fifo; cp " +
                 std::string(swap) + " " + q(pack / "SHA256SUMS") + "; cat " + q(keys.pub) + " >&3; exec 3>&-; } & " +
                 q(fs::path(TALVOR_BINARY)) + " checksums " + q(pack) +
                 " --verify --key key.fifo; s=$?; kill %1 2>/dev/null; wait; exit $s",
             dir.path());
      // Whichever list talvor read, the signature and the files are checked against those same
      // bytes: the genuine list fails on services.json, the forged one on its signature.
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_TRUE(r.out.starts_with("Signature: failed (")) << r.out;
      EXPECT_EQ(read_file(pack / "SHA256SUMS"), read_file(dir / swap));  // the swap did happen
    }
  }
}

TEST(Sign, NoReadingCommandBreaksTheSeal) {
  TempDir dir;
  // The keys come first, then the pack.
  Keys keys = generate(dir, "keys");
  const fs::path sealed = make_full_pack(dir);
  // The earlier pack for diff, signed after its own refreshes.
  ASSERT_EQ(run_talvor({"sign", sealed.string(), "--key", keys.priv.string()}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;     // PACK and OTHER stand for the packs
    std::vector<std::string> changed;  // what the verification then names
  };
  const Case cases[] = {
      {"zip", {"zip", "PACK"}, {}},
      {"zip elsewhere", {"zip", "PACK", "-o", "OTHER/elsewhere.zip"}, {}},
      {"checksums", {"checksums", "PACK"}, {}},
      {"policy-check", {"policy-check", "PACK"}, {}},
      {"evidence", {"evidence", "PACK"}, {"evidence-pack.html", "evidence-pack.md"}},
      {"export html", {"export", "PACK", "-f", "html"}, {"evidence-pack.html", "evidence-pack.md"}},
      // diff writes reports that checksums.json lists: the refresh rewrites it.
      {"diff into the pack",
       {"diff", "OTHER", "PACK"},
       {"checksums.json", "checksums.md", "release-diff.json", "release-diff.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path pack = work / "pack";
    ASSERT_EQ(sh("cp -a " + q(sealed) + " " + q(pack)).code, 0);
    fs::create_directory(work / "other");
    ASSERT_EQ(sh("cp -a " + q(sealed) + " " + q(work / "other/pack")).code, 0);
    // For diff, the pack first gets release-diff files that checksums.json lists: the old
    // signature is dropped, the pack re-listed and signed again, so the diff has listed entries to
    // rewrite.
    if (std::string(c.name) == "diff into the pack") {
      write_file(pack / "release-diff.json", "{}\n");  // listed, so the diff changes an entry
      write_file(pack / "release-diff.md", "# diff\n");
      fs::remove(pack / "SHA256SUMS.sig");
      fs::remove(pack / "release-pack.sigstore.json");
      ASSERT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
      ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
    }
    const std::string checksums = read_file(pack / "checksums.json"), checksums_md = read_file(pack / "checksums.md");
    const std::string sig = read_file(pack / "SHA256SUMS.sig"), bundle = read_file(pack / "release-pack.sigstore.json");
    std::vector<std::string> args;
    for (const auto& a : c.args) {
      std::string word = a;
      // A suffix after PACK or OTHER is kept: OTHER/elsewhere.zip becomes
      // work/other/elsewhere.zip, while a bare OTHER becomes work/other and then the copy
      // work/other/pack.
      if (word.starts_with("PACK")) word = pack.string() + word.substr(4);
      if (word.starts_with("OTHER")) word = (work / "other").string() + word.substr(5);
      if (word == (work / "other").string()) word = (work / "other/pack").string();
      args.push_back(word);
    }
    auto r = run_talvor(args);
    EXPECT_TRUE(r.code == 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The signature is never removed; checksums.json is rewritten only when an entry changed.
    EXPECT_EQ(read_file(pack / "SHA256SUMS.sig"), sig);
    EXPECT_EQ(read_file(pack / "release-pack.sigstore.json"), bundle);
    // Only the diff case expects checksums.json among its changes, and only then may
    // checksums.json and checksums.md be rewritten.
    const bool relisted = !c.changed.empty() && c.changed[0] == "checksums.json";
    EXPECT_EQ(read_file(pack / "checksums.json") == checksums, !relisted);
    EXPECT_EQ(read_file(pack / "checksums.md") == checksums_md, !relisted);
    // The honest answer: every file the command rewrote with other bytes is
    // changed, nothing else; untouched packs still verify.
    auto v = talvor_verifier(pack, keys.pub);
    std::vector<std::string> reported;
    // Only the lines before the checksum verdict belong to the signature report.
    std::istringstream lines(v.out.substr(0, v.out.find("Checksum verification:")));
    for (std::string line; std::getline(lines, line);) {
      // substr(11) drops the 11 characters of the two spaces and "Changed: ".
      if (line.starts_with("  Changed: ")) reported.push_back(line.substr(11));
      EXPECT_FALSE(line.starts_with("  Missing: ") || line.starts_with("  Unsigned: ")) << line;
    }
    for (const auto& f : reported) {
      // Anything reported as changed must be a file this command is expected to rewrite.
      EXPECT_NE(std::find(c.changed.begin(), c.changed.end(), f), c.changed.end()) << f;
    }
    if (relisted) {
      // When checksums.json was re-listed, the report must equal the expected list, in order.
      EXPECT_EQ(reported, c.changed) << v.out;
    }
    // Any reported change fails verification; with none, it passes.
    EXPECT_EQ(v.code, reported.empty() ? 0 : 1) << v.out;
    EXPECT_TRUE(v.out.starts_with(reported.empty() ? "Signature: ok (" : "Signature: failed (")) << v.out;
  }
}

TEST(Sign, ChecksumsRefusesToResealAChangedSignedPack) {
  TempDir dir;
  Keys keys = generate(dir, "keys");
  const fs::path pack = make_full_pack(dir);
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  write_file(pack / "services.json", "{\"services\": []}\n");
  std::map<std::string, std::string> before;
  // A snapshot of every regular file's bytes, to show that the refused command writes nothing.
  for (const auto& e : fs::recursive_directory_iterator(pack)) {
    if (e.is_regular_file()) before[e.path().string()] = read_file(e.path());
  }
  auto r = run_talvor({"checksums", pack.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Pack is signed and its checksum entries would change; run 'talvor checksums --verify --key "
            "PUBLIC_KEY' to list what changed since it was signed, or remove SHA256SUMS.sig and "
            "release-pack.sigstore.json to accept the pack as it is.\n");
  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(pack)) {
    if (e.is_regular_file()) after[e.path().string()] = read_file(e.path());
  }
  EXPECT_TRUE(before == after) << "the pack was written to";
  // The vendor's way to change a signed pack: drop the signature, re-seal, sign.
  fs::remove(pack / "SHA256SUMS.sig");
  fs::remove(pack / "release-pack.sigstore.json");
  EXPECT_EQ(run_talvor({"checksums", pack.string()}).code, 0);
  EXPECT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  EXPECT_EQ(talvor_verifier(pack, keys.pub).code, 0);
}

TEST(Sign, ZipNeverArchivesAnEarlierArchiveAndCarriesTheSignature) {
  TempDir dir;
  Keys keys = generate(dir, "keys");
  const fs::path pack = make_full_pack(dir);
  // This zip lands inside the pack as release-pack.zip.
  ASSERT_EQ(run_talvor({"zip", pack.string()}).code, 0);  // an archive inside the pack
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  // Signing leaves the inner archive out of SHA256SUMS.
  EXPECT_EQ(read_file(pack / "SHA256SUMS").find("release-pack.zip"), std::string::npos);
  ASSERT_EQ(run_talvor({"zip", pack.string(), "-o", (dir / "elsewhere.zip").string()}).code, 0);
  // unzip -Z1 lists one entry name per line.
  BashResult listing = sh("unzip -Z1 " + q(dir / "elsewhere.zip"));
  ASSERT_EQ(listing.code, 0) << listing.out;
  EXPECT_EQ(listing.out.find("release-pack.zip"), std::string::npos) << listing.out;
  // All four signature files travel in the archive.
  for (const char* name : {"SHA256SUMS\n", "SHA256SUMS.sig\n", "release-pack.sigstore.json\n", "SIGNATURE.md\n"}) {
    EXPECT_NE(listing.out.find(name), std::string::npos) << name << listing.out;
  }
}

TEST(Sign, RefusesWhatItCannotSignHonestly) {
  TempDir dir;
  fs::path pack = make_full_pack(dir);
  Keys keys = generate(dir, "keys");
  // Keys of the wrong type, of the wrong curve and one encrypted, each made owner-read-only below
  // so the permission check passes and the key itself is judged.
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + q(dir / "rsa.pem")).code, 0);
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + q(dir / "p384.pem")).code, 0);
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:pw -out " +
               q(dir / "locked.pem"))
                .code,
            0);
  for (const char* k : {"rsa.pem", "p384.pem", "locked.pem"}) fs::permissions(dir / k, fs::perms::owner_read);
  // A directory with a README but no checksums.json.
  write_file(dir / "empty/README.md", "x\n");
  const std::string shown = pack.string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code = 1;
  };
  // The public key is 0644, so the permission check refuses it before its type is looked at; a
  // directory given as the key is neither a file nor a pipe; a private key given for verifying is
  // refused as not public; generating into the existing key directory never overwrites.
  const Case cases[] = {
      {{"sign", (dir / "empty").string(), "--key", keys.priv.string()},
       "Error: No checksums.json found in " + (dir / "empty").string() + "\n"},
      {{"sign", (dir / "nope").string(), "--key", keys.priv.string()},
       "Error: Pack path must be an existing directory: " + (dir / "nope").string() + "\n"},
      {{"sign", shown, "--key", (dir / "missing.pem").string()},
       "Error: Key file not found: " + (dir / "missing.pem").string() + "\n"},
      {{"sign", shown, "--key", (dir / "rsa.pem").string()},
       "Error: Key file " + (dir / "rsa.pem").string() + " is not an ECDSA P-256 key.\n"},
      {{"sign", shown, "--key", (dir / "p384.pem").string()},
       "Error: Key file " + (dir / "p384.pem").string() + " is not an ECDSA P-256 key.\n"},
      {{"sign", shown, "--key", (dir / "locked.pem").string()},
       "Error: Key file " + (dir / "locked.pem").string() + " is not an unencrypted PEM private key.\n"},
      {{"sign", shown, "--key", keys.pub.string()},
       "Error: Key file " + keys.pub.string() + " is readable or writable by group or others; run 'chmod 600 " +
           keys.pub.string() + "' first.\n"},
      {{"sign", shown, "--key", dir.path().string()},
       "Error: Key file " + dir.path().string() + " is not a regular file or pipe.\n"},
      {{"checksums", shown, "--verify", "--key", keys.priv.string()},
       "Error: Key file " + keys.priv.string() + " is not a PEM public key.\n"},
      {{"sign", "--generate-key", (dir / "keys").string()},
       "Error: " + keys.priv.string() + " already exists; keys are never overwritten.\n"},
      // Usage errors.
      {{"sign", shown}, "", 2},
      {{"sign", "--key", keys.priv.string()}, "", 2},
      {{"sign", shown, "--generate-key", (dir / "k2").string()}, "", 2},
      {{"checksums", shown, "--key", keys.pub.string()}, "", 2},
  };
  const std::string private_key = read_file(keys.priv);
  for (const Case& c : cases) {
    // The trace names the case by its second argument and its last one.
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Usage errors, code 2, leave the message unchecked.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    // No refused command may leave a SHA256SUMS behind.
    EXPECT_FALSE(fs::exists(pack / "SHA256SUMS"));
  }
  EXPECT_EQ(read_file(keys.priv), private_key);
  EXPECT_FALSE(fs::exists(dir / "k2"));

  // What a buyer's sha256sum would follow or misread, and a pack that no
  // longer matches its list, are never signed: one line, nothing written.
  struct Refusal {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string err;
  };
  const Refusal refusals[] = {
      {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p / "sbom/link.json"); },
       "Error: Cannot sign " + shown + ": sbom/link.json is a symbolic link.\n"},
      {"linked directory", [](const fs::path& p) { fs::create_directory_symlink("/etc", p / "etc"); },
       "Error: Cannot sign " + shown + ": etc is a symbolic link.\n"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0644), 0); },
       "Error: Cannot sign " + shown + ": pipe is not a regular file.\n"},
      {"line break", [](const fs::path& p) { write_file(p / "a\nb.txt", "x\n"); },
       "Error: Cannot sign " + shown + ": the file name a\\x0ab.txt holds a line break.\n"},
      {"backslash", [](const fs::path& p) { write_file(p / "a\\b.txt", "x\n"); },
       "Error: Cannot sign " + shown + ": the file name a\\b.txt holds a backslash.\n"},
      {"escape", [](const fs::path& p) { write_file(p / "a\x1b[2Jb.txt", "x\n"); },
       "Error: Cannot sign " + shown + ": the file name a\\x1b[2Jb.txt holds a control character.\n"},
      {"C1 control",
       [](const fs::path& p) {
         write_file(p / "a\xc2\x9b"
                        "b.txt",
                    "x\n");
       },
       "Error: Cannot sign " + shown + ": the file name a\\u009bb.txt holds a control character.\n"},
      {"not UTF-8", [](const fs::path& p) { write_file(p / "a\xff.txt", "x\n"); },
       "Error: Cannot sign " + shown + ": the file name a\\u00ff.txt is not UTF-8.\n"},
      {"changed file",
       [](const fs::path& p) {
         write_file(p / "services.json", "{}\n");
         // A changed file plus an extra one: the pack no longer matches checksums.json.
         write_file(p / "notes.txt", "extra\n");
       },
       "Error: Pack checksums do not match (1 changed, 0 missing, 1 extra); run 'talvor checksums --verify' to list "
       "them, or 'talvor checksums' to accept the pack as it is.\n"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path copy = work / "pack";
    ASSERT_EQ(sh("cp -a " + q(pack) + " " + q(copy)).code, 0);
    c.plant(copy);
    auto r = run_talvor({"sign", copy.string(), "--key", keys.priv.string()});
    EXPECT_EQ(r.code, 1);
    std::string expected = c.err;
    // The messages were written with the original pack's path; the copy's path is put in its
    // place.
    if (auto at = expected.find(shown); at != std::string::npos) expected.replace(at, shown.size(), copy.string());
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    // A refusal leaves none of the four signature files behind.
    for (const char* name : {"SHA256SUMS", "SHA256SUMS.sig", "release-pack.sigstore.json", "SIGNATURE.md"}) {
      EXPECT_FALSE(fs::exists(copy / name)) << name;
    }
  }
}

TEST(Sign, KeysMadeByOpensslAndPipedKeysSign) {
  TempDir dir;
  const fs::path pack = make_full_pack(dir);
  // Both private key forms openssl writes: PKCS#8 and the older SEC1.
  ASSERT_EQ(
      sh("umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q(dir / "k8.pem")).code,
      0);
  // umask 077 makes both key files 0600, so the permission check accepts them.
  ASSERT_EQ(sh("umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out " + q(dir / "sec1.pem")).code, 0);
  for (const char* key : {"k8.pem", "sec1.pem"}) {
    SCOPED_TRACE(key);
    fs::path priv = dir / key, pub = dir / (std::string(key) + ".pub");
    ASSERT_EQ(sh("openssl pkey -in " + q(priv) + " -pubout -out " + q(pub)).code, 0);
    // Each key signs the same pack again, replacing the earlier signature.
    auto r = run_talvor({"sign", pack.string(), "--key", priv.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(talvor_verifier(pack, pub).code, 0);
    // The DSSE route sees the bundle signed by this key.
    EXPECT_EQ(dsse_verifier(pack, pub).out, "Verified OK\n");
  }
  // A key on a pipe, as a CI job hands it over, is taken whatever the bits
  // of the file it came from: the pipe has no readers but talvor.
  fs::permissions(dir / "k8.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // bash's <(...) hands talvor a /dev/fd path to a pipe, so the mode of the file behind it does
  // not matter.
  BashResult piped = sh(q(fs::path(TALVOR_BINARY)) + " sign " + q(pack) + " --key <(cat " + q(dir / "k8.pem") + ")");
  EXPECT_EQ(piped.code, 0) << piped.out;
  EXPECT_EQ(talvor_verifier(pack, dir / "k8.pem.pub").code, 0);
  // The same key read as a file, now world-readable, is refused.
  auto r = run_talvor({"sign", pack.string(), "--key", (dir / "k8.pem").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.find("is readable or writable by group or others") != std::string::npos) << r.err;
}

TEST(SignedZip, UnzippedElsewhereItVerifiesWithEveryVerifierUntilOneByteChanges) {
  // The buyer's whole road: a signed pack zipped (after signing, on a
  // machine without SOURCE_DATE_EPOCH), unzipped elsewhere, checked with sh,
  // coreutils and openssl alone, with @sigstore/verify and with talvor;
  // then one byte of the HTML evidence changes and all three fail.
  TempDir dir;
  ASSERT_TRUE(fs::exists(sigstore_modules() / "@sigstore/verify/package.json")) << "run scripts/install-deps.sh --test";
  const fs::path pack = make_full_pack(dir);
  Keys keys = generate(dir, "keys");
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  auto r = run_talvor({"zip", pack.string()}, {.env = {{"SOURCE_DATE_EPOCH", std::nullopt}}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path buyer = dir / "buyer/pack";
  // The buyer unpacks the archive into a fresh directory, away from the original pack.
  ASSERT_EQ(sh("mkdir -p " + q(buyer) + " && unzip -q " + q(pack / "release-pack.zip") + " -d " + q(buyer)).code, 0);
  const fs::path pub = dir / "vendor-public-key.pem";
  // The key as the buyer received it, under its own name and outside the pack.
  fs::copy_file(keys.pub, pub);

  auto run_all = [&](const char* when) {
    BashResult route = sh_verifier(buyer, pub);
    BashResult sigstore = sigstore_verifier(buyer, pub);
    RunResult own = talvor_verifier(buyer, pub);
    // The transcripts go to stdout, so the run log shows what each verifier printed.
    std::cout << "--- " << when << "\n[sh + coreutils + openssl, exit " << route.code << "]\n"
              << route.out << "[@sigstore/verify, exit " << sigstore.code << "]\n"
              << sigstore.out << "[talvor checksums --verify --key, exit " << own.code << "]\n"
              << own.out << own.err;
    return std::array<int, 3>{route.code, sigstore.code, own.code};
  };
  EXPECT_EQ(run_all("unzipped as received"), (std::array<int, 3>{0, 0, 0}));
  flip_byte(buyer / "evidence-pack.html");
  auto after = run_all("after one byte of evidence-pack.html changed");
  EXPECT_NE(after[0], 0);
  EXPECT_NE(after[1], 0);
  // talvor exits exactly 1 on a failed verification; the other two need only a non-zero exit.
  EXPECT_EQ(after[2], 1);
}

TEST(SignKeys, KeysAndTheirDirectoriesAreJudgedAsSshJudgesThem) {
  // As root every owner is "the user", so the runs drop to nobody; the
  // files another user owns belong to root.
  const bool root = ::geteuid() == 0;
  // Set only under root; the runs below then execute as uid 65534.
  std::optional<uid_t> uid;
  if (root) uid = 65534;
  const uid_t user = root ? 65534 : ::geteuid();
  TempDir dir;
  // 0777, so a run under the dropped uid can create files inside.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  const fs::path pack = make_full_pack(dir);
  Keys keys = generate(dir, "made");
  // lchown changes a link itself, not its target, which matters for the planted link below.
  auto own = [&](const fs::path& p, uid_t owner) { ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p; };
  if (root) {
    // The pack and the generated keys become the dropped user's, so those runs own what they
    // touch.
    ASSERT_EQ(sh("chown -R 65534:65534 " + q(dir / "out") + " " + q(dir / "made")).code, 0);
  }
  auto run = [&](const std::vector<std::string>& args) {
    // Each run gets a 60-second deadline and, under root, the dropped uid.
    return run_bounded(args, {.cwd = dir.path(), .deadline_seconds = 60, .uid = uid});
  };
  struct KeyCase {
    const char* name;
    fs::perms mode;
    bool other_owner;
    std::string err;  // empty: signed
  };
  const std::string key = (dir / "key.pem").string();
  const KeyCase key_cases[] = {
      {"0600, the user's", fs::perms::owner_read | fs::perms::owner_write, false, ""},
      {"0400, the user's", fs::perms::owner_read, false, ""},
      {"group-readable", fs::perms::owner_read | fs::perms::group_read, false,
       "Error: Key file " + key + " is readable or writable by group or others; run 'chmod 600 " + key + "' first.\n"},
      {"writable by others", fs::perms::owner_read | fs::perms::others_write, false,
       "Error: Key file " + key + " is readable or writable by group or others; run 'chmod 600 " + key + "' first.\n"},
      {"another user's", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true,
       "Error: Key file " + key + " is owned by another user.\n"},
  };
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !root) continue;  // only root can give a file away
    fs::remove(dir / "key.pem");
    // A fresh copy each time, so the previous case's owner and mode do not carry over.
    fs::copy_file(keys.priv, dir / "key.pem");
    // Owner 0 is root, another user from the dropped uid's point of view.
    own(dir / "key.pem", c.other_owner ? 0 : user);
    fs::permissions(dir / "key.pem", c.mode, fs::perm_options::replace);
    // With SHA256SUMS removed first, its presence afterwards shows whether this run signed.
    fs::remove(pack / "SHA256SUMS");
    Bounded r = run({"sign", pack.string(), "--key", key});
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << r.describe();
      EXPECT_TRUE(fs::exists(pack / "SHA256SUMS"));
    } else {
      EXPECT_EQ(r.code, 1) << r.describe();
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(pack / "SHA256SUMS"));
    }
  }

  // --generate-key DIR: a fresh directory is made 0700 and the keys 0600
  // and 0644 by their owner; a directory that others could tamper with, or
  // one reached through a link, is refused before anything is written.
  fs::create_directories(dir / "real");
  own(dir / "real", user);
  fs::permissions(dir / "real", fs::perms::owner_all, fs::perm_options::replace);
  // link reaches real through a symbolic link; real stays empty if the link is refused.
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directories(dir / "open");
  own(dir / "open", user);
  fs::permissions(dir / "open", fs::perms::all, fs::perm_options::replace);
  fs::create_directories(dir / "roots");  // the test runner's, 0755
  fs::permissions(dir / "roots",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  // planted is the user's own and owner-only, so only the link inside it can stop key generation.
  fs::create_directories(dir / "planted");
  own(dir / "planted", user);
  fs::permissions(dir / "planted", fs::perms::owner_all, fs::perm_options::replace);
  // A dangling link where the private key would go; victim must never be created through it.
  fs::create_symlink(dir / "victim", dir / "planted/private-key.pem");
  own(dir / "planted/private-key.pem", user);
  struct DirCase {
    const char* name;
    std::string dir, err;
    bool needs_root = false;
  };
  // Below a link, the error names the link component, not the full path.
  const DirCase dir_cases[] = {
      {"through a link", (dir / "link").string(),
       "Error: Cannot keep keys in " + (dir / "link").string() + ": reached through a symbolic link (" +
           (dir / "link").string() + ").\n"},
      {"below a link", (dir / "link/keys").string(),
       "Error: Cannot keep keys in " + (dir / "link/keys").string() + ": reached through a symbolic link (" +
           (dir / "link").string() + ").\n"},
      {"writable by others", (dir / "open").string(),
       "Error: Cannot keep keys in " + (dir / "open").string() + ": writable by group or others.\n"},
      {"another user's", (dir / "roots").string(),
       "Error: Cannot keep keys in " + (dir / "roots").string() + ": owned by another user.\n", true},
      {"a link planted as the key", (dir / "planted").string(),
       "Error: " + (dir / "planted/private-key.pem").string() + " already exists; keys are never overwritten.\n"},
  };
  for (const DirCase& c : dir_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    Bounded r = run({"sign", "--generate-key", c.dir});
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The refused runs wrote nothing: no key in real or open, and nothing created through the
  // planted link.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_TRUE(fs::is_empty(dir / "open"));

  // Both levels of fresh/keys are created; the last one must be 0700.
  Bounded r = run({"sign", "--generate-key", (dir / "fresh/keys").string()});
  ASSERT_EQ(r.code, 0) << r.describe();
  for (auto [p, mode] : {std::pair{dir / "fresh/keys", 0700u}, std::pair{dir / "fresh/keys/private-key.pem", 0600u},
                         std::pair{dir / "fresh/keys/public-key.pem", 0644u}}) {
    struct stat st {};
    // lstat, so a link in place of a key would be judged as the link, not its target.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
    EXPECT_EQ(st.st_uid, user) << p;
  }
}

}  // namespace sign_test
