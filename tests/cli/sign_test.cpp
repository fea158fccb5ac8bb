// `talvor sign` and `checksums --verify --key`: signed packs checked by the
// openssl command as the independent verifier, and openssl's signatures
// checked by talvor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "support/packs.hpp"
#include "support/support.hpp"

using namespace talvor::test;

namespace {

constexpr const char* kStale =
    "Signature removed: checksums.json changed, so checksums.json.sig no longer applies; run 'talvor sign' to sign "
    "the pack again.\n";

std::string q(const fs::path& p) { return bash_quoted(p.string()); }
BashResult sh(const std::string& command, const fs::path& cwd = {}) { return run_bash(command, cwd); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct Keys {
  fs::path priv, pub;
};

Keys generate(const TempDir& dir, const std::string& name) {
  auto r = run_talvor({"sign", "--generate-key", (dir / name).string()});
  EXPECT_EQ(r.code, 0) << r.err;
  return {dir / name / "private-key.pem", dir / name / "public-key.pem"};
}

// What openssl says of the pack's signature with the public key.
BashResult openssl_verify(const fs::path& pack, const fs::path& pub) {
  return sh("openssl dgst -sha256 -verify " + q(pub) + " -signature <(base64 -d checksums.json.sig) checksums.json",
            pack);
}

// The ```sh blocks of a Markdown text, in order.
std::vector<std::string> shell_blocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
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

}  // namespace

TEST(Sign, GeneratedKeysSignAPackThatOpensslVerifies) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  auto r = run_talvor({"sign", "--generate-key", (dir / "keys").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  Keys keys{dir / "keys/private-key.pem", dir / "keys/public-key.pem"};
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
  EXPECT_EQ(sh("openssl pkey -in " + q(keys.priv) + " -noout -text | grep -c 'NIST CURVE: P-256'").out, "1\n");

  const std::string checksums = read_file(pack / "checksums.json");
  r = run_talvor({"sign", pack.string(), "--key", keys.priv.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Release pack signed\n  Pack: " + pack.string() + "\n  Signature: " + pack.string() +
                       "/checksums.json.sig\n  How to verify: " + pack.string() +
                       "/SIGNATURE.md\n  Key fingerprint: " + fingerprint + "\n");
  // Signing adds two files and changes none.
  EXPECT_EQ(read_file(pack / "checksums.json"), checksums);
  BashResult v = openssl_verify(pack, keys.pub);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out, "Verified OK\n");

  r = run_talvor({"checksums", pack.string(), "--verify", "--key", keys.pub.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Signature: ok\nChecksum verification: ok\n")) << r.out;
  EXPECT_NE(r.out.find("  Extra: 0\n"), std::string::npos) << r.out;  // neither new file is extra

  // The note's own commands, run as a buyer would in the pack directory
  // with the vendor's public key beside them.
  const std::string note = read_file(pack / "SIGNATURE.md");
  EXPECT_NE(note.find("`" + fingerprint + "`"), std::string::npos) << note;
  auto blocks = shell_blocks(note);
  ASSERT_EQ(blocks.size(), 3u) << note;
  fs::path buyer = dir / "buyer";
  fs::copy(pack, buyer, fs::copy_options::recursive);
  fs::copy_file(keys.pub, buyer / "public-key.pem");
  EXPECT_EQ(sh(blocks[0], buyer).out, fingerprint + "  -\n");
  EXPECT_EQ(sh(blocks[1], buyer).out, "Verified OK\n");
  BashResult files = sh("set -o pipefail; " + blocks[2], buyer);
  EXPECT_EQ(files.code, 0) << files.out;
  EXPECT_NE(files.out.find("services.json: OK\n"), std::string::npos) << files.out;
  EXPECT_EQ(files.out.find("FAILED"), std::string::npos) << files.out;
  // ... and they catch a changed file.
  write_file(buyer / "services.json", "{}\n");
  files = sh("set -o pipefail; " + blocks[2], buyer);
  EXPECT_NE(files.code, 0);
  EXPECT_NE(files.out.find("services.json: FAILED\n"), std::string::npos) << files.out;
}

TEST(Sign, TalvorVerifiesSignaturesMadeByOpenssl) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  // Both private key forms openssl writes: PKCS#8 and the older SEC1.
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q(dir / "k8.pem")).code, 0);
  ASSERT_EQ(sh("openssl ecparam -name prime256v1 -genkey -noout -out " + q(dir / "sec1.pem")).code, 0);
  for (const char* key : {"k8.pem", "sec1.pem"}) {
    SCOPED_TRACE(key);
    fs::path priv = dir / key, pub = dir / (std::string(key) + ".pub");
    ASSERT_EQ(sh("openssl pkey -in " + q(priv) + " -pubout -out " + q(pub)).code, 0);
    // openssl's own signature, Base64 wrapped at 64 columns.
    ASSERT_EQ(
        sh("openssl dgst -sha256 -sign " + q(priv) + " checksums.json | openssl base64 > checksums.json.sig", pack)
            .code,
        0);
    auto r = run_talvor({"checksums", pack.string(), "--verify", "--key", pub.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("Signature: ok\n")) << r.out;
    // And a key openssl made signs with talvor for openssl to check.
    fs::remove(pack / "checksums.json.sig");
    r = run_talvor({"sign", pack.string(), "--key", priv.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(openssl_verify(pack, pub).out, "Verified OK\n");
    fs::remove(pack / "checksums.json.sig");
  }
}

TEST(Sign, VerificationFailsOnAnyTamperingOrAWrongKey) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  Keys keys = generate(dir, "keys"), other = generate(dir, "other");
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
  const std::string checksums = read_file(pack / "checksums.json");
  const std::string sig = read_file(pack / "checksums.json.sig");
  const std::string services = read_file(pack / "services.json");
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const Keys* key;
    std::string signature_line;  // the first line of the output
    bool list_ok;
  };
  const std::string mismatch = "Signature: failed (the signature does not match checksums.json and this key)";
  const Case cases[] = {
      {"untouched", [] {}, &keys, "Signature: ok", true},
      {"wrong key", [] {}, &other, mismatch, true},
      {"list edited (one byte of its stamp)",
       [&] {
         std::string edited = checksums;
         edited[edited.find("\"generated_at\": \"") + 17] ^= 1;  // still valid JSON, still the same files
         write_file(pack / "checksums.json", edited);
       },
       &keys, mismatch, true},
      {"signature absent", [&] { fs::remove(pack / "checksums.json.sig"); }, &keys,
       "Signature: failed (no checksums.json.sig in the pack)", true},
      {"signature not base64", [&] { write_file(pack / "checksums.json.sig", "not base64!\n"); }, &keys,
       "Signature: failed (checksums.json.sig is not Base64)", true},
      {"signature of other bytes",
       [&] { sh("openssl dgst -sha256 -sign " + q(keys.priv) + " services.json | base64 > checksums.json.sig", pack); },
       &keys, mismatch, true},
      {"signature is a link",
       [&] {
         fs::remove(pack / "checksums.json.sig");
         fs::create_symlink(dir / "keys/public-key.pem", pack / "checksums.json.sig");
       },
       &keys, "Signature: failed (checksums.json.sig is not a regular file)", true},
      // The signature vouches for the list; the list catches the file.
      {"file changed, list intact", [&] { write_file(pack / "services.json", "{}\n"); }, &keys, "Signature: ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pack / "checksums.json", checksums);
    fs::remove(pack / "checksums.json.sig");
    write_file(pack / "checksums.json.sig", sig);
    write_file(pack / "services.json", services);
    c.tamper();
    auto r = run_talvor({"checksums", pack.string(), "--verify", "--key", c.key->pub.string()});
    const bool ok = c.signature_line == "Signature: ok" && c.list_ok;
    EXPECT_EQ(r.code, ok ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.signature_line) << r.out;
    EXPECT_NE(r.out.find(c.list_ok ? "Checksum verification: ok\n" : "Checksum verification: failed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    // openssl agrees with talvor on every signature talvor accepts or refuses.
    if (fs::is_regular_file(fs::symlink_status(pack / "checksums.json.sig"))) {
      EXPECT_EQ(openssl_verify(pack, c.key->pub).out == "Verified OK\n", c.signature_line == "Signature: ok");
    }
  }
}

TEST(Sign, EveryChecksumRefreshDropsAStaleSignatureAndSaysSo) {
  TempDir dir;
  Keys keys = generate(dir, "keys");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // PACK and OTHER stand for the packs
  };
  const Case cases[] = {
      {"checksums", {"checksums", "PACK"}},
      {"evidence", {"evidence", "PACK"}},
      {"export", {"export", "PACK", "-f", "html"}},
      {"zip", {"zip", "PACK"}},
      {"diff into the pack", {"diff", "OTHER", "PACK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path pack = make_pack(work), other = make_pack(work, "P", "other");
    ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}).code, 0);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "PACK" ? pack.string() : a == "OTHER" ? other.string() : a);
    auto r = run_talvor(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, kStale);
    EXPECT_FALSE(fs::exists(pack / "checksums.json.sig"));
    EXPECT_FALSE(fs::exists(pack / "SIGNATURE.md"));
    // The same command on an unsigned pack prints the same standard output and nothing else.
    auto again = run_talvor(args);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(again.err, "");
  }
}

TEST(Sign, ARefreshThatWritesTheSameBytesKeepsTheSignature) {
  // Under SOURCE_DATE_EPOCH an unchanged pack gets the same checksums.json,
  // so a ZIP made after signing carries a signature that still holds.
  TempDir dir;
  Keys keys = generate(dir, "keys");
  RunOptions fixed{.env = {{"SOURCE_DATE_EPOCH", "1700000000"}}};
  write_file(dir / "proj/app.py", "print(1)\n");
  fixed.env["PATH"] = "/nonexistent";
  fixed.fakebin = false;
  ASSERT_EQ(
      run_talvor({"scan", (dir / "proj").string(), "-p", "P", "-v", "1", "-o", (dir / "pack").string()}, fixed).code,
      0);
  fs::path pack = dir / "pack";
  ASSERT_EQ(run_talvor({"sign", pack.string(), "--key", keys.priv.string()}, fixed).code, 0);
  auto r = run_talvor({"zip", pack.string()}, fixed);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(openssl_verify(pack, keys.pub).out, "Verified OK\n");
  fs::path out = dir / "unzipped";
  ASSERT_EQ(sh("unzip -q " + q(pack / "release-pack.zip") + " -d " + q(out)).code, 0);
  EXPECT_EQ(openssl_verify(out, keys.pub).out, "Verified OK\n");
  EXPECT_TRUE(fs::exists(out / "SIGNATURE.md"));
}

TEST(Sign, RefusesWhatItCannotSignHonestly) {
  TempDir dir;
  fs::path pack = make_pack(dir);
  Keys keys = generate(dir, "keys");
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + q(dir / "rsa.pem")).code, 0);
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + q(dir / "p384.pem")).code, 0);
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:pw -out " +
               q(dir / "locked.pem"))
                .code,
            0);
  write_file(dir / "empty/README.md", "x\n");
  const std::string shown = pack.string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code = 1;
  };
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
       "Error: Key file " + keys.pub.string() + " is not an unencrypted PEM private key.\n"},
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
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = run_talvor(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(pack / "checksums.json.sig"));
  }
  EXPECT_EQ(read_file(keys.priv), private_key);
  EXPECT_FALSE(fs::exists(dir / "k2"));

  // A pack that no longer matches its list is not signed.
  write_file(pack / "services.json", "{}\n");
  write_file(pack / "notes.txt", "extra\n");
  auto r = run_talvor({"sign", shown, "--key", keys.priv.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: Pack checksums do not match (1 changed, 0 missing, 1 extra); run 'talvor checksums --verify' to "
            "list them, or 'talvor checksums' to accept the pack as it is.\n");
  EXPECT_FALSE(fs::exists(pack / "checksums.json.sig"));
  EXPECT_FALSE(fs::exists(pack / "SIGNATURE.md"));
}
