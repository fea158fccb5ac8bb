#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need. Idempotent: installs nothing when everything is present.
#
# `install-deps.sh --sarif DIR` instead installs the SARIF validator of the
# SARIF SDK (npm package @microsoft/sarif-multitool) into DIR/sarif-validator
# for the tests that check exported SARIF; nothing is installed globally.
#
# `install-deps.sh --sigstore DIR` installs the Sigstore project's JavaScript
# verifier (npm packages @sigstore/verify and @sigstore/bundle, pinned) into
# DIR/sigstore-verifier for the tests that check signed packs with it.
set -euo pipefail

if [ "${1:-}" = "--sigstore" ]; then
  dir="${2:-build}/sigstore-verifier"
  mkdir -p "$dir"
  exec 9>"$dir/.install-lock"
  flock 9
  [ -f "$dir/node_modules/@sigstore/verify/package.json" ] && [ -f "$dir/node_modules/@sigstore/bundle/package.json" ] &&
    exit 0
  command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 1; }
  npm install --prefix "$dir" --no-audit --no-fund --silent @sigstore/verify@4.1.3 @sigstore/bundle@5.0.1 >&2
  [ -f "$dir/node_modules/@sigstore/verify/package.json" ]
  exit 0
fi

if [ "${1:-}" = "--sarif" ]; then
  dir="${2:-build}/sarif-validator"
  tool="$dir/node_modules/.bin/sarif-multitool"
  mkdir -p "$dir"
  # Tests run side by side may ask at once: one installs, the others wait.
  exec 9>"$dir/.install-lock"
  flock 9
  [ -x "$tool" ] && exit 0
  command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 1; }
  npm install --prefix "$dir" --no-audit --no-fund --silent @microsoft/sarif-multitool@5.7.0 >&2
  # The package's own install step makes the binary executable; do it here in
  # case npm was told to skip install scripts.
  chmod u+x "$dir"/node_modules/@microsoft/sarif-multitool-*/Sarif.Multitool 2>/dev/null || true
  [ -x "$tool" ]
  exit 0
fi

PACKAGES=(
  cmake make g++ pkg-config
  libyaml-dev nlohmann-json3-dev libcli11-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
  libzip-dev zlib1g-dev libhpdf-dev libicu-dev
  libgtest-dev libcpp-httplib-dev poppler-utils ca-certificates python3 python3-yaml
  zip unzip
)
# Extra packages, only for the targets that need them.
case "${1:-}" in
  --bench) PACKAGES+=(ripgrep hyperfine coreutils time) ;;
  --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
  --browser) PACKAGES+=(chromium) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
