#!/usr/bin/env bash
# Installs what the build, the tests, the demo and the benchmarks need.
# Idempotent: installs nothing when everything is present. Run as root or
# with sudo.
#   install-deps.sh           the build: compilers, libraries, googletest
#   install-deps.sh --test    also the checkers the tests run: Chromium, lintian
#                             and the packaging tools, strace, and the SARIF SDK's
#                             validator (npm package @microsoft/sarif-multitool,
#                             pinned) as `sarif-multitool`, and the Sigstore
#                             project's verifier (npm packages @sigstore/verify
#                             and @sigstore/bundle, pinned) in npm's global root
#   install-deps.sh --bench | --fuzz | --package   the extras of those targets
# Tests never install anything: a test whose checker is missing fails.
set -euo pipefail

PACKAGES=(
  cmake make ninja-build g++ pkg-config
  libyaml-dev nlohmann-json3-dev libcli11-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
  libzip-dev zlib1g-dev libhpdf-dev libicu-dev
  libgtest-dev libcpp-httplib-dev poppler-utils ca-certificates python3 python3-yaml python3-jsonschema
  zip unzip clang-format
  cmark libxml2-utils
)
SARIF_VALIDATOR="@microsoft/sarif-multitool@5.7.0"
with_checkers=0
# Extra packages, only for the targets that need them.
case "${1:-}" in
  --test)
    PACKAGES+=(chromium lintian dpkg-dev file strace util-linux)
    # A Node.js from elsewhere brings its own npm, which Debian's would conflict with.
    command -v npm >/dev/null || PACKAGES+=(npm)
    with_checkers=1
    ;;
  --package) PACKAGES+=(dpkg-dev) ;;
  --bench) PACKAGES+=(ripgrep hyperfine coreutils time) ;;
  --fuzz) PACKAGES+=(clang libclang-rt-14-dev libxml2-dev) ;;
  "") ;;
  *) echo "install-deps.sh: unknown option $1" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

sarif_installed() {
  command -v sarif-multitool >/dev/null &&
    grep -q '"version": "5\.7\.0"' "$(npm root --global)/@microsoft/sarif-multitool/package.json" 2>/dev/null
}
if [ $with_checkers = 1 ] && ! sarif_installed; then
  echo "Installing: $SARIF_VALIDATOR (npm)"
  $SUDO npm install --global --no-audit --no-fund --silent "$SARIF_VALIDATOR" >/dev/null
  # The package makes its binary executable in an install script, which
  # newer npm versions skip unless allowed: do it here.
  $SUDO find "$(npm root --global)/@microsoft/sarif-multitool" -name Sarif.Multitool -type f -exec chmod a+x {} +
  sarif_installed
fi

SIGSTORE_VERIFIER=("@sigstore/verify@4.1.3" "@sigstore/bundle@5.0.1")
sigstore_installed() {
  local root
  root=$(npm root --global) || return 1
  grep -q '"version": "4\.1\.3"' "$root/@sigstore/verify/package.json" 2>/dev/null &&
    grep -q '"version": "5\.0\.1"' "$root/@sigstore/bundle/package.json" 2>/dev/null
}
if [ $with_checkers = 1 ] && ! sigstore_installed; then
  echo "Installing: ${SIGSTORE_VERIFIER[*]} (npm)"
  $SUDO npm install --global --no-audit --no-fund --silent "${SIGSTORE_VERIFIER[@]}" >/dev/null
  sigstore_installed
fi
