// Checks a signed release pack as a Sigstore user would, offline: the
// Sigstore project's own verifier (@sigstore/verify) checks the bundle's
// DSSE signature with the vendor's public key as the only trusted material;
// then every subject of the in-toto statement is compared with the file of
// that name in the pack, and every file of the pack must be a subject.
//
//   node sigstore_verify.js MODULES_DIR PACK_DIR PUBLIC_KEY.pem
//
// Prints "Sigstore bundle: verified ({n} subjects)" and exits 0, or prints
// the first failure and exits 1.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [modules, pack, keyFile] = process.argv.slice(2);
const { bundleFromJSON } = require(path.join(modules, '@sigstore/bundle'));
const { Verifier, toSignedEntity, toTrustMaterial } = require(path.join(modules, '@sigstore/verify'));

// Files of the pack that the signature does not cover.
const UNSIGNED = new Set(['SHA256SUMS', 'SHA256SUMS.sig', 'release-pack.sigstore.json', 'SIGNATURE.md',
  'release-pack.zip']);

function fail(message) {
  console.log('Sigstore bundle: failed (' + message + ')');
  process.exit(1);
}

// Every entry below dir that is not a directory, "/"-joined; no link is followed.
function listFiles(dir, prefix, out) {
  for (const name of fs.readdirSync(dir)) {
    const rel = prefix ? prefix + '/' + name : name;
    const st = fs.lstatSync(path.join(dir, name));
    if (st.isDirectory()) listFiles(path.join(dir, name), rel, out);
    else out.push({ rel, regular: st.isFile() });
  }
  return out;
}

function main() {
  const key = crypto.createPublicKey(fs.readFileSync(keyFile));
  const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(path.join(pack, 'release-pack.sigstore.json'), 'utf8')));
  const emptyRoot = {
    mediaType: 'application/vnd.dev.sigstore.trustedroot+json;version=0.1',
    tlogs: [], certificateAuthorities: [], ctlogs: [], timestampAuthorities: [],
  };
  const trust = toTrustMaterial(emptyRoot, () => ({ publicKey: key, validFor: () => true }));
  const verifier = new Verifier(trust, { tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 0 });
  try {
    verifier.verify(toSignedEntity(bundle));
  } catch (e) {
    fail(e.message);
  }
  const envelope = bundle.content.dsseEnvelope;
  if (envelope.payloadType !== 'application/vnd.in-toto+json') fail('payload type ' + envelope.payloadType);
  const statement = JSON.parse(Buffer.from(envelope.payload).toString('utf8'));
  if (statement._type !== 'https://in-toto.io/Statement/v1') fail('statement type ' + statement._type);
  const subjects = new Map();
  for (const s of statement.subject) subjects.set(s.name, s.digest.sha256);
  for (const [name, digest] of subjects) {
    const file = path.join(pack, name);
    let st;
    try {
      st = fs.lstatSync(file);
    } catch (e) {
      fail('missing: ' + name);
    }
    if (!st.isFile()) fail('not a regular file: ' + name);
    const actual = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    if (actual !== digest) fail('changed: ' + name);
  }
  for (const f of listFiles(pack, '', [])) {
    if (!f.regular) fail('not a regular file: ' + f.rel);
    if (!UNSIGNED.has(f.rel) && !subjects.has(f.rel)) fail('unsigned: ' + f.rel);
  }
  console.log('Sigstore bundle: verified (' + subjects.size + ' subjects)');
}

main();
