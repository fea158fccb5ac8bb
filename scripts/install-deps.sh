#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need. Idempotent: installs nothing when everything is present.
set -euo pipefail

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
